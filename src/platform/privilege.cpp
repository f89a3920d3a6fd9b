// What a privileged process takes from its environment. A process that runs as root, or
// was started set-id, must not let whoever set its environment choose a program for it:
// a path from the environment is used only when nobody but root can have put or changed
// the file it names.
#include <sys/auxv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

// Why `path` (resolved, absolute) is not root's alone; "" when it is: every directory from
// / down and the file itself belong to root and nobody else may write them, or (for a
// directory) only with the sticky bit set.
std::string NotRootsAlone(const std::string& path) {
  std::string reached;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t next = path.find('/', at);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    reached = end == 0 ? "/" : path.substr(0, end);
    struct stat info {};
    if (sys::lstat(reached.c_str(), &info) != 0) return "cannot examine " + reached + ": " + std::strerror(errno);
    if (info.st_uid != 0) return reached + " belongs to uid " + std::to_string(info.st_uid) + ", not to root";
    // A sticky directory (/tmp) lets others add entries but not remove or rename root's.
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & 022) != 0 && !sticky) return reached + " is writable by other users than root";
    if (end == path.size()) {
      if (!S_ISREG(info.st_mode)) return reached + " is not a regular file";
      break;
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

bool RunsPrivileged() { return sys::geteuid() == 0 || getauxval(AT_SECURE) != 0; }

std::string ProgramFromEnvironment(const char* variable, std::string* ignored) {
  ignored->clear();
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return "";
  if (!RunsPrivileged()) return value;
  std::string why;
  char resolved[PATH_MAX];
  if (value[0] != '/') {
    why = "it is not an absolute path";
  } else if (realpath(value, resolved) == nullptr) {
    why = std::string("cannot resolve it: ") + std::strerror(errno);
  } else {
    why = NotRootsAlone(resolved);
    if (why.empty()) return resolved;
  }
  // The value itself is the environment's: only its printable characters go into the text.
  std::string shown;
  for (const char* c = value; *c != '\0' && shown.size() < 200; ++c) shown += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
  *ignored = std::string(variable) + "=" + shown + " ignored in a privileged process: " + why;
  return "";
}

}  // namespace tavmux::platform
