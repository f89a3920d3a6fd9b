// The callback window: a hidden window, made at channel open for an owner that gave a
// callback and no window of its own, destroyed at channel close.
#include "channels/channels.h"

namespace tavmux {

// For now every message goes to the default procedure (WM_CLOSE destroys the window); the
// calls of the owner's callback for WM_MLC_CALLBACK and WM_MLC_LINKRESET come with the
// notice delivery.
intptr_t CallBackWndProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) {
  return platform::DefaultWindowProc(window, message, wParam, lParam);
}

int MakeCallbackWindow(WindowHandle* window) {
  const platform::ModuleInstance instance = Process().moduleInstance;
  if (!platform::FindWindowClass(kCallbackWindowClass, instance) &&
      !platform::RegisterWindowClass(kCallbackWindowClass, instance, CallBackWndProc, 0,
                                     kApplicationGlobalClass)) {
    return -19;
  }
  *window = platform::CreateHiddenWindow(kCallbackWindowClass, instance);
  return *window != 0 ? 1 : -19;
}

}  // namespace tavmux
