// Messages as a test sees them: what was posted to a window, taken off this thread's queue.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "platform/window.h"

namespace tavmux::test {

struct Posted {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  bool operator==(const Posted&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Posted& p) {
  return out << "{0x" << std::hex << p.message << std::dec << ", " << p.wParam << ", " << p.lParam
             << "}";
}

// Every message posted to `window` so far, removed from this thread's queue.
inline std::vector<Posted> TakeMessages(platform::WindowHandle window) {
  std::vector<Posted> out;
  platform::Message m{};
  while (platform::PeekMessage(&m, window, true)) out.push_back({m.message, m.wParam, m.lParam});
  return out;
}

}  // namespace tavmux::test
