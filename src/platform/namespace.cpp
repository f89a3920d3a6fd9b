// The namespace of named objects, and checked creation, opening and removal of its objects.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/objects.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

constexpr const char* kShmDirectory = "/dev/shm";  // where shm_open keeps its objects
constexpr const char* kLockObject = "+lock";
constexpr mode_t kObjectMode = 0600;

// Guarded by namespaceMutex. The name is made at first use, since the library's
// constructor may ask before this file's initialisers ran. At exit it is destroyed before
// the library's destructor runs: detach therefore uses the name kept at attach instead.
std::mutex namespaceMutex;
bool namespaceRead = false;

std::string& NamespaceStorage() {
  static std::string name;
  return name;
}

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool AllNameCharacters(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (!IsNameCharacter(text[i])) return false;
  }
  return true;
}

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  sys::close(fd);
  errno = saved;
}

}  // namespace

const std::string& NamespaceName() {
  std::lock_guard<std::mutex> guard(namespaceMutex);
  if (!namespaceRead) {
    const char* fromEnvironment = std::getenv("TAVMUX_NAMESPACE");
    if (fromEnvironment != nullptr) {
      NamespaceStorage() = fromEnvironment;
    } else {
      NamespaceStorage() = "u" + std::to_string(static_cast<unsigned long>(sys::geteuid()));
    }
    namespaceRead = true;
  }
  return NamespaceStorage();
}

void ResetNamespaceForTests() {
  std::lock_guard<std::mutex> guard(namespaceMutex);
  namespaceRead = false;
}

bool IsValidNamespace(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNamespaceLength && AllNameCharacters(name.data(), name.size());
}

bool IsValidObjectName(const char* name) {
  if (name == nullptr) return false;
  const std::size_t length = std::strlen(name);
  return length >= 1 && length <= kMaxObjectNameLength && AllNameCharacters(name, length);
}

std::string ObjectShmName(const std::string& ns, const char* name) {
  return "/tavmux." + ns + "." + name;
}

int CreateObject(const std::string& shmName, std::size_t size, bool* exists) {
  if (exists != nullptr) *exists = false;
  const int fd = sys::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
  if (fd < 0) {
    if (errno == EEXIST && exists != nullptr) *exists = true;
    FailFromErrno();
    return -1;
  }
  // The umask may have narrowed the mode further; set it exactly.
  if (sys::fchmod(fd, kObjectMode) != 0 ||
      (size > 0 && sys::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    FailFromErrno();
    sys::close(fd);
    sys::shm_unlink(shmName.c_str());
    return -1;
  }
  return fd;
}

int OpenObject(const std::string& shmName, std::size_t size) {
  const int fd = sys::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    FailFromErrno();
    return -1;
  }
  struct stat info {};
  if (sys::fstat(fd, &info) != 0) {
    FailFromErrno();
    CloseKeepingErrno(fd);
    return -1;
  }
  // Never trust an object somebody else could have made or can change.
  if (!S_ISREG(info.st_mode) || info.st_uid != sys::geteuid() || (info.st_mode & 077) != 0) {
    sys::close(fd);
    Fail(Error::AccessDenied);
    return -1;
  }
  if (static_cast<std::size_t>(info.st_size) != size) {
    sys::close(fd);
    Fail(Error::WrongSize);
    return -1;
  }
  return fd;
}

bool RenameObject(const std::string& fromShmName, const std::string& toShmName) {
  const std::string from = kShmDirectory + fromShmName;
  const std::string to = kShmDirectory + toShmName;
  if (sys::rename(from.c_str(), to.c_str()) != 0) return FailFromErrno();
  return true;
}

int LockNamespace(const std::string& ns) {
  const std::string lockName = ObjectShmName(ns, kLockObject);
  // Each round ends with the lock held on the object the name names now; a round fails
  // over only when the last process removed the object while this one waited.
  for (int round = 0; round < 1000; ++round) {
    bool exists = false;
    int fd = CreateObject(lockName, 0, &exists);
    const bool made = fd >= 0;
    if (fd < 0) {
      if (!exists) return -1;
      fd = OpenObject(lockName, 0);
      if (fd < 0) {
        if (LastError() == Error::NotFound) continue;  // removed meanwhile
        return -1;
      }
    }
    int locked;
    do {
      locked = sys::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      FailFromErrno();
      sys::close(fd);
      // Do not leave behind a lock object nobody ever held.
      if (made) sys::shm_unlink(lockName.c_str());
      return -1;
    }
    // Held; but if the last process removed the object meanwhile, the name is free or names
    // a newer object, and this lock guards nothing.
    struct stat held {};
    struct stat named {};
    if (sys::fstat(fd, &held) != 0) {
      FailFromErrno();
      sys::close(fd);
      return -1;
    }
    const int check = sys::shm_open(lockName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    bool same = false;
    if (check >= 0) {
      same = sys::fstat(check, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
      sys::close(check);
    }
    if (same) return fd;
    sys::close(fd);
  }
  Fail(Error::Io);
  return -1;
}

void UnlockNamespace(int fd) {
  if (fd >= 0) sys::close(fd);  // closing the last descriptor releases the flock
}

void RemoveNamespaceLock(const std::string& ns) {
  sys::shm_unlink(ObjectShmName(ns, kLockObject).c_str());
}

void SweepNamespace(const std::string& ns) {
  const std::string prefix = "tavmux." + ns + ".";
  const std::string lockEntry = prefix + kLockObject;
  std::vector<std::string> names;
  DIR* dir = sys::opendir(kShmDirectory);
  if (dir == nullptr) return;
  while (dirent* entry = sys::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    if (lockEntry == entry->d_name) continue;
    names.emplace_back(entry->d_name);
  }
  sys::closedir(dir);
  const uid_t self = sys::geteuid();
  for (const std::string& name : names) {
    struct stat info {};
    const std::string path = std::string(kShmDirectory) + "/" + name;
    if (sys::lstat(path.c_str(), &info) != 0 || info.st_uid != self) continue;
    sys::shm_unlink(("/" + name).c_str());
  }
}

}  // namespace tavmux::platform
