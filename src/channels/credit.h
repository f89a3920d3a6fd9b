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

}  // namespace tavmux
