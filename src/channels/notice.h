// Where a channel's event notices go: its wait window while a call waits, else the window
// its owner named at open (with the owner's message), else its callback window.
#pragma once

#include <cstdint>

#include "module/module.h"

namespace tavmux {

// The routing fields of a channel record, as both record kinds carry them.
struct NoticeRoute {
  WindowHandle waitWindow;
  WindowHandle notifyWindow;
  uint16_t notifyMessage;
  uint32_t notifyParam;
  uintptr_t callback;
  WindowHandle callbackWindow;
  uint32_t channelRef;  // ChannelId and generation: lParam of the callback window's notice
};

template <typename Channel>
NoticeRoute RouteOf(const Channel& channel) {
  return NoticeRoute{channel.waitWindow,     channel.notifyWindow, channel.notifyMessage,
                     channel.notifyParam,    channel.callback,     channel.callbackWindow,
                     RefOf(channel)};
}

// Posts event `event` (MLC_EVENT_DATA, _CREDIT or _PACKET) with `high` in the high 16 bits of
// lParam. The wait window chosen is the one waiting for the event's direction (a stream
// channel may have a read wait and a write wait, channels/wait.h); when no wait is for it,
// the notice goes on as if no wait window were set. A chosen window that no longer exists
// gets nothing and the notice is lost, unless `fallThroughWhenGone`, when it goes to the
// callback window as if no window were set. Posting only; never waits.
void PostChannelNotice(const NoticeRoute& route, uint32_t event, uint16_t high,
                       bool fallThroughWhenGone = false);

}  // namespace tavmux
