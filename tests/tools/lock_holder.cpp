// A process of the namespace that takes the module's state lock, prints "locked", keeps it
// until argv[1] ms of the monotonic clock have passed (time spent stopped counts, so a holder
// continued late lets go at once), lets it go, prints "unlocked" and leaves.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
  if (argc != 2) return 2;
  const long holdMs = std::strtol(argv[1], nullptr, 10);
  if (!tavmux::ModuleAttach(tavmux::platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Say)))) {
    Say("attach-failed");
    return 3;
  }
  tavmux::LockState();
  const long since = NowMs();
  Say("locked");
  while (NowMs() - since < holdMs) usleep(10'000);
  tavmux::UnlockState();
  Say("unlocked");
  tavmux::ModuleDetach();
  return 0;
}
