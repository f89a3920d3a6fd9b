// What the link engine asks of the channels above it.
//
// A link reset closes the link's channels, and credit that the peripheral gives a stream
// channel (in the reply to an open or a CreditRequest, or in its Credit command) wakes the
// channel's writer. Both belong to the channels, which stand above the link engine: every
// attach installs their entries (DefaultChannelHooks in channels/hooks.h) before the state
// is reached, so the entries are never null while the engine runs.
#pragma once

#include <cstdint>

#include "mlc/mlc.h"

namespace tavmux {

struct ChannelHooks {
  // Adds credit to a stream channel and tells its writer when it had none. 0, or 3 when the
  // sum would pass 65535 (Error 3 has then been sent and nothing changed).
  int (*streamCreditArrival)(StreamChannel& channel, uint16_t credit);
  // Closes the channels of a link that is up, without the exchanges, as a link reset does.
  int (*closePortChannels)(int port);
  // Closes one channel (a reference), without the exchange when `skipExchange` is not 0.
  int (*closeChannel)(uint32_t channelRef, uint32_t skipExchange);
};

// This process's table.
const ChannelHooks& InstalledChannelHooks();
void InstallChannelHooks(const ChannelHooks& hooks);

}  // namespace tavmux
