// Loads libtavmux.so with dlopen, as a host does, and drives the two exported window
// procedures through windows of its own classes; it links nothing of the module.
// Prints one line per step, then "done":
//   callback PORT EVENT PARAM LENGTH   each call of its owner callback
//   ended N                            the wait window's end flag after a reset event
//   alive N                            whether a window still exists after WM_CLOSE
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tavmux/applet.h"
#include "tavmux/host.h"
#include "tavmux/mlc.h"
#include "support/loaded_library.h"

namespace {

void Owner(uint32_t port, uint32_t event, uint32_t notifyParam, uint32_t length) {
  std::printf("callback %u %u %u %u\n", port, event, notifyParam, length);
  std::fflush(stdout);
}

uint64_t notCode = 0;

// Posts one message to the window and dispatches it.
void Deliver(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  CALL(TavmuxPostMessage, window, message, wParam, lParam);
  TavmuxMessage m{};
  while (CALL(TavmuxPeekMessage, &m, window, 1) != 0) CALL(TavmuxDispatchMessage, &m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tavmux::test::loadedLibrary = dlopen(argv[1], RTLD_NOW);
  if (tavmux::test::loadedLibrary == nullptr || CALL(TavmuxModuleReady) != 1) return 3;
  const uintptr_t instance = CALL(TavmuxInstanceOf, reinterpret_cast<const void*>(&Owner));
  TavmuxWindowProc callbackProc = tavmux::test::Symbol<decltype(CallBackWndProc)>("CallBackWndProc");
  TavmuxWindowProc waitProc = tavmux::test::Symbol<decltype(P1284WndProc)>("P1284WndProc");
  if (CALL(TavmuxRegisterWindowClass, "HostCallbacks", instance, callbackProc, 0, 0) != 1 ||
      CALL(TavmuxRegisterWindowClass, "HostWaits", instance, waitProc, 28, 0) != 1) {
    return 5;
  }
  const TavmuxWindow callbacks = CALL(TavmuxCreateWindow, "HostCallbacks", instance);
  const TavmuxWindow wait = CALL(TavmuxCreateWindow, "HostWaits", instance);
  if (callbacks == 0 || wait == 0) return 6;

  Deliver(callbacks, WM_MLC_LINKRESET + 2, 42,
          static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&Owner)));
  Deliver(callbacks, WM_MLC_LINKRESET + 1, 43,
          static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&notCode)));
  Deliver(callbacks, WM_MLC_LINKRESET, 44, 0);
  // A notice for a channel that does not exist calls nothing.
  Deliver(callbacks, WM_MLC_CALLBACK, MLC_EVENT_DATA, 0x0080);
  Deliver(callbacks, TAVMUX_WM_CLOSE, 0, 0);
  std::printf("alive %d\n", CALL(TavmuxIsWindow, callbacks));

  // The state of a read wait for 8 bytes (kind 1 at byte 2, count at byte 8).
  CALL(TavmuxSetWindowWord, wait, 2, 1);
  CALL(TavmuxSetWindowWord, wait, 8, 8);
  Deliver(wait, WM_MLC_WAIT, 0, MLC_EVENT_RESET);
  std::printf("ended %u\n", CALL(TavmuxGetWindowWord, wait, 10));
  Deliver(wait, TAVMUX_WM_CLOSE, 0, 0);
  std::printf("alive %d\n", CALL(TavmuxIsWindow, wait));
  std::printf("done\n");
  std::fflush(stdout);
  CALL(TavmuxUnregisterWindowClass, "HostCallbacks", instance);
  CALL(TavmuxUnregisterWindowClass, "HostWaits", instance);
  return 0;
}
