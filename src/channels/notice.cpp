#include "channels/notice.h"

#include <tavmux/mlc.h>

#include "platform/window.h"

namespace tavmux {

void PostChannelNotice(const NoticeRoute& route, uint32_t event, uint16_t high,
                       bool fallThroughWhenGone) {
  const WindowHandle target = route.waitWindow != 0 ? route.waitWindow : route.notifyWindow;
  if (target != 0) {
    if (platform::IsWindow(target)) {
      const uint32_t message = route.waitWindow != 0 ? WM_MLC_WAIT : route.notifyMessage;
      const intptr_t lParam = static_cast<intptr_t>((static_cast<uint32_t>(high) << 16) | event);
      platform::PostMessage(target, message, route.notifyParam, lParam);
      return;
    }
    if (!fallThroughWhenGone) return;
  }
  if (route.callback != 0 && platform::IsWindow(route.callbackWindow)) {
    platform::PostMessage(route.callbackWindow, WM_MLC_CALLBACK, event, route.channelId);
  }
}

}  // namespace tavmux
