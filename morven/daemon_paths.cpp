// Where the port daemons' sockets live and what they are called: shared by libmorven, which
// starts and finds the daemons, and tavmux-portd, whose default socket is the one libmorven
// looks for.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.h"

namespace tavmux::morven {

std::string DaemonDirectory(std::string* reason) {
  std::string directory;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    directory = std::string(runtime) + "/tavmux";
  } else if (geteuid() == 0) {
    directory = "/run/tavmux";
  } else {
    directory = "/dev/shm/tavmux-" + std::to_string(geteuid());
  }
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *reason = "cannot make " + directory + ": " + std::strerror(errno);
    return "";
  }
  struct stat st{};
  if (lstat(directory.c_str(), &st) != 0) {
    *reason = directory + ": " + std::strerror(errno);
    return "";
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *reason = directory + " is not a directory of this user closed to others; not using it";
    return "";
  }
  return directory;
}

std::string DaemonSocketPath(const std::string& directory, std::string_view device) {
  // Readable for a person, and a hash of the whole name so that two devices whose names
  // differ only in the characters replaced never meet.
  uint32_t hash = 2166136261u;
  std::string name;
  for (const char c : device) {
    hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '=';
    if (name.size() < 40) name.push_back(plain ? c : '_');
  }
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "-%08x", hash);
  return directory + "/portd-" + name + suffix + ".sock";
}

}  // namespace tavmux::morven
