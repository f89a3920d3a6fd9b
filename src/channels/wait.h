// Blocking calls: the wait window of a read or write that waits, and its procedure.
#pragma once

#include <cstdint>

#include "module/module.h"

namespace tavmux {

constexpr uint32_t kNoStartEvent = 0;

struct WaitOutcome {
  int32_t result;   // 0, or -19 when the wait window could not be made
  uint16_t count;   // the last waitCount read
  bool ended;       // waitEnded was set (a reset, or a failing read)
  bool timedOut;    // the time-out passed
};

// Waits for the channel's events in a hidden wait window of the calling thread, with the
// state lock released for the whole wait. `startEvent` is MLC_EVENT_DATA (a stream read),
// MLC_EVENT_CREDIT (a stream write) or kNoStartEvent (a packet read). Called and returns
// with the lock held.
WaitOutcome ChannelWait(uint32_t channelId, void* buffer, uint16_t count, uint32_t startEvent,
                        uint32_t timeout) TAVMUX_REQUIRES(StateLock);

// The procedure of the class "QuentaMLCClass": moves data and credit for the wait.
intptr_t P1284WndProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace tavmux
