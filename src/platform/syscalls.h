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
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "platform/platform.h"

namespace tavmux::platform {

// A type-erased function pointer, as the table stores it. Cast back to the entry's real
// type before calling (the wrappers below do).
using SyscallPtr = void (*)();

enum SyscallIndex : int {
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
  kSysRename,
  kSysPidfdOpen,
  kSysOpenat,
  kSysUnlinkat,
  kSysRenameat,
  kSysMkdirat,
  kSysFdopendir,
  kSysFstatat,
  kSysDup3,
  kSysFallocate,
  kSysFutexBitset,
  kSyscallCount,
};

// Constant-initialised, so that it works before any dynamic initialiser has run (the
// library's constructor attaches the process). `current` is nullptr for the real call.
struct SyscallEntry {
  const char* name;
  std::atomic<SyscallPtr> current;
};

// Futex wait/wake, as one call: syscall(SYS_futex, address, op, value, timeout, 0, 0).
long FutexCall(uint32_t* address, int op, uint32_t value, const timespec* timeout);
// The same with the bit mask of the *_BITSET operations: syscall(SYS_futex, address, op,
// value, timeout, 0, bits).
long FutexBitsetCall(uint32_t* address, int op, uint32_t value, const timespec* timeout, uint32_t bits);

// pidfd_open(pid, 0), as a call of its own (libc may not wrap it).
int PidfdOpenCall(pid_t pid, unsigned int flags);

// The table, indexed by SyscallIndex.
SyscallEntry* SyscallTable();

// Replaces the entry `name` ("mmap", "openat", ...); nullptr restores the real one.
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

// The function to call for an entry: its replacement, or `real`. The replacement's type is
// taken to be the real function's.
template <typename Function>
inline Function* Entry(SyscallIndex index, Function* real) {
  const SyscallPtr replacement = SyscallTable()[index].current.load(std::memory_order_acquire);
  return replacement != nullptr ? reinterpret_cast<Function*>(replacement) : real;
}

inline int open(const char* path, int flags, mode_t mode = 0) {
  return Entry(kSysOpen, &::open)(path, flags, mode);
}
inline int close(int fd) { return Entry(kSysClose, &::close)(fd); }
inline ssize_t read(int fd, void* buffer, size_t count) {
  return Entry(kSysRead, &::read)(fd, buffer, count);
}
inline ssize_t write(int fd, const void* buffer, size_t count) {
  return Entry(kSysWrite, &::write)(fd, buffer, count);
}
inline int fstat(int fd, struct stat* info) { return Entry(kSysFstat, &::fstat)(fd, info); }
inline int lstat(const char* path, struct stat* info) {
  return Entry(kSysLstat, &::lstat)(path, info);
}
inline int fchmod(int fd, mode_t mode) { return Entry(kSysFchmod, &::fchmod)(fd, mode); }
inline int ftruncate(int fd, off_t length) { return Entry(kSysFtruncate, &::ftruncate)(fd, length); }
inline void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return Entry(kSysMmap, &::mmap)(address, length, protection, flags,
                                                                     fd, offset);
}
inline int munmap(void* address, size_t length) {
  return Entry(kSysMunmap, &::munmap)(address, length);
}
inline int flock(int fd, int operation) { return Entry(kSysFlock, &::flock)(fd, operation); }
inline int kill(pid_t pid, int signal) { return Entry(kSysKill, &::kill)(pid, signal); }
inline pid_t getpid() { return Entry(kSysGetpid, &::getpid)(); }
inline uid_t geteuid() { return Entry(kSysGeteuid, &::geteuid)(); }
inline DIR* opendir(const char* path) { return Entry(kSysOpendir, &::opendir)(path); }
inline dirent* readdir(DIR* dir) { return Entry(kSysReaddir, &::readdir)(dir); }
inline int closedir(DIR* dir) { return Entry(kSysClosedir, &::closedir)(dir); }
inline int poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return Entry(kSysPoll, &::poll)(fds, count, timeoutMs);
}
inline int socket(int domain, int type, int protocol) {
  return Entry(kSysSocket, &::socket)(domain, type, protocol);
}
inline int socketpair(int domain, int type, int protocol, int fds[2]) {
  return Entry(kSysSocketpair, &::socketpair)(domain, type, protocol, fds);
}
inline int bind(int fd, const sockaddr* address, socklen_t length) {
  return Entry(kSysBind, &::bind)(fd, address, length);
}
inline int connect(int fd, const sockaddr* address, socklen_t length) {
  return Entry(kSysConnect, &::connect)(fd, address, length);
}
inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  return Entry(kSysSendmsg, &::sendmsg)(fd, message, flags);
}
inline ssize_t recvmsg(int fd, msghdr* message, int flags) {
  return Entry(kSysRecvmsg, &::recvmsg)(fd, message, flags);
}
inline long futex(uint32_t* address, int op, uint32_t value, const timespec* timeout) {
  return Entry(kSysFutex, &FutexCall)(address, op, value, timeout);
}
inline long futex_bitset(uint32_t* address, int op, uint32_t value, const timespec* timeout, uint32_t bits) {
  return Entry(kSysFutexBitset, &FutexBitsetCall)(address, op, value, timeout, bits);
}
inline int clock_gettime(clockid_t clock, timespec* now) {
  return Entry(kSysClockGettime, &::clock_gettime)(clock, now);
}
inline int rename(const char* from, const char* to) { return Entry(kSysRename, &::rename)(from, to); }
inline int pidfd_open(pid_t pid, unsigned int flags) {
  return Entry(kSysPidfdOpen, &PidfdOpenCall)(pid, flags);
}
inline int openat(int dirFd, const char* path, int flags, mode_t mode = 0) {
  return Entry(kSysOpenat, &::openat)(dirFd, path, flags, mode);
}
inline int unlinkat(int dirFd, const char* path, int flags) {
  return Entry(kSysUnlinkat, &::unlinkat)(dirFd, path, flags);
}
inline int renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return Entry(kSysRenameat, &::renameat)(fromDirFd, from, toDirFd, to);
}
inline int mkdirat(int dirFd, const char* path, mode_t mode) {
  return Entry(kSysMkdirat, &::mkdirat)(dirFd, path, mode);
}
inline int dup3(int fd, int target, int flags) { return Entry(kSysDup3, &::dup3)(fd, target, flags); }
// Reserves the space of bytes [offset, offset + length), growing the file to cover them, so
// that no later store into a mapping of it can fail for want of space. Returns 0, or -1 with
// errno (unlike posix_fallocate itself, which returns the error).
inline int fallocate(int fd, off_t offset, off_t length) {
  const int error = Entry(kSysFallocate, &::posix_fallocate)(fd, offset, length);
  if (error == 0) return 0;
  errno = error;
  return -1;
}
inline DIR* fdopendir(int fd) { return Entry(kSysFdopendir, &::fdopendir)(fd); }
inline int fstatat(int dirFd, const char* path, struct stat* info, int flags) {
  return Entry(kSysFstatat, &::fstatat)(dirFd, path, info, flags);
}

}  // namespace sys

}  // namespace tavmux::platform
