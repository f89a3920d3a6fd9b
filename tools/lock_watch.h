// Says whom a tool waits for when another process holds the module's state lock for long:
// a stopped process (SIGSTOP, Ctrl-Z) that holds it keeps every process of the user waiting,
// and without a word the tool would just look hung.
#pragma once

#include <sys/types.h>

namespace tavmux::host {

// Called on the thread that waits inside the module: `pid` holds the lock (stopped or not)
// and that thread has waited for it TAVMUX_LOCK_WAIT_NOTICE_MS; `pid` 0 once the wait that
// was reported is over (at the latest when the watch ends). It must not call into the module.
using LockWaitReport = void (*)(pid_t pid, bool stopped);

// Has the module report every long wait for its lock for as long as the watch lives: each
// change of who holds the lock, or of whether the holder is stopped, once. The module's
// waiting thread does the looking, so a tool that waits for nothing spends nothing on it.
// One watch at a time, on the thread that uses the module (its notifier is the process's).
class LockWatch {
 public:
  explicit LockWatch(LockWaitReport report);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

 private:
  static void Notice(pid_t pid, int stopped, void* context);

  LockWaitReport report_;
  pid_t reportedPid_ = 0;
};

// The words of a report: "waiting for pid N, which is stopped" (or "..., which holds the
// module's lock").
const char* LockWaitText(pid_t pid, bool stopped, char* buffer, unsigned size);

// A report for the command-line tool: "tavmux: waiting for ..." on standard error, and
// "tavmux: going on" when the wait is over.
void SayLockWaitOnStderr(pid_t pid, bool stopped);

}  // namespace tavmux::host
