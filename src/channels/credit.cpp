#include "channels/credit.h"

#include <tavmux/mlc.h>

#include "channels/notice.h"
#include "mlc/mlc.h"
#include "platform/window.h"

namespace tavmux {

int StreamCreditArrival(StreamChannel& channel, uint16_t credit) {
  const uint32_t before = channel.sendCredit;
  if (before + credit > 0xFFFF) {
    SendError(ChannelPort(channel.channelId), wire::kErrorCreditOverflow);
    return 3;
  }
  channel.sendCredit = static_cast<uint16_t>(before + credit);
  if (credit == 0 || before != 0) return 0;

  // Credit went from 0 to non-zero: wake the writer. A chosen window that is gone passes the
  // notice on to the callback window, so an owner with both never misses its credit.
  PostChannelNotice(RouteOf(channel), MLC_EVENT_CREDIT, 0, /*fallThroughWhenGone=*/true);
  channel.creditRequests = 0;
  channel.creditWaitStarted = 0;
  return 0;
}

}  // namespace tavmux

// --- placeholders until the credit replenish and request pacing land ---
namespace tavmux {
int ReplenishCredit(StreamChannel&) { return 0; }
int GrantCredit(uint32_t, uint8_t, uint16_t) { return 0; }
int RequestCredit(uint32_t, uint8_t, uint16_t) { return 0; }
int PaceCreditRequest(StreamChannel&) { return 0; }
}  // namespace tavmux
