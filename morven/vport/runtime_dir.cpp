// The user's private runtime directory, where the virtual port's sockets and ring objects
// live: nobody else may be able to plant, read or remove anything there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vport_server.h"

namespace tavmux::vport {

bool RuntimeDirectory(std::string* directory, std::string* error) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (base != nullptr && base[0] != '\0') {
    if (base[0] != '/') {
      *error = std::string("XDG_RUNTIME_DIR is not an absolute path: ") + base;
      return false;
    }
    return PrivateDirectory(std::string(base) + "/tavmux", directory, error);
  }
  return PrivateDirectory("/dev/shm/tavmux-" + std::to_string(geteuid()), directory, error);
}

bool PrivateDirectory(const std::string& path, std::string* directory, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    *error = "cannot inspect " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *error = path + " is a symbolic link; refusing to use it";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory; refusing to use it";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + "); refusing to use it";
    return false;
  }
  if ((st.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + " has mode " + mode + ", not 0700; refusing to use it";
    return false;
  }
  *directory = path;
  return true;
}

bool DefaultSocketPath(const std::string& name, std::string* path, std::string* error) {
  std::string directory;
  if (!RuntimeDirectory(&directory, error)) return false;
  *path = directory + "/" + name + ".sock";
  return true;
}

}  // namespace tavmux::vport
