#include "interrupt.h"

#include <signal.h>

namespace tavmux::host {

namespace {

volatile sig_atomic_t caught = 0;

void OnSignal(int signal) { caught = signal; }

}  // namespace

void CatchInterrupts() {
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
int InterruptSignal() { return caught; }

}  // namespace tavmux::host
