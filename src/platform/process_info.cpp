// The clock, the beep, and what this process knows about its own code.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

std::atomic<TickSource> tickSource{nullptr};
std::atomic<BeepHook> beepHook{nullptr};
std::atomic<uint64_t> beepCount{0};

}  // namespace

uint32_t TickCount() {
  if (TickSource source = tickSource.load(std::memory_order_acquire)) return source();
  timespec now{};
  sys::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SetTickSource(TickSource source) { tickSource.store(source, std::memory_order_release); }

void Beep(uint32_t type) {
  beepCount.fetch_add(1, std::memory_order_relaxed);
  if (BeepHook hook = beepHook.load(std::memory_order_acquire)) hook(type);
}

void SetBeepHook(BeepHook hook) { beepHook.store(hook, std::memory_order_release); }

uint64_t BeepCount() { return beepCount.load(std::memory_order_relaxed); }

bool IsExecutableAddress(const void* address) {
  if (address == nullptr) return false;
  const auto target = reinterpret_cast<uintptr_t>(address);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool executable = false;
  char line[512];
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char permissions[5] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, permissions) != 3) continue;
    if (target >= start && target < end) {
      executable = permissions[2] == 'x';
      break;
    }
    // A line longer than the buffer continues on the next read; skip its rest.
    while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
    }
  }
  std::fclose(maps);
  return executable;
}

ModuleInstance ModuleInstanceOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return 0;
  return reinterpret_cast<ModuleInstance>(info.dli_fbase);
}

}  // namespace tavmux::platform
