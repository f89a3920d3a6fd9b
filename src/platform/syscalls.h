// The one table through which every system call of the platform layer goes.
//
// Each entry has a name, the function the layer calls now and the real one. A test swaps
// an entry (SetSyscall) to make that call fail or misbehave, and restores the table with
// ResetSyscalls. The layer calls through the typed wrappers in `sys`, never the libc
// functions directly, so a swapped entry takes effect everywhere at once.
//
// Errors are mapped from errno to platform::Error here, at the edge; FailFromErrno and
// Fail set this thread's LastError().
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tavmux::platform {

// A type-erased function pointer, as the table stores it. Cast back to the entry's real
// type before calling (the wrappers below do).
using SyscallPtr = void (*)();

enum SyscallIndex : int {
  kSysShmOpen,
  kSysShmUnlink,
  kSysOpen,
  kSysClose,
  kSysRead,
  kSysWrite,
  kSysFstat,
  kSysLstat,
  kSysFchmod,
  kSysFtruncate,
  kSysMmap,
  kSysMunmap,
  kSysFlock,
  kSysKill,
  kSysGetpid,
  kSysGeteuid,
  kSysOpendir,
  kSysReaddir,
  kSysClosedir,
  kSysPoll,
  kSysSocket,
  kSysSocketpair,
  kSysBind,
  kSysConnect,
  kSysSendmsg,
  kSysRecvmsg,
  kSysFutex,
  kSysClockGettime,
  kSyscallCount,
};

struct SyscallEntry {
  const char* name;
  std::atomic<SyscallPtr> current;
  SyscallPtr original;
};

// Futex wait/wake, as one call: syscall(SYS_futex, address, op, value, timeout, 0, 0).
long FutexCall(uint32_t* address, int op, uint32_t value, const timespec* timeout);

// The table, indexed by SyscallIndex.
SyscallEntry* SyscallTable();

// Replaces the entry `name` ("mmap", "shm_open", ...); nullptr restores the real one.
// False when there is no entry of that name. `replacement` must have the entry's type.
bool SetSyscall(const char* name, SyscallPtr replacement);
// The function the entry calls now; nullptr for an unknown name.
SyscallPtr GetSyscall(const char* name);
// The real function of the entry; nullptr for an unknown name.
SyscallPtr OriginalSyscall(const char* name);
// Restores every entry.
void ResetSyscalls();

// Typed replacement helper: SetSyscall("mmap", &FailingMmap) with FailingMmap of mmap's type.
template <typename Function>
bool SetSyscallTo(const char* name, Function* replacement) {
  return SetSyscall(name, reinterpret_cast<SyscallPtr>(replacement));
}

// errno → Error, and setting this thread's LastError().
Error ErrorFromErrno(int error);
void SetLastError(Error error);
// Sets LastError from errno and returns false (for `return FailFromErrno();`).
bool FailFromErrno();
// Sets LastError to `error` and returns false.
bool Fail(Error error);

namespace sys {

template <typename Function>
inline Function* Entry(SyscallIndex index) {
  return reinterpret_cast<Function*>(SyscallTable()[index].current.load(std::memory_order_acquire));
}

inline int shm_open(const char* name, int flags, mode_t mode) {
  return Entry<int(const char*, int, mode_t)>(kSysShmOpen)(name, flags, mode);
}
inline int shm_unlink(const char* name) { return Entry<int(const char*)>(kSysShmUnlink)(name); }
inline int open(const char* path, int flags, mode_t mode = 0) {
  return Entry<int(const char*, int, ...)>(kSysOpen)(path, flags, mode);
}
inline int close(int fd) { return Entry<int(int)>(kSysClose)(fd); }
inline ssize_t read(int fd, void* buffer, size_t count) {
  return Entry<ssize_t(int, void*, size_t)>(kSysRead)(fd, buffer, count);
}
inline ssize_t write(int fd, const void* buffer, size_t count) {
  return Entry<ssize_t(int, const void*, size_t)>(kSysWrite)(fd, buffer, count);
}
inline int fstat(int fd, struct stat* info) { return Entry<int(int, struct stat*)>(kSysFstat)(fd, info); }
inline int lstat(const char* path, struct stat* info) {
  return Entry<int(const char*, struct stat*)>(kSysLstat)(path, info);
}
inline int fchmod(int fd, mode_t mode) { return Entry<int(int, mode_t)>(kSysFchmod)(fd, mode); }
inline int ftruncate(int fd, off_t length) { return Entry<int(int, off_t)>(kSysFtruncate)(fd, length); }
inline void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return Entry<void*(void*, size_t, int, int, int, off_t)>(kSysMmap)(address, length, protection, flags,
                                                                     fd, offset);
}
inline int munmap(void* address, size_t length) {
  return Entry<int(void*, size_t)>(kSysMunmap)(address, length);
}
inline int flock(int fd, int operation) { return Entry<int(int, int)>(kSysFlock)(fd, operation); }
inline int kill(pid_t pid, int signal) { return Entry<int(pid_t, int)>(kSysKill)(pid, signal); }
inline pid_t getpid() { return Entry<pid_t()>(kSysGetpid)(); }
inline uid_t geteuid() { return Entry<uid_t()>(kSysGeteuid)(); }
inline DIR* opendir(const char* path) { return Entry<DIR*(const char*)>(kSysOpendir)(path); }
inline dirent* readdir(DIR* dir) { return Entry<dirent*(DIR*)>(kSysReaddir)(dir); }
inline int closedir(DIR* dir) { return Entry<int(DIR*)>(kSysClosedir)(dir); }
inline int poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return Entry<int(pollfd*, nfds_t, int)>(kSysPoll)(fds, count, timeoutMs);
}
inline int socket(int domain, int type, int protocol) {
  return Entry<int(int, int, int)>(kSysSocket)(domain, type, protocol);
}
inline int socketpair(int domain, int type, int protocol, int fds[2]) {
  return Entry<int(int, int, int, int*)>(kSysSocketpair)(domain, type, protocol, fds);
}
inline int bind(int fd, const sockaddr* address, socklen_t length) {
  return Entry<int(int, const sockaddr*, socklen_t)>(kSysBind)(fd, address, length);
}
inline int connect(int fd, const sockaddr* address, socklen_t length) {
  return Entry<int(int, const sockaddr*, socklen_t)>(kSysConnect)(fd, address, length);
}
inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  return Entry<ssize_t(int, const msghdr*, int)>(kSysSendmsg)(fd, message, flags);
}
inline ssize_t recvmsg(int fd, msghdr* message, int flags) {
  return Entry<ssize_t(int, msghdr*, int)>(kSysRecvmsg)(fd, message, flags);
}
inline long futex(uint32_t* address, int op, uint32_t value, const timespec* timeout) {
  return Entry<long(uint32_t*, int, uint32_t, const timespec*)>(kSysFutex)(address, op, value, timeout);
}
inline int clock_gettime(clockid_t clock, timespec* now) {
  return Entry<int(clockid_t, timespec*)>(kSysClockGettime)(clock, now);
}

}  // namespace sys

}  // namespace tavmux::platform
