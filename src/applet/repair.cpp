// The repair the state lock runs once taken: it sees the links and the channels, so it
// stands at the top of the module.
#include "applet/attach.h"
#include "channels/channels.h"
#include "mlc/mlc.h"
#include "module/counters.h"

namespace tavmux {

namespace {

// The slot whose open or close a requester awaits without the lock (-1: none): its record is
// left to that requester while it lives, and to ForgetDeadRequester after.
int SlotOfExchangeInFlight(int port) TAVMUX_REQUIRES(StateLock) {
  const ExchangeInFlight& flight = Process().segment->exchanges[port];
  if (flight.active == 0) return -1;
  if (flight.command != wire::kOpenChannel && flight.command != wire::kCloseChannel) return -1;
  if (flight.waitSocket < kFirstHostSocket || flight.waitSocket > kLastHostSocket) return -1;
  return flight.waitSocket - kFirstHostSocket;
}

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
// - the orderly end of a link, from the Exit on until the link is marked down
//   (linkEnding): finished without a second Exit, so that the link is down and closed and
//   the next open brings it up on its first try (FinishCutLinkEnd says what for each step);
// - the bring-up of a link: opening the port and setting `port` leaves a prepared link,
//   which the next bring-up takes as it is and prepares again (the idle mode, the zero
//   byte and the drain are harmless twice, and the drain swallows an Init reply that was
//   still coming); from the Init on, awaitedReply marks it as an exchange (below);
// - an exchange with the peripheral (ConfigSocket, OpenChannel, CloseChannel, Credit, Init,
//   Exit): awaitedReply is set from before the request is written until the reply is taken,
//   so a port with awaitedReply other than 255 is mid-exchange; its reply, if it still comes,
//   would meet nobody. A request that never went out (no packet written since it was
//   marked) is simply forgotten. Otherwise the reply is taken for the holder while its
//   time lasts (the half-open channel it opened is then closed as any other of the dead,
//   below); where it does not come, or for Init and Exit, the link is reset (channels
//   closed, owners told, port closed), so the next open brings it up afresh;
// - an exchange awaited without the lock (ExchangeInFlight: ConfigSocket, OpenChannel,
//   CloseChannel, Credit, CreditRequest), from the mark that it is active until its
//   requester has seen the outcome: it is left to its requester while that lives, and its
//   channel's record with it. A requester that died there (between two of its reads, or
//   holding the lock for one) left either the reply still to come or the reply taken,
//   by itself or by another reader, and not yet acted on. ForgetDeadRequester takes a reply
//   still to come for it while its time lasts (the link is reset only where it does not
//   come), then finishes what the requester would have: a configured socket stays free
//   (its entry is only marked in use by the requester); a channel left mapped but not open
//   (an open refused, a close accepted) is closed without the exchange, its buffers
//   retired; a channel whose open was accepted is open with only the dead for holders, and
//   the next open closes it with its exchange (ReclaimAbandonedChannels). The opening slot
//   it marked is cleared, so that a later reset tells that slot's next owner;
// - a link reset: `resetting` is set throughout; it is cleared and the reset done again;
// - a port write under way (writeInFlight) or a data packet between its header and the end
//   of its payload (payloadOwed): the port session outlives the holder, and the peripheral
//   would take whatever comes next as the rest of that payload. Where the wire allows, the
//   packet is completed and the link kept: a whole packet in one call went out whole or not
//   at all, and a payload short by a known count is filled up with exactly that many zero
//   bytes. Only a header or payload call cut short leaves the border unknown, and the link
//   is reset (CompleteCutPacket);
// - a channel open between allocation and the accepted OpenChannel reply: the record is
//   mapped and in use but not `open` (no other path leaves a mapped record closed once the
//   lock is let go). It is closed without the exchange, its buffers retired;
// - the allocation itself: a record taken but not yet mapped is freed, and the channel
//   counts are counted again from the maps;
// - a credit replenish, marked by replenishBusy: cleared.
// Fully open channels stay while a live process holds them; those that only dead processes
// held are closed as at an open (ReclaimAbandonedChannels). A reset made here is counted as
// the holder's death, not as a failure of the peripheral: no port goes offline for it.
void RepairAfterHolderDied() TAVMUX_REQUIRES(StateLock) {
  SharedState& state = State();
  for (int port = 0; port < kPortCount; ++port) {
    PortLink& link = state.portLinks[port];
    // An orderly end cut short is finished (the link then is down and closed).
    if (FinishCutLinkEnd(port)) continue;
    // A request marked awaited that never went out is no exchange at all.
    if (RequestNeverSent(port)) link.awaitedReply = kNoReplyAwaited;
    const bool packetCut = !CompleteCutPacket(port);
    // A requester that waits for its credit reply without the lock and still lives keeps
    // its exchange; one that died with it is dealt with by ForgetDeadRequester.
    const bool requesterWaiting = RequesterWaiting(port);
    const bool requesterExchange = Process().segment->exchanges[port].active != 0;
    // The reply a dead holder awaited under the lock is taken for it while its time lasts.
    const bool replyLeft = link.awaitedReply != kNoReplyAwaited && !requesterWaiting &&
                           !requesterExchange &&
                           (packetCut || link.resetting != 0 || !TakeDeadHolderReply(port));
    // An open's mark that no live requester stands behind tells no reset anything now.
    if (!requesterWaiting && !requesterExchange) Process().segment->openingSlot[port] = 0;
    if (replyLeft || link.resetting != 0 || packetCut) {
      Process().segment->exchanges[port].active = 0;
      link.resetting = 0;
      CountFailure(port, kFailureHolderDied, 0);
      LinkReset(port, true);
    }
  }
  for (int port = 0; port < kPortCount; ++port) {
    PortLink& link = state.portLinks[port];
    const int slotInFlight = SlotOfExchangeInFlight(port);
    for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
      const int32_t index = link.channelMap[slot];
      if (index < 0 || slot == slotInFlight) continue;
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
  // The repair's exchanges keep the lock: nothing may change under it while it runs.
  const RepliesUnderLock underLock;
  if (holderDied) RepairAfterHolderDied();
  // A requester that died awaiting its reply without the lock left the exchange to nobody:
  // its reply is taken for it, or its link reset, before anything else goes on.
  for (int port = 0; port < kPortCount; ++port) ForgetDeadRequester(port);
}

}  // namespace tavmux
