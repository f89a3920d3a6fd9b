// The system-call table and its test controls.
#include "platform/syscalls.h"

#include <linux/futex.h>
#include <sys/file.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstring>

namespace tavmux::platform {

// libc's syscall() reports failure as -1 with errno set, so callers can treat this like any other
// entry. The last two arguments are fixed at null and 0, which rules out the *_BITSET operations
// here: the kernel refuses an empty mask with EINVAL.
long FutexCall(uint32_t* address, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, op, value, timeout, nullptr, 0);
}

// With FUTEX_WAIT_BITSET the timeout is an absolute time, while plain FUTEX_WAIT takes a relative
// one, so a timespec made for one of these calls is wrong for the other.
long FutexBitsetCall(uint32_t* address, int op, uint32_t value, const timespec* timeout, uint32_t bits) {
  return ::syscall(SYS_futex, address, op, value, timeout, nullptr, bits);
}

int PidfdOpenCall(pid_t pid, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

namespace {

template <typename Function>
SyscallPtr Erase(Function* function) {
  // The cast back must name the exact type erased here. For open and openat that type is variadic,
  // so a replacement has to be declared with the trailing "..." too.
  return reinterpret_cast<SyscallPtr>(function);
}

// Order matches SyscallIndex.
constinit SyscallEntry table[kSyscallCount] = {
    {"open", {nullptr}},
    {"close", {nullptr}},
    {"read", {nullptr}},
    {"write", {nullptr}},
    {"fstat", {nullptr}},
    {"lstat", {nullptr}},
    {"fchmod", {nullptr}},
    {"ftruncate", {nullptr}},
    {"mmap", {nullptr}},
    {"munmap", {nullptr}},
    {"flock", {nullptr}},
    {"kill", {nullptr}},
    {"getpid", {nullptr}},
    {"geteuid", {nullptr}},
    {"opendir", {nullptr}},
    {"readdir", {nullptr}},
    {"closedir", {nullptr}},
    {"poll", {nullptr}},
    {"socket", {nullptr}},
    {"socketpair", {nullptr}},
    {"bind", {nullptr}},
    {"connect", {nullptr}},
    {"sendmsg", {nullptr}},
    {"recvmsg", {nullptr}},
    {"futex", {nullptr}},
    {"clock_gettime", {nullptr}},
    {"rename", {nullptr}},
    {"pidfd_open", {nullptr}},
    {"openat", {nullptr}},
    {"unlinkat", {nullptr}},
    {"renameat", {nullptr}},
    {"mkdirat", {nullptr}},
    {"fdopendir", {nullptr}},
    {"fstatat", {nullptr}},
    {"dup3", {nullptr}},
    {"posix_fallocate", {nullptr}},
    {"futex_bitset", {nullptr}},
};

// The real functions, by SyscallIndex; made at first use.
const SyscallPtr* Originals() {
  // Rows must follow SyscallIndex, because an index found in `table` is used here unchanged. The
  // sys wrappers don't read this array; each names its own real function, so a new call needs an
  // enum value, a table row, a row here and a wrapper.
  static const SyscallPtr originals[kSyscallCount] = {
      Erase(&::open),
      Erase(&::close),
      Erase(&::read),
      Erase(&::write),
      Erase(&::fstat),
      Erase(&::lstat),
      Erase(&::fchmod),
      Erase(&::ftruncate),
      Erase(&::mmap),
      Erase(&::munmap),
      Erase(&::flock),
      Erase(&::kill),
      Erase(&::getpid),
      Erase(&::geteuid),
      Erase(&::opendir),
      Erase(&::readdir),
      Erase(&::closedir),
      Erase(&::poll),
      Erase(&::socket),
      Erase(&::socketpair),
      Erase(&::bind),
      Erase(&::connect),
      Erase(&::sendmsg),
      Erase(&::recvmsg),
      Erase(&FutexCall),
      Erase(&::clock_gettime),
      Erase(&::rename),
      Erase(&PidfdOpenCall),
      Erase(&::openat),
      Erase(&::unlinkat),
      Erase(&::renameat),
      Erase(&::mkdirat),
      Erase(&::fdopendir),
      Erase(&::fstatat),
      Erase(&::dup3),
      Erase(&::posix_fallocate),
      Erase(&FutexBitsetCall),
  };
  return originals;
}

// The index returned is good for both `table` and Originals(): "mmap" gives 8 in each. Names match
// exactly, and null is caught before strcmp could read it.
int Find(const char* name) {
  if (name == nullptr) return -1;
  for (int index = 0; index < kSyscallCount; ++index) {
    if (std::strcmp(table[index].name, name) == 0) return index;
  }
  return -1;
}

}  // namespace

SyscallEntry* SyscallTable() { return table; }

bool SetSyscall(const char* name, SyscallPtr replacement) {
  const int index = Find(name);
  if (index < 0) return false;
  // Pairs with the acquire load in sys::Entry: a thread that picks up the replacement also sees
  // whatever was written before it was installed.
  table[index].current.store(replacement, std::memory_order_release);
  return true;
}

SyscallPtr GetSyscall(const char* name) {
  const int index = Find(name);
  if (index < 0) return nullptr;
  const SyscallPtr replacement = table[index].current.load(std::memory_order_acquire);
  return replacement != nullptr ? replacement : Originals()[index];
}

SyscallPtr OriginalSyscall(const char* name) {
  const int index = Find(name);
  return index >= 0 ? Originals()[index] : nullptr;
}

void ResetSyscalls() {
  // Entries are restored one by one, so a thread making calls meanwhile may meet some replacements
  // and some real functions.
  for (SyscallEntry& entry : table) entry.current.store(nullptr, std::memory_order_release);
}

}  // namespace tavmux::platform
