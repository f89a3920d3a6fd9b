/*
 * Passes the module's notices of lock waits on to a report callback for as long as a watch object
 * lives. The last pid is remembered, so that a wait still open at destruction gets a closing
 * report with pid 0.
 */
#include "lock_watch.h"

#include <cstdio>

#include <tavmux/host.h>

namespace tavmux::host {

// The module is given `this`, so the object must stay at its address until the destructor
// unregisters it.
LockWatch::LockWatch(LockWaitReport report) : report_(report) {
  (void)TavmuxSetLockWaitNotifier(&LockWatch::Notice, this);
}

LockWatch::~LockWatch() {
  (void)TavmuxSetLockWaitNotifier(nullptr, nullptr);
  // Whatever was waited for is over when the tool is done with the module.
  if (reportedPid_ != 0) report_(0, false);
}

void LockWatch::Notice(pid_t pid, int stopped, void* context) {
  auto* watch = static_cast<LockWatch*>(context);
  watch->reportedPid_ = pid;
  watch->report_(pid, stopped != 0);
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
