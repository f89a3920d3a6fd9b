// The system-call table and its test controls.
#include "platform/syscalls.h"

#include <linux/futex.h>
#include <sys/file.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstring>

namespace tavmux::platform {

long FutexCall(uint32_t* address, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, op, value, timeout, nullptr, 0);
}

namespace {

template <typename Function>
SyscallPtr Erase(Function* function) {
  return reinterpret_cast<SyscallPtr>(function);
}

// Order matches SyscallIndex.
SyscallEntry table[kSyscallCount] = {
    {"shm_open", {Erase(&::shm_open)}, Erase(&::shm_open)},
    {"shm_unlink", {Erase(&::shm_unlink)}, Erase(&::shm_unlink)},
    {"open", {Erase(&::open)}, Erase(&::open)},
    {"close", {Erase(&::close)}, Erase(&::close)},
    {"read", {Erase(&::read)}, Erase(&::read)},
    {"write", {Erase(&::write)}, Erase(&::write)},
    {"fstat", {Erase(&::fstat)}, Erase(&::fstat)},
    {"lstat", {Erase(&::lstat)}, Erase(&::lstat)},
    {"fchmod", {Erase(&::fchmod)}, Erase(&::fchmod)},
    {"ftruncate", {Erase(&::ftruncate)}, Erase(&::ftruncate)},
    {"mmap", {Erase(&::mmap)}, Erase(&::mmap)},
    {"munmap", {Erase(&::munmap)}, Erase(&::munmap)},
    {"flock", {Erase(&::flock)}, Erase(&::flock)},
    {"kill", {Erase(&::kill)}, Erase(&::kill)},
    {"getpid", {Erase(&::getpid)}, Erase(&::getpid)},
    {"geteuid", {Erase(&::geteuid)}, Erase(&::geteuid)},
    {"opendir", {Erase(&::opendir)}, Erase(&::opendir)},
    {"readdir", {Erase(&::readdir)}, Erase(&::readdir)},
    {"closedir", {Erase(&::closedir)}, Erase(&::closedir)},
    {"poll", {Erase(&::poll)}, Erase(&::poll)},
    {"socket", {Erase(&::socket)}, Erase(&::socket)},
    {"socketpair", {Erase(&::socketpair)}, Erase(&::socketpair)},
    {"bind", {Erase(&::bind)}, Erase(&::bind)},
    {"connect", {Erase(&::connect)}, Erase(&::connect)},
    {"sendmsg", {Erase(&::sendmsg)}, Erase(&::sendmsg)},
    {"recvmsg", {Erase(&::recvmsg)}, Erase(&::recvmsg)},
    {"futex", {Erase(&FutexCall)}, Erase(&FutexCall)},
    {"clock_gettime", {Erase(&::clock_gettime)}, Erase(&::clock_gettime)},
};

SyscallEntry* Find(const char* name) {
  if (name == nullptr) return nullptr;
  for (SyscallEntry& entry : table) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

SyscallEntry* SyscallTable() { return table; }

bool SetSyscall(const char* name, SyscallPtr replacement) {
  SyscallEntry* entry = Find(name);
  if (entry == nullptr) return false;
  entry->current.store(replacement != nullptr ? replacement : entry->original, std::memory_order_release);
  return true;
}

SyscallPtr GetSyscall(const char* name) {
  SyscallEntry* entry = Find(name);
  return entry != nullptr ? entry->current.load(std::memory_order_acquire) : nullptr;
}

SyscallPtr OriginalSyscall(const char* name) {
  SyscallEntry* entry = Find(name);
  return entry != nullptr ? entry->original : nullptr;
}

void ResetSyscalls() {
  for (SyscallEntry& entry : table) entry.current.store(entry.original, std::memory_order_release);
}

}  // namespace tavmux::platform
