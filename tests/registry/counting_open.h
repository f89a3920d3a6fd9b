// Counts the opens of the registry file (TAVMUX_REGISTRY) that go through the platform's
// system call table, for tests of how often a lookup reads the file.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/syscalls.h"

namespace tavmux::test {

inline int registryOpens = 0;

inline int CountingOpen(const char* path, int flags, mode_t mode) {
  const char* registry = std::getenv("TAVMUX_REGISTRY");
  if (registry != nullptr && std::string(path) == registry) ++registryOpens;
  auto* original = reinterpret_cast<int (*)(const char*, int, mode_t)>(platform::OriginalSyscall("open"));
  return original(path, flags, mode);
}

}  // namespace tavmux::test
