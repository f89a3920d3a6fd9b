#include "channels/notice.h"

#include <tavmux/mlc.h>

#include "channels/wait.h"
#include "platform/window.h"

namespace tavmux {

namespace {

// The wait window that takes `event`: the slot's holder when it waits for that direction,
// else its partner when that one does. 0 when no wait is for this event; a holder that is
// no longer a window is returned as it is (it takes the notice, which is lost).
WindowHandle WaitTarget(WindowHandle holder, uint32_t event) {
  if (holder == 0 || !platform::IsWindow(holder)) return holder;
  const uint16_t kind = WaitKindOfEvent(event);
  if (platform::GetWindowWord(holder, kWaitKindIndex) == kind) return holder;
  const WindowHandle partner = platform::GetWindowLong(holder, kWaitPartnerIndex);
  if (partner != 0 && platform::GetWindowWord(partner, kWaitKindIndex) == kind) return partner;
  return 0;
}

}  // namespace

void PostChannelNotice(const NoticeRoute& route, uint32_t event, uint16_t high,
                       bool fallThroughWhenGone) {
  // A wait of the other direction does not swallow the notice: it goes on to the owner's
  // window or callback as if no wait were in progress.
  const WindowHandle wait = WaitTarget(route.waitWindow, event);
  const WindowHandle target = wait != 0 ? wait : route.notifyWindow;
  if (target != 0) {
    // The post itself finds out whether the window still exists; a full queue loses the
    // notice without passing it on.
    const uint32_t message = wait != 0 ? WM_MLC_WAIT : route.notifyMessage;
    const intptr_t lParam = static_cast<intptr_t>((static_cast<uint32_t>(high) << 16) | event);
    if (platform::PostMessage(target, message, route.notifyParam, lParam)) return;
    if (!fallThroughWhenGone || platform::LastError() != platform::Error::Invalid) return;
  }
  if (route.callback != 0 && route.callbackWindow != 0) {
    // The ChannelId in the low 16 bits, as ever; its generation above them, so that a notice
    // still queued when the channel closes finds no channel rather than the next on the id.
    platform::PostMessage(route.callbackWindow, WM_MLC_CALLBACK, event,
                          static_cast<intptr_t>(route.channelRef));
  }
}

}  // namespace tavmux
