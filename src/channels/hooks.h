// The channels' entries in the link engine's tables, which every attach installs: the link
// engine below cannot name the channels itself.
#pragma once

#include "mlc/channel_hooks.h"
#include "mlc/data_paths.h"

namespace tavmux {

// The stream and packet arrivals and the send queue (channels/transfer.h).
const DataPaths& DefaultDataPaths();
// The credit arrival (channels/credit.h) and the closing of a port's channels (channels.h).
const ChannelHooks& DefaultChannelHooks();

}  // namespace tavmux
