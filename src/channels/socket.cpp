// Peripheral socket configuration and the allocation of host sockets and channel records.
#include "channels/channels.h"
#include "mlc/mlc.h"
#include "mlc/wire.h"

#include <tavmux/mlc.h>

namespace tavmux {

namespace {

constexpr uint8_t kConfigSocketReply = wire::kConfigSocket | wire::kReplyBit;

// Takes the first record of the table, in index order, that is not in use; -1 when none is.
template <typename Record, std::size_t N>
int TakeFirstFree(Record (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].inUse == 0) {
      table[i].inUse = 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

int ConfigureSocket(int port, uint8_t peerSocket, uint8_t statusLevel) {
  PortLink& link = State().portLinks[port];
  // One entry per peripheral socket for the link's life: a configured socket is reused as
  // it is, with the level of its own reply.
  for (int i = 0; i < kSocketEntriesPerPort; ++i) {
    if (link.sockets[i].inUse != 0 && link.sockets[i].socketId == peerSocket) return i;
  }
  int entry = -1;
  for (int i = 0; i < kSocketEntriesPerPort; ++i) {
    if (link.sockets[i].inUse == 0) {
      entry = i;
      break;
    }
  }
  if (entry < 0) return -20;

  uint8_t request[wire::kConfigSocketLength] = {
      0x00, 0x00, 0x00, wire::kConfigSocketLength, 0x00, 0x00, wire::kConfigSocket, peerSocket,
      0, 0, 0, 0, statusLevel};
  wire::WriteBig16(&request[8], wire::kProposedHostToPeripheral);
  wire::WriteBig16(&request[10], wire::kProposedPeripheralToHost);
  // Marked as awaited before the write: a holder that dies between the two must not leave
  // a request out that the state does not show (the repair after it resets such a link).
  ExpectReply(port, wire::kConfigSocket);
  link.pendingSocketEntry = entry;
  if (WritePacket(port, request, wire::kConfigSocketLength) != 1) {
    link.awaitedReply = kNoReplyAwaited;
    return -5;
  }
  // The lock goes while the wire has nothing; the entry is the pending one meanwhile, and no
  // other exchange (nor configuration) can start before this one ends.
  if (AwaitReplyUnlocked(port, 0, kConfigSocketReply) != 0) return -5;
  // A packet size below 7 in either direction counts as a refusal, and the entry stays free.
  // Size 6 leaves no payload: a socket no channel can receive on (whose credit arithmetic
  // would divide by that payload), or one no write can ever send on, so a write waiting for
  // room would wait for ever. Sizes 0 to 5 come out of "size - 6" as payload limits of 65530
  // to 65535 that the length field cannot carry: a header whose length field is 0 to 5 would
  // pass as that long a payload, and a write that long would go out behind a wrapped length.
  const auto usable = [](uint16_t payload) {
    return payload != 0 && payload <= wire::kMaxDataPayload;
  };
  if (!usable(link.sockets[entry].maxRecvPayload) || !usable(link.sockets[entry].maxSendPayload)) {
    return -5;
  }
  link.sockets[entry].inUse = 1;
  link.sockets[entry].socketId = peerSocket;
  return entry;
}

int AllocateChannel(PortLink& link, uint8_t kind) {
  SharedState& state = State();
  const bool stream = kind == 1;
  const int firstSlot = stream ? 0 : kStreamSlots;
  int slot = -1;
  for (int s = firstSlot; s < firstSlot + kStreamSlots; ++s) {
    if (link.channelMap[s] == -1) {
      slot = s;
      break;
    }
  }
  if (slot < 0) return -4;

  const int record =
      stream ? TakeFirstFree(state.streamChannels) : TakeFirstFree(state.packetChannels);
  if (record < 0) return stream ? -21 : -22;

  link.channelMap[slot] = record;
  link.channelCount = static_cast<uint8_t>(link.channelCount + 1);
  state.openChannelCount = static_cast<uint16_t>(state.openChannelCount + 1);
  if (state.openChannelCount == 1) {
    PostToHostWindow(WM_MLC_POLL, kPollStart, static_cast<intptr_t>(Process().minPollInterval));
  }
  return slot;
}

}  // namespace tavmux
