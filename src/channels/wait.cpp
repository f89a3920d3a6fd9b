// --- placeholders until the blocking calls land ---
#include "channels/wait.h"

namespace tavmux {
WaitOutcome ChannelWait(uint32_t, void*, uint16_t, uint32_t, uint32_t) {
  return WaitOutcome{-19, 0, false, false};
}
intptr_t P1284WndProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return platform::DefaultWindowProc(window, message, wParam, lParam);
}
}  // namespace tavmux
