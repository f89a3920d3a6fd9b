#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tavmux::host {

namespace {

volatile sig_atomic_t caught = 0;
int wakePipe[2] = {-1, -1};  // a signal writes a byte: a sleep in poll on the read end ends

void OnSignal(int signal) {
  caught = signal;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void CatchInterrupts() {
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A reader of our output that went away is an I/O error of a write, not a death.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return caught != 0; }
int InterruptDescriptor() { return wakePipe[0]; }
int InterruptSignal() { return caught; }

}  // namespace tavmux::host
