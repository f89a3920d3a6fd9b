// The clock, the beep, what this process knows about its own code, and whether another
// process of the namespace still lives.
#include <dlfcn.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/objects.h"
#include "platform/platform.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

std::atomic<TickSource> tickSource{nullptr};
std::atomic<BeepHook> beepHook{nullptr};
std::atomic<uint64_t> beepCount{0};

// The kernel's flag of a task that has begun to exit (PF_EXITING).
constexpr unsigned long kTaskExiting = 0x4;
constexpr uint64_t kKillBit = uint64_t{1} << (SIGKILL - 1);
// How long a process whose first thread is exiting while others still run is given to end.
constexpr int kExitWaitMs = 200;

struct ProcessStat {
  char state;
  unsigned long flags;
  uint64_t startTime;
};

// Reads a small /proc file whole into `text`; its length, or -1.
ssize_t ReadProcFile(const std::string& path, char* text, std::size_t capacity) {
  const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t length = sys::read(fd, text, capacity - 1);
  sys::close(fd);
  if (length < 0) return -1;
  text[length] = '\0';
  return length;
}

// State (field 3), flags (field 9) and start time (field 22) from /proc/PID/stat.
bool ReadProcessStat(int32_t pid, ProcessStat* stat) {
  char text[1024];
  if (ReadProcFile("/proc/" + std::to_string(pid) + "/stat", text, sizeof(text)) <= 0) return false;
  // The command name is in parentheses and may hold anything; fields resume after the last ')'.
  const char* cursor = std::strrchr(text, ')');
  if (cursor == nullptr) return false;
  ++cursor;
  int field = 2;
  while (*cursor != '\0' && field < 22) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') break;
    ++field;
    if (field == 3) stat->state = *cursor;
    if (field == 9) stat->flags = std::strtoul(cursor, nullptr, 10);
    if (field == 22) stat->startTime = std::strtoull(cursor, nullptr, 10);
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  return field == 22;
}

// From /proc/PID/status: whether SIGKILL is pending for the process or its first thread,
// and how many threads it has. False when the file cannot be read.
bool ReadProcessStatus(int32_t pid, bool* killPending, long* threads) {
  char text[4096];
  if (ReadProcFile("/proc/" + std::to_string(pid) + "/status", text, sizeof(text)) <= 0) return false;
  *killPending = false;
  *threads = 1;
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, "SigPnd:", 7) == 0 || std::strncmp(line, "ShdPnd:", 7) == 0) {
      if ((std::strtoull(line + 7, nullptr, 16) & kKillBit) != 0) *killPending = true;
    } else if (std::strncmp(line, "Threads:", 8) == 0) {
      *threads = std::strtol(line + 8, nullptr, 10);
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return true;
}

// Waits up to timeoutMs for the process to end. True when it has.
bool WaitForExit(int32_t pid, int timeoutMs) {
  const int fd = sys::pidfd_open(pid, 0);
  if (fd < 0) return errno == ESRCH;
  pollfd waiting{fd, POLLIN, 0};
  int ready;
  do {
    ready = sys::poll(&waiting, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  sys::close(fd);
  return ready > 0;
}

}  // namespace

uint64_t ProcessStartTime(int32_t pid) {
  ProcessStat stat{};
  return ReadProcessStat(pid, &stat) ? stat.startTime : 0;
}

bool ProcessLive(int32_t pid, uint64_t startTime) {
  if (pid <= 0) return false;
  if (sys::kill(pid, 0) != 0 && errno != EPERM) return false;
  ProcessStat stat{};
  if (!ReadProcessStat(pid, &stat)) return true;  // alive, nothing more known
  if (startTime != 0 && stat.startTime != startTime) return false;  // the pid was reused
  bool killPending = false;
  long threads = 1;
  const bool status = ReadProcessStatus(pid, &killPending, &threads);
  // Sent SIGKILL: it runs none of its own code again, whatever the scheduler does next.
  if (killPending) return false;
  const bool ending = stat.state == 'Z' || stat.state == 'X' || (stat.flags & kTaskExiting) != 0;
  if (!ending) return true;
  // The first thread is on its way out. Alone, the process goes with it; with other threads
  // still running it may be a first thread that ended by itself, so the process gets a
  // moment to end before it counts as live.
  if (status && threads <= 1) return false;
  return !WaitForExit(pid, kExitWaitMs);
}

uint32_t TickCount() {
  if (TickSource source = tickSource.load(std::memory_order_acquire)) return source();
  timespec now{};
  sys::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t CoarseTickCount() {
  if (TickSource source = tickSource.load(std::memory_order_acquire)) return source();
  timespec now{};
  sys::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SetTickSource(TickSource source) { tickSource.store(source, std::memory_order_release); }

uint64_t WallClockNs() {
  timespec now{};
  sys::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

ProcessStamp ThisProcess() {
  const int32_t pid = sys::getpid();
  return ProcessStamp{pid, ProcessStartTime(pid)};
}

bool StillRunning(const ProcessStamp& process) { return ProcessLive(process.pid, process.startTime); }

bool ProcessStopped(int32_t pid) {
  ProcessStat stat{};
  if (pid <= 0 || !ReadProcessStat(pid, &stat)) return false;
  return stat.state == 'T' || stat.state == 't';
}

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

bool WaitWordChange(uint32_t* word, uint32_t seen, uint32_t timeoutMs) {
  const timespec limit{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000};
  // Not the private futex: the word lives in memory that other processes map.
  const long result = sys::futex(word, FUTEX_WAIT, seen, &limit);
  return !(result != 0 && errno == ETIMEDOUT);
}

void WakeWordWaiters(uint32_t* word) { sys::futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

}  // namespace tavmux::platform
