// Loads libtavmux.so with dlopen, as a host does, and drives the host messaging API.
//
//   host_api_child LIBRARY refused   calls every Tavmux* function of the host API and
//                                    prints "NAME RESULT" for each, then "done"
//   host_api_child LIBRARY loop      makes a window and runs a small message loop; prints
//                                    "NAME RESULT" per step, then "done"
//
// It links nothing of the module: every call goes through the loaded library.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavmux/host.h"
#include "support/loaded_library.h"

namespace {

using tavmux::test::Report;

// Holds the upper 32 bits of wParam, moved down, so Loop can compare it with the 0x12345678 it
// placed there.
intptr_t lastWParamLow = 0;
intptr_t lastLParam = 0;
// Counts only message 0x0500. The close message that Loop also dispatches goes to the default
// procedure, so the final count is 1 and not 2.
int calls = 0;

intptr_t Procedure(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == 0x0500) {
    ++calls;
    lastWParamLow = static_cast<intptr_t>(wParam >> 32);
    lastLParam = lParam;
    // 7 can be confused neither with a refused call's 0 nor with a true result's 1, so Loop's
    // "dispatch 7" line proves that the procedure's own result came back through the library.
    return 7;
  }
  // Loop's posted 0x0010 ends up here, and the library's default handling of it is what makes the
  // window go away.
  return CALL(TavmuxDefaultWindowProc, window, message, wParam, lParam);
}

// No call here depends on an earlier one having worked: instance 1 and window 1025 are fixed
// numbers, so each function is reached even when everything before it was refused.
void Refused() {
  Report("TavmuxModuleReady", CALL(TavmuxModuleReady));
  Report("TavmuxInstanceOf", static_cast<long long>(CALL(TavmuxInstanceOf, reinterpret_cast<const void*>(&Report))));
  Report("TavmuxRegisterWindowClass", CALL(TavmuxRegisterWindowClass, "HostClass", 1, &Procedure, 4, 0));
  Report("TavmuxFindWindowClass", CALL(TavmuxFindWindowClass, "HostClass", 1));
  Report("TavmuxUnregisterWindowClass", CALL(TavmuxUnregisterWindowClass, "HostClass", 1));
  Report("TavmuxCreateWindow", CALL(TavmuxCreateWindow, "HostClass", 1));
  Report("TavmuxDestroyWindow", CALL(TavmuxDestroyWindow, 1025));
  Report("TavmuxIsWindow", CALL(TavmuxIsWindow, 1025));
  Report("TavmuxDesktopWindow", CALL(TavmuxDesktopWindow));
  Report("TavmuxIsWindow(desktop)", CALL(TavmuxIsWindow, 0x3FF));
  Report("TavmuxGetWindowWord", CALL(TavmuxGetWindowWord, 1025, 0));
  Report("TavmuxSetWindowWord", CALL(TavmuxSetWindowWord, 1025, 0, 1));
  Report("TavmuxGetWindowLong", CALL(TavmuxGetWindowLong, 1025, 0));
  Report("TavmuxSetWindowLong", CALL(TavmuxSetWindowLong, 1025, 0, 1));
  Report("TavmuxPostMessage", CALL(TavmuxPostMessage, 1025, 0x500, 1, 2));
  Report("TavmuxPostMessage(desktop)", CALL(TavmuxPostMessage, 0x3FF, 0x500, 1, 2));
  TavmuxMessage message{};
  Report("TavmuxPeekMessage", CALL(TavmuxPeekMessage, &message, 0, 1));
  Report("TavmuxPeekMessage(null)", CALL(TavmuxPeekMessage, nullptr, 0, 1));
  Report("TavmuxWaitMessage", CALL(TavmuxWaitMessage, 0, 10));
  // The peeks above may have delivered nothing, so the message is filled by hand. Dispatch then
  // gets a complete message that names a window, apart from the null case after it.
  message = TavmuxMessage{1025, 0x500, 1, 2};
  Report("TavmuxDispatchMessage", CALL(TavmuxDispatchMessage, &message));
  Report("TavmuxDispatchMessage(null)", CALL(TavmuxDispatchMessage, nullptr));
  Report("TavmuxDefaultWindowProc", CALL(TavmuxDefaultWindowProc, 1025, 0x0010, 0, 0));
}

// The steps build on each other: the class needs the instance, the window needs the class, and the
// class is unregistered only after the close has destroyed its window. The printed order is part
// of the result.
void Loop() {
  Report("ready", CALL(TavmuxModuleReady));
  const uintptr_t instance = CALL(TavmuxInstanceOf, reinterpret_cast<const void*>(&Procedure));
  Report("instance-nonzero", instance != 0);
  Report("register", CALL(TavmuxRegisterWindowClass, "HostClass", instance, &Procedure, 8, 0));
  Report("register-null-name", CALL(TavmuxRegisterWindowClass, nullptr, instance, &Procedure, 8, 0));
  Report("register-too-many-bytes",
         CALL(TavmuxRegisterWindowClass, "Other", instance, &Procedure, TAVMUX_MAX_WINDOW_EXTRA_BYTES + 1, 0));
  Report("find", CALL(TavmuxFindWindowClass, "HostClass", instance));
  const TavmuxWindow window = CALL(TavmuxCreateWindow, "HostClass", instance);
  Report("window-nonzero", window != 0);
  Report("is-window", CALL(TavmuxIsWindow, window));
  // The class has 8 extra bytes, so a long at index 4 fills bytes 4 to 7, the last place where it
  // fits.
  Report("set-long", CALL(TavmuxSetWindowLong, window, 4, 0xA1B2C3D4u));
  Report("get-long-is-set", CALL(TavmuxGetWindowLong, window, 4) == 0xA1B2C3D4u);
  // The low word of a little-endian long comes first: 0xA1B2C3D4 at index 4 reads back as word
  // 0xC3D4 from the same index.
  Report("get-word-low-half", CALL(TavmuxGetWindowWord, window, 4) == 0xC3D4u);
  // A long at index 5 would need bytes 5 to 8, one more than the class has.
  Report("set-long-past-end", CALL(TavmuxSetWindowLong, window, 5, 1));
  // All set bits lie above bit 31, so any step that narrowed wParam to 32 bits would deliver 0.
  const uintptr_t wide = static_cast<uintptr_t>(0x12345678u) << 32;
  Report("post", CALL(TavmuxPostMessage, window, 0x500, wide, -5));
  Report("wait", CALL(TavmuxWaitMessage, window, 5000));
  TavmuxMessage message{};
  Report("peek", CALL(TavmuxPeekMessage, &message, window, 1));
  // The first peek removed the only message, so this one finds none. The same struct is dispatched
  // below, which relies on its still holding the message taken before.
  Report("peek-again", CALL(TavmuxPeekMessage, &message, window, 1));
  Report("peek-null", CALL(TavmuxPeekMessage, nullptr, 0, 1));
  Report("dispatch", CALL(TavmuxDispatchMessage, &message));
  Report("procedure-saw-wparam-high", lastWParamLow == 0x12345678);
  Report("procedure-saw-lparam", lastLParam);
  Report("dispatch-null", CALL(TavmuxDispatchMessage, nullptr));
  Report("post-close", CALL(TavmuxPostMessage, window, 0x0010, 0, 0));
  Report("peek-close", CALL(TavmuxPeekMessage, &message, 0, 1));
  Report("dispatch-close", CALL(TavmuxDispatchMessage, &message));
  Report("is-window-after-close", CALL(TavmuxIsWindow, window));
  Report("unregister", CALL(TavmuxUnregisterWindowClass, "HostClass", instance));
  Report("calls", calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // RTLD_NOW resolves undefined symbols during the load, so an unresolved one is reported here and
  // not in the middle of a run. RTLD_LOCAL keeps the library's symbols out of the global scope.
  tavmux::test::loadedLibrary = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (tavmux::test::loadedLibrary == nullptr) {
    std::printf("dlopen %s\n", dlerror());
    return 3;
  }
  if (std::strcmp(argv[2], "refused") == 0) {
    Refused();
  } else if (std::strcmp(argv[2], "loop") == 0) {
    Loop();
  } else {
    return 2;
  }
  std::printf("done\n");
  // The lines are pushed out before the library is unloaded, so trouble during dlclose cannot take
  // them along.
  std::fflush(stdout);
  dlclose(tavmux::test::loadedLibrary);
  return 0;
}
