// Says whom a tool waits for when another process holds the module's state lock for long:
// a stopped process (SIGSTOP, Ctrl-Z) that holds it keeps every process of the user waiting,
// and without a word the tool would just look hung.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavmux::host {

// Called from the watching thread: `pid` holds the lock (stopped or not) and this process has
// waited for it at least kLockWaitWordMs; `pid` 0 once the wait that was reported is over
// (at the latest when the watch ends).
using LockWaitReport = void (*)(pid_t pid, bool stopped);

constexpr unsigned kLockWaitWordMs = 3000;

// Watches the lock from a thread of its own for as long as it lives. Each change of who
// holds the lock, or of whether the holder is stopped, is reported once.
class LockWatch {
 public:
  explicit LockWatch(LockWaitReport report);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

 private:
  void Run();

  LockWaitReport report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The words of a report: "waiting for pid N, which is stopped" (or "..., which holds the
// module's lock").
const char* LockWaitText(pid_t pid, bool stopped, char* buffer, unsigned size);

// A report for the command-line tool: "tavmux: waiting for ..." on standard error, and
// "tavmux: going on" when the wait is over.
void SayLockWaitOnStderr(pid_t pid, bool stopped);

}  // namespace tavmux::host
