// Channel close: one channel with or without the CloseChannel exchange, every channel of a
// port, and the two locked entries around them.
#include "channels/buffers.h"
#include "channels/channels.h"
#include "mlc/mlc.h"
#include "mlc/wire.h"

namespace tavmux {

namespace {

constexpr uint8_t kCloseChannelReply = wire::kCloseChannel | wire::kReplyBit;

// Writes CloseChannel and waits for its reply, without the lock while the wire has nothing.
// Returns 1 when the close may go on (accepted reply, or a write that failed: the channel is
// then closed locally), -13 otherwise; after -13 the record may be another channel's (a reset
// came in between), so the caller leaves it alone.
int ExchangeCloseChannel(int port, uint8_t hostSocket, uint8_t peerSocket, uint32_t* open)
    TAVMUX_REQUIRES(StateLock) {
  const uint8_t request[wire::kCloseChannelLength] = {
      0x00, 0x00, 0x00, wire::kCloseChannelLength, 0x00, 0x00, wire::kCloseChannel,
      hostSocket, peerSocket};
  // Awaited from before the write on, as every exchange: a holder that dies between the two
  // leaves no request out that the state does not show.
  ExpectReply(port, wire::kCloseChannel);
  if (WritePacket(port, request, wire::kCloseChannelLength) == 1) {
    if (AwaitReplyUnlocked(port, hostSocket, kCloseChannelReply) != 0) return -13;
  } else {
    State().portLinks[port].awaitedReply = kNoReplyAwaited;
    *open = 0;
  }
  // A reply that was accepted cleared the flag; anything else leaves the channel open.
  return *open != 0 ? -13 : 1;
}

// The callback window goes with its channel. When a link reset closes the channel, the
// reset notice it posted to the window just before is the owner's only word that the
// channel is gone: the window then goes only after what is queued for it was handled.
void CloseCallbackWindow(WindowHandle* window, const PortLink& link) {
  if (*window == 0) return;
  if (link.resetting != 0) {
    platform::DestroyWindowAfterQueued(*window);
  } else {
    platform::DestroyWindow(*window);
  }
  *window = 0;
}

}  // namespace

int CloseOneChannel(uint32_t channelId, uint32_t skipExchange) {
  if (IsValidChannelId(channelId) == 0) return -10;
  const int port = ChannelPort(channelId);
  const int slot = ChannelSlot(channelId);
  const auto hostSocket = static_cast<uint8_t>(ChannelHostSocket(channelId));
  SharedState& state = State();
  const int index = state.portLinks[port].channelMap[slot];
  ProcessBuffers& buffers = Process().buffers;

  if (IsStreamSlot(slot)) {
    StreamChannel& channel = state.streamChannels[index];
    channel.bytesConsumed = 0;
    if (skipExchange != 0) {
      channel.open = 0;
    } else if (ExchangeCloseChannel(port, hostSocket, channel.peerSocket, &channel.open) != 1) {
      return -13;
    }
    RetireChannelBuffers(channelId);
    if ((channel.flags & 1) != 0) CloseBufferHandle(&buffers.ringHandle[index]);
    CloseCallbackWindow(&channel.callbackWindow, state.portLinks[port]);
  } else {
    PacketChannel& channel = state.packetChannels[index];
    if (skipExchange != 0) {
      channel.open = 0;
    } else if (ExchangeCloseChannel(port, hostSocket, channel.peerSocket, &channel.open) != 1) {
      return -13;
    }
    RetireChannelBuffers(channelId);
    PacketBufferSet& set = buffers.packetSets[index];
    for (int i = 0; i < channel.bufferCount && i < 2; ++i) {
      if (channel.recvBuf[i] != 0) CloseBufferHandle(&set.recvHandle[i]);
    }
    CloseBufferHandle(&set.stagingHandle);
    CloseCallbackWindow(&channel.callbackWindow, state.portLinks[port]);
  }
  ReleaseChannel(channelId);
  return 1;
}

int ChannelClose(uint32_t channelId) {
  LockState();
  // Another process's exchange on the port is waited for without the lock, before the
  // channel is looked up.
  if (ChannelPort(channelId) < kPortCount) SettleExchange(ChannelPort(channelId), true);
  const int result = CloseOneChannel(channelId, 0);
  if (State().openChannelCount == 0) CloseHostWindow();
  UnlockState();
  return result;
}

int ClosePortChannels(int port) {
  PortLink& link = State().portLinks[port];
  if (link.initialized == 0) return 1;
  for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
    if (link.channelMap[slot] == -1) continue;
    CloseOneChannel(MakeChannelId(port, kFirstHostSocket + slot), 1);
  }
  return 1;
}

int ChannelCloseAll(int port) {
  LockState();
  // A channel whose open or close another process awaits is closed only once that exchange
  // has ended: its requester then finds its own result, not a channel gone under it.
  SettleExchange(port, true);
  ClosePortChannels(port);
  UnlockState();
  return 1;
}

}  // namespace tavmux
