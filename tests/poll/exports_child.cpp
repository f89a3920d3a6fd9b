// Loads libtavmux.so with dlopen, as a host does, and runs the host handshake through the
// exported MLC functions only, printing "NAME RESULT" per step, then "done":
//   setup, setup-again, host-window-kept (via a second window), poll, the message the poll
//   posted to the host window, cleanup, setup-after-cleanup.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tavmux/applet.h"
#include "tavmux/host.h"
#include "support/loaded_library.h"

namespace {

using tavmux::test::Report;

intptr_t Procedure(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return CALL(TavmuxDefaultWindowProc, window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tavmux::test::loadedLibrary = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (tavmux::test::loadedLibrary == nullptr) {
    std::printf("dlopen %s\n", dlerror());
    return 3;
  }
  const uintptr_t instance = CALL(TavmuxInstanceOf, reinterpret_cast<const void*>(&Procedure));
  CALL(TavmuxRegisterWindowClass, "ExportsHost", instance, &Procedure, 0, 0);
  const TavmuxWindow first = CALL(TavmuxCreateWindow, "ExportsHost", instance);
  const TavmuxWindow second = CALL(TavmuxCreateWindow, "ExportsHost", instance);
  Report("setup", CALL(MLCSetup, first));
  Report("setup-again", CALL(MLCSetup, second));
  Report("poll", CALL(MLCPollChannels));
  TavmuxMessage message{};
  while (CALL(TavmuxPeekMessage, &message, first, 1) != 0) {
    std::printf("first 0x%x %llu %lld\n", message.message,
                static_cast<unsigned long long>(message.wParam), static_cast<long long>(message.lParam));
  }
  Report("second-got", CALL(TavmuxPeekMessage, &message, second, 1));
  Report("poll-again", CALL(MLCPollChannels));
  Report("first-got-again", CALL(TavmuxPeekMessage, &message, first, 1));
  Report("cleanup", CALL(MLCCleanup));
  Report("setup-after-cleanup", CALL(MLCSetup, second));
  Report("cleanup-again", CALL(MLCCleanup));
  CALL(TavmuxDestroyWindow, first);
  CALL(TavmuxDestroyWindow, second);
  CALL(TavmuxUnregisterWindowClass, "ExportsHost", instance);
  std::printf("done\n");
  std::fflush(stdout);
  dlclose(tavmux::test::loadedLibrary);
  return 0;
}
