// The channels' entries in the link engine's tables.
#include "channels/hooks.h"

#include "channels/channels.h"
#include "channels/credit.h"
#include "channels/transfer.h"

namespace tavmux {

namespace {

constexpr DataPaths kChannelDataPaths = {StreamArrival, PacketArrival, SendQueuedPacket};
constexpr ChannelHooks kChannelHooks = {StreamCreditArrival, ClosePortChannels, CloseOneChannel};

}  // namespace

const DataPaths& DefaultDataPaths() { return kChannelDataPaths; }
const ChannelHooks& DefaultChannelHooks() { return kChannelHooks; }

}  // namespace tavmux
