// The namespace of named objects, the directory they live in, and checked creation,
// opening and removal of its objects.
//
// Every object of every namespace of a user lives in one directory only that user can
// write, the first of:
//   - $XDG_RUNTIME_DIR/tavmux, when XDG_RUNTIME_DIR names an absolute path;
//   - /run/tavmux/<user name>, when it exists: root makes it for the users that run without
//     a runtime directory (the package's tmpfiles.d entry does it for lp and root; root makes
//     its own when missing). Nobody but root can make anything in /run/tavmux, so nobody else
//     can take this one first;
//   - /dev/shm/tavmux-<uid>, made here. Any user can make that name first; the user is then
//     refused with a clear reason, until root removes it or makes the user's /run/tavmux
//     directory.
// An object NAME of namespace NS is the file "NS.NAME" in it. The directory is checked at
// every attach: no component of its path is a symbolic link, every component above it
// belongs to root or the user and is writable by nobody else unless sticky (as /dev/shm and
// /tmp are; /run/tavmux must not be writable by others at all), and the directory itself
// belongs to the user and is open to nobody else. Everything after the check goes through
// the directory's descriptor, never the path again, so renaming or planting anything on the
// path later cannot redirect it. Objects are made with O_EXCL | O_NOFOLLOW and mapped with
// mmap.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <pwd.h>

#include "platform/objects.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

constexpr const char* kRunRoot = "/run/tavmux";
constexpr const char* kSharedBase = "/dev/shm";
constexpr const char* kRuntimeSubdirectory = "tavmux";
constexpr mode_t kRunRootMode = 0755;
constexpr const char* kLockObject = "+lock";
constexpr mode_t kObjectMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Guarded by namespaceMutex. The name is made at first use, since the library's
// constructor may ask before this file's initialisers ran. At exit it is destroyed before
// the library's destructor runs: detach therefore uses the name kept at attach instead.
std::mutex namespaceMutex;
bool namespaceRead = false;

std::string& NamespaceStorage() {
  static std::string name;
  return name;
}

// The two fallback places; tests move them into a sandbox (SetFallbackRootsForTests).
// Written only by that call, before anything else runs.
char runRoot[256] = "/run/tavmux";
char sharedBase[256] = "/dev/shm";

// The checked directory's descriptor, -1 until the first check. Guarded by directoryMutex;
// a later check that finds another directory puts it in place with dup2, so a caller that
// still uses the number meets one of the two, never a closed descriptor.
std::mutex directoryMutex;
int directoryFd = -1;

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

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the directory cannot be used: "" when it can. Kept as text for AttachFailureText.
bool DirectoryFailure(std::string* failure, Error error, const std::string& text) {
  *failure = text;
  return Fail(error);
}

// Opens component `name` of `path` below `parentFd` as a directory, never through a link.
int OpenComponent(int parentFd, const std::string& name, const std::string& path, std::string* failure) {
  const int fd = sys::openat(parentFd, name.c_str(), kDirectoryFlags);
  if (fd >= 0) return fd;
  const int error = errno;
  struct stat info {};
  if ((error == ELOOP || error == ENOTDIR) &&
      sys::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    DirectoryFailure(failure, Error::AccessDenied,
                     path + (S_ISLNK(info.st_mode) ? " is a symbolic link" : " is not a directory"));
    return -1;
  }
  if (error == EACCES && sys::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_uid != sys::geteuid()) {
    DirectoryFailure(failure, Error::AccessDenied,
                     path + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                         std::to_string(sys::geteuid()) + "); another user made it first");
    return -1;
  }
  errno = error;
  FailFromErrno();
  *failure = "cannot open " + path + ": " + std::strerror(error);
  return -1;
}

// Where the objects go, and what may be made and trusted on the way there.
struct DirectoryChoice {
  std::string path;
  // Components (0 = the first below /) from this one on are made when missing: the last
  // one 0700, any other kRunRootMode.
  std::size_t makeFrom;
  // Components above the directory from this one on must not be writable by others, not
  // even when sticky.
  std::size_t strictFrom;
  bool shared;  // the /dev/shm fallback, which another user can take first
};

std::size_t ComponentCount(const std::string& path) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t next = path.find('/', at);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    if (end > at && path.compare(at, end - at, ".") != 0) ++count;
    at = end + 1;
  }
  return count;
}

// The user's name, as the /run/tavmux directories are named; "" when the uid has none that
// can name a directory.
std::string UserName(uid_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> text(4096);
  while (getpwuid_r(uid, &entry, text.data(), text.size(), &found) == ERANGE && text.size() < (1u << 20)) {
    text.resize(text.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return "";
  const std::string name = found->pw_name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  return name;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return sys::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

DirectoryChoice ChooseDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string base = runtime;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string path = base + "/" + kRuntimeSubdirectory;
    const std::size_t count = ComponentCount(path);
    return {path, count - 1, count, false};
  }
  const uid_t self = sys::geteuid();
  const std::string name = UserName(self);
  if (!name.empty()) {
    const std::string root = runRoot;
    const std::string path = root + "/" + name;
    const std::size_t count = ComponentCount(path);
    // Root needs nobody to make its directory; the parent of the run root must be there.
    const std::string above = root.substr(0, root.find_last_of('/'));
    if (Exists(path)) return {path, count, count - 2, false};
    if (self == 0 && Exists(above.empty() ? "/" : above)) return {path, count - 2, count - 2, false};
  }
  const std::string path = std::string(sharedBase) + "/tavmux-" + std::to_string(static_cast<unsigned long>(self));
  const std::size_t count = ComponentCount(path);
  return {path, count - 1, count, true};
}

// Opens and checks the object directory, making what `choice` allows when absent. -1 with
// *failure and LastError when it cannot be used.
int OpenCheckedDirectory(const DirectoryChoice& choice, std::string* failure) {
  const std::string& path = choice.path;
  std::vector<std::string> components;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t next = path.find('/', at);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    const std::string component = path.substr(at, end - at);
    if (component == "..") {
      DirectoryFailure(failure, Error::Invalid, path + " goes up with \"..\"");
      return -1;
    }
    if (!component.empty() && component != ".") components.push_back(component);
    at = end + 1;
  }
  if (path.empty() || path[0] != '/' || components.empty()) {
    DirectoryFailure(failure, Error::Invalid, "\"" + path + "\" is not an absolute directory path");
    return -1;
  }
  const uid_t self = sys::geteuid();
  int fd = sys::open("/", kDirectoryFlags);
  if (fd < 0) {
    FailFromErrno();
    *failure = std::string("cannot open /: ") + std::strerror(errno);
    return -1;
  }
  std::string reached;
  for (std::size_t i = 0; i < components.size(); ++i) {
    reached += "/" + components[i];
    const bool last = i + 1 == components.size();
    bool made = false;
    if (i >= choice.makeFrom) {
      made = sys::mkdirat(fd, components[i].c_str(), last ? kDirectoryMode : kRunRootMode) == 0;
      if (!made && errno != EEXIST) {
        FailFromErrno();
        *failure = "cannot make " + reached + ": " + std::strerror(errno);
        sys::close(fd);
        return -1;
      }
    }
    const int next = OpenComponent(fd, components[i], reached, failure);
    sys::close(fd);
    if (next < 0) return -1;
    fd = next;
    struct stat info {};
    if (sys::fstat(fd, &info) != 0) {
      FailFromErrno();
      *failure = "cannot examine " + reached + ": " + std::strerror(errno);
      sys::close(fd);
      return -1;
    }
    std::string wrong;
    if (!last) {
      // Above the directory: another user must not be able to swap what lies below.
      if (made && sys::fchmod(fd, kRunRootMode) != 0) {
        wrong = reached + ": cannot set mode " + ModeText(kRunRootMode);
      } else if (info.st_uid != 0 && info.st_uid != self) {
        wrong = reached + " belongs to uid " + std::to_string(info.st_uid) + ", neither root nor this user";
      } else if ((info.st_mode & 022) != 0 && i >= choice.strictFrom) {
        wrong = reached + " (mode " + ModeText(info.st_mode) + ") is writable by other users";
      } else if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0) {
        wrong = reached + " (mode " + ModeText(info.st_mode) + ") is writable by other users and not sticky";
      }
    } else {
      // The umask may have narrowed the mode of a new directory; set it exactly.
      if (made && sys::fchmod(fd, kDirectoryMode) != 0) {
        wrong = reached + ": cannot set mode 0700";
      } else if (info.st_uid != self) {
        wrong = reached + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                std::to_string(self) + "); another user made it first";
      } else if (!made && (info.st_mode & 077) != 0) {
        wrong = reached + " has mode " + ModeText(info.st_mode) + "; it must be open to its owner only (0700)";
      }
    }
    if (!wrong.empty()) {
      sys::close(fd);
      DirectoryFailure(failure, Error::AccessDenied, wrong);
      return -1;
    }
  }
  return fd;
}

// Chooses the object directory and opens it checked: its descriptor, and *path. -1 with
// *failure naming it and what is wrong with it.
int OpenObjectDirectory(std::string* path, std::string* failure) {
  const DirectoryChoice choice = ChooseDirectory();
  *path = choice.path;
  const int fd = OpenCheckedDirectory(choice, failure);
  if (fd < 0 && choice.shared) {
    *failure += "; without XDG_RUNTIME_DIR, a directory " + std::string(runRoot) +
                "/<user name> that root made for this user is used before " + sharedBase;
  }
  if (fd >= 0) failure->clear();
  return fd;
}

// The descriptor of the checked directory, checking it first when none is held yet.
int DirectoryFd() {
  {
    std::lock_guard<std::mutex> guard(directoryMutex);
    if (directoryFd >= 0) return directoryFd;
  }
  std::string failure;
  return CheckObjectDirectory(&failure) ? directoryFd : -1;
}

}  // namespace

std::string ObjectDirectory() { return ChooseDirectory().path; }

void SetFallbackRootsForTests(const char* run, const char* shared) {
  std::snprintf(runRoot, sizeof(runRoot), "%s", run != nullptr ? run : kRunRoot);
  std::snprintf(sharedBase, sizeof(sharedBase), "%s", shared != nullptr ? shared : kSharedBase);
}

bool CheckPrivateDirectory(std::string* directory, std::string* failure) {
  const int fd = OpenObjectDirectory(directory, failure);
  if (fd < 0) return false;
  sys::close(fd);
  return true;
}

bool CheckObjectDirectory(std::string* failure) {
  std::string path;
  const int fd = OpenObjectDirectory(&path, failure);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> guard(directoryMutex);
  if (directoryFd < 0) {
    directoryFd = fd;
  } else {
    if (sys::dup3(fd, directoryFd, O_CLOEXEC) < 0) {
      FailFromErrno();
      *failure = "cannot keep " + path + ": " + std::strerror(errno);
      sys::close(fd);
      return false;
    }
    sys::close(fd);
  }
  failure->clear();
  return true;
}

const std::string& NamespaceName() {
  std::lock_guard<std::mutex> guard(namespaceMutex);
  if (!namespaceRead) {
    // Unset or empty: the user's default namespace.
    const char* fromEnvironment = std::getenv("TAVMUX_NAMESPACE");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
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

std::string ObjectFileName(const std::string& ns, const char* name) { return ns + "." + name; }

int CreateObject(const std::string& fileName, std::size_t size, bool* exists) {
  if (exists != nullptr) *exists = false;
  const int dir = DirectoryFd();
  if (dir < 0) return -1;
  const int fd =
      sys::openat(dir, fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
  if (fd < 0) {
    if (errno == EEXIST && exists != nullptr) *exists = true;
    FailFromErrno();
    return -1;
  }
  // The umask may have narrowed the mode further; set it exactly. The space is reserved
  // now: a file system that is full fails the creation here, where it can be reported,
  // instead of the first store into a mapping of it (SIGBUS).
  if (sys::fchmod(fd, kObjectMode) != 0 || (size > 0 && sys::fallocate(fd, 0, static_cast<off_t>(size)) != 0)) {
    FailFromErrno();
    sys::close(fd);
    sys::unlinkat(dir, fileName.c_str(), 0);
    return -1;
  }
  return fd;
}

int OpenObject(const std::string& fileName, std::size_t size) {
  const int dir = DirectoryFd();
  if (dir < 0) return -1;
  const int fd = sys::openat(dir, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link under an object's name is nothing of ours.
    if (errno == ELOOP) {
      Fail(Error::AccessDenied);
    } else {
      FailFromErrno();
    }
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

bool RenameObject(const std::string& fromFileName, const std::string& toFileName) {
  const int dir = DirectoryFd();
  if (dir < 0) return false;
  if (sys::renameat(dir, fromFileName.c_str(), dir, toFileName.c_str()) != 0) return FailFromErrno();
  return true;
}

bool RemoveObject(const std::string& fileName) {
  const int dir = DirectoryFd();
  if (dir < 0) return false;
  if (sys::unlinkat(dir, fileName.c_str(), 0) != 0) return FailFromErrno();
  return true;
}

int LockNamespace(const std::string& ns) {
  const std::string lockName = ObjectFileName(ns, kLockObject);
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
      const Error error = LastError();
      sys::close(fd);
      // Do not leave behind a lock object nobody ever held.
      if (made) RemoveObject(lockName);
      Fail(error);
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
    const int dir = DirectoryFd();
    const bool same = dir >= 0 && sys::fstatat(dir, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (same) return fd;
    sys::close(fd);
  }
  Fail(Error::Io);
  return -1;
}

void UnlockNamespace(int fd) {
  if (fd >= 0) sys::close(fd);  // closing the last descriptor releases the flock
}

int ObjectDirectoryFd() { return DirectoryFd(); }

void RemoveNamespaceLock(const std::string& ns) { RemoveObject(ObjectFileName(ns, kLockObject)); }

void SweepNamespace(const std::string& ns) {
  const std::string prefix = ns + ".";
  const std::string lockEntry = prefix + kLockObject;
  const int dir = DirectoryFd();
  if (dir < 0) return;
  // A descriptor of its own: the listing moves its offset.
  const int listing = sys::openat(dir, ".", kDirectoryFlags);
  if (listing < 0) return;
  DIR* entries = sys::fdopendir(listing);
  if (entries == nullptr) {
    sys::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = sys::readdir(entries)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    if (lockEntry == entry->d_name) continue;
    names.emplace_back(entry->d_name);
  }
  sys::closedir(entries);
  const uid_t self = sys::geteuid();
  for (const std::string& name : names) {
    struct stat info {};
    if (sys::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != self) continue;
    sys::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace tavmux::platform
