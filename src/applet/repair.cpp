// The repair the state lock runs once taken: it sees the links and the channels, so it
// stands at the top of the module.
#include <algorithm>

#include "applet/attach.h"
#include "channels/channels.h"
#include "mlc/mlc.h"
#include "module/counters.h"

namespace tavmux {

namespace {

bool MappedAnywhere(const SharedState& state, bool stream, int index) {
  for (const PortLink& link : state.portLinks) {
    for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
      if (link.channelMap[slot] == index && IsStreamSlot(slot) == stream) return true;
    }
  }
  return false;
}

// The lock came from a holder that died while it held it: puts right what an operation cut
// short can have left. Every operation changes the state in single stores, each of which
// leaves a state the module can use, except for these spans:
// - an exchange with the peripheral (ConfigSocket, OpenChannel, CloseChannel, Credit, Init,
//   Exit): awaitedReply is set from before the request is written until the reply is taken,
//   so a port with awaitedReply other than 255 is mid-exchange; its reply, if it still comes,
//   would meet nobody (unless a live requester awaits it without the lock: see
//   ExchangeInFlight). Such a link is reset (channels closed, owners told, port closed), so
//   the next open brings it up afresh;
// - a link reset: `resetting` is set throughout; it is cleared and the reset done again;
// - a data packet between its header and the end of its payload (payloadOwed): the port
//   session outlives the holder, and the peripheral would take whatever comes next as the
//   rest of that payload. The packet is filled up with zero bytes, so that the peripheral
//   sees packet borders where they are again, and the link is reset;
// - a channel open between allocation and the accepted OpenChannel reply: the record is
//   mapped and in use but not `open` (no other path leaves a mapped record closed once the
//   lock is let go). It is closed without the exchange, its buffers retired;
// - the allocation itself: a record taken but not yet mapped is freed, and the channel
//   counts are counted again from the maps;
// - a credit replenish, marked by replenishBusy: cleared.
// Fully open channels stay while a live process holds them; those that only dead processes
// held are closed as at an open (ReclaimAbandonedChannels).
void RepairAfterHolderDied() TAVMUX_REQUIRES(StateLock) {
  SharedState& state = State();
  for (int port = 0; port < kPortCount; ++port) {
    PortLink& link = state.portLinks[port];
    uint16_t& owed = Process().segment->payloadOwed[port];
    const bool packetOpen = owed != 0;
    if (packetOpen && link.port != 0) {
      static constexpr uint8_t kFiller[1024] = {};
      while (owed != 0 &&
             WritePacket(port, kFiller, std::min<uint16_t>(owed, sizeof(kFiller))) == 1) {
      }
    }
    // A requester that waits for its credit reply without the lock and still lives keeps
    // its exchange; one that died with it left the reply to nobody.
    const bool requesterWaiting = RequesterWaiting(port);
    if (!requesterWaiting) Process().segment->exchanges[port].active = 0;
    if ((link.awaitedReply != kNoReplyAwaited && !requesterWaiting) || link.resetting != 0 || packetOpen) {
      link.resetting = 0;
      CountFailure(port, kFailureHolderDied, 0);
      LinkReset(port, true);
    }
  }
  for (int port = 0; port < kPortCount; ++port) {
    PortLink& link = state.portLinks[port];
    for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
      const int32_t index = link.channelMap[slot];
      if (index < 0) continue;
      const ChannelId id = MakeChannelId(port, kFirstHostSocket + slot);
      const bool stream = IsStreamSlot(slot);
      if (stream ? index >= kStreamChannelCount : index >= kPacketChannelCount) {
        link.channelMap[slot] = -1;  // names no record at all
        continue;
      }
      const bool open = stream ? state.streamChannels[index].open != 0
                               : state.packetChannels[index].open != 0;
      if (open) continue;
      // Filled in (the id matches): closed with its buffers; else only released.
      if (CloseOneChannel(id, 1) != 1) ReleaseChannel(id);
      link.channelMap[slot] = -1;
      if (stream) {
        state.streamChannels[index].inUse = 0;
      } else {
        state.packetChannels[index].inUse = 0;
      }
    }
  }
  for (int i = 0; i < kStreamChannelCount; ++i) {
    if (state.streamChannels[i].inUse != 0 && !MappedAnywhere(state, true, i)) {
      state.streamChannels[i].inUse = 0;
    }
  }
  for (int i = 0; i < kPacketChannelCount; ++i) {
    if (state.packetChannels[i].inUse != 0 && !MappedAnywhere(state, false, i)) {
      state.packetChannels[i].inUse = 0;
    }
  }
  uint16_t total = 0;
  for (PortLink& link : state.portLinks) {
    uint8_t count = 0;
    for (const int32_t index : link.channelMap) {
      if (index >= 0) ++count;
    }
    link.channelCount = count;
    total = static_cast<uint16_t>(total + count);
  }
  state.openChannelCount = total;
  state.replenishBusy = 0;
  // The holder that died may have been the last holder of channels of its own.
  ReclaimAbandonedChannels();
}

}  // namespace

void RepairAfterLock(bool holderDied) {
  if (holderDied) RepairAfterHolderDied();
  // A requester that died awaiting its credit reply without the lock left the exchange to
  // nobody: its link is reset before anything else goes on, as for a holder that died.
  for (int port = 0; port < kPortCount; ++port) ForgetDeadRequester(port);
}

}  // namespace tavmux
