#include "lock_watch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <tavmux/host.h>

namespace tavmux::host {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);

}  // namespace

LockWatch::LockWatch(LockWaitReport report) : report_(report), thread_([this] { Run(); }) {}

LockWatch::~LockWatch() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LockWatch::Run() {
  const pid_t self = getpid();
  pid_t reportedPid = 0;
  bool reportedStopped = false;
  std::unique_lock<std::mutex> guard(mutex_);
  while (!wake_.wait_for(guard, kLookEvery, [this] { return stopping_; })) {
    pid_t holder = 0;
    int stopped = 0;
    uint32_t heldMs = 0;
    const bool held = TavmuxLockHolder(&holder, &stopped, &heldMs) == 1 && holder != self &&
                      heldMs >= kLockWaitWordMs;
    if (!held) {
      if (reportedPid != 0) report_(0, false);
      reportedPid = 0;
      continue;
    }
    if (holder == reportedPid && (stopped != 0) == reportedStopped) continue;
    reportedPid = holder;
    reportedStopped = stopped != 0;
    report_(holder, reportedStopped);
  }
  // Whatever was waited for is over when the tool is done with the module.
  if (reportedPid != 0) report_(0, false);
}

const char* LockWaitText(pid_t pid, bool stopped, char* buffer, unsigned size) {
  std::snprintf(buffer, size, "waiting for pid %d, which %s", static_cast<int>(pid),
                stopped ? "is stopped" : "holds the module's lock");
  return buffer;
}

void SayLockWaitOnStderr(pid_t pid, bool stopped) {
  char text[96];
  if (pid == 0) {
    std::fputs("tavmux: going on\n", stderr);
  } else {
    std::fprintf(stderr, "tavmux: %s\n", LockWaitText(pid, stopped, text, sizeof(text)));
  }
}

}  // namespace tavmux::host
