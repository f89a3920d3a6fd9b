// The table of what the link engine asks of the channels, as the attach installed it.
#include "mlc/channel_hooks.h"

namespace tavmux {

namespace {

ChannelHooks channelHooks = {};

}  // namespace

const ChannelHooks& InstalledChannelHooks() { return channelHooks; }
void InstallChannelHooks(const ChannelHooks& hooks) { channelHooks = hooks; }

}  // namespace tavmux
