// A process of the namespace that takes the module's state lock, prints "locked", keeps it
// until argv[1] ms of the monotonic clock have passed (time spent stopped counts, so a holder
// continued late lets go at once), lets it go, prints "unlocked" and leaves. With "stop" after
// the time it stops itself once it holds the lock, so that no load on the machine can let the
// hold end before a stop sent from outside arrives.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet/attach.h"
#include "module/module.h"
#include "platform/platform.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

int main(int argc, char** argv) TAVMUX_TSA(no_thread_safety_analysis) {
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "stop") == 0)) return 2;
  const long holdMs = std::strtol(argv[1], nullptr, 10);
  if (!tavmux::ModuleAttach(tavmux::platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Say)))) {
    Say("attach-failed");
    return 3;
  }
  tavmux::LockState();
  const long since = NowMs();
  Say("locked");
  if (argc == 3) raise(SIGSTOP);
  while (NowMs() - since < holdMs) usleep(10'000);
  tavmux::UnlockState();
  Say("unlocked");
  tavmux::ModuleDetach();
  return 0;
}
