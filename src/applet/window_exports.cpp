// The exported window procedures of the module's hidden windows.
#include <tavmux/applet.h>

#include "channels/channels.h"
#include "channels/wait.h"

extern "C" {

intptr_t P1284WndProc(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return tavmux::P1284WndProc(window, message, wParam, lParam);
}

intptr_t CallBackWndProc(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return tavmux::CallBackWndProc(window, message, wParam, lParam);
}

}  // extern "C"
