// Credit flow control of the channels.
#pragma once

#include <cstdint>

#include "module/module.h"

namespace tavmux {

// Adds credit received from the peripheral to a stream channel. When the sum would pass
// 65535 it sends Error 3 and changes nothing (result 3); otherwise 0. When sendCredit goes
// from 0 to non-zero, the writer is told (MLC_EVENT_CREDIT) and the request pacing starts
// afresh.
int StreamCreditArrival(StreamChannel& channel, uint16_t credit) TAVMUX_REQUIRES(StateLock);

// Grants the peripheral credit for whole maxRecvPayload units of ring space that readers
// have consumed. 0 when nothing was due; after a grant, 1 when at least one unit is freed
// again by then, else 0; 3 when the Credit exchange failed. Guarded by replenishBusy.
int ReplenishCredit(StreamChannel& channel) TAVMUX_REQUIRES(StateLock);
// Sends Credit and awaits its reply: 1 when the reply was accepted, else 0.
int GrantCredit(uint32_t channelId, uint8_t peerSocket, uint16_t credit) TAVMUX_REQUIRES(StateLock);
// Sends CreditRequest and awaits its reply: 1 when accepted (the granted credit has been
// added to the channel by then), else 0.
int RequestCredit(uint32_t channelId, uint8_t peerSocket, uint16_t credit)
    TAVMUX_REQUIRES(StateLock);
// Asks for credit when sendCredit is 0, paced by the kind of link. 0, or -6 when a request
// it sent failed.
int PaceCreditRequest(StreamChannel& channel) TAVMUX_REQUIRES(StateLock);

}  // namespace tavmux
