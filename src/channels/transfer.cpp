// The locked read and write entries: length and id tests, then the stream or packet worker
// chosen by host socket.
#include "channels/transfer.h"

namespace tavmux {

namespace {

// Lengths are refused when negative before the channel is; a packet worker takes the 16-bit
// count of what passed. `ref` is the channel's full reference (0: none), so that once a wait
// has given up the lock the worker finds this channel again or none, never a later one on
// the same ChannelId.
template <typename Stream, typename Packet, typename Buffer>
int32_t Dispatch(uint32_t ref, Buffer buffer, int32_t length, uint32_t wait, uint32_t timeout,
                 Stream stream, Packet packet) TAVMUX_REQUIRES(StateLock) {
  if (length < 0) return -9;
  if (ref == 0) return -10;
  if (IsStreamSlot(ChannelSlot(ref))) return stream(ref, buffer, length, wait, timeout);
  return packet(ref, buffer, static_cast<uint16_t>(length), wait, timeout);
}

}  // namespace

int32_t ChannelRead(uint32_t channelId, void* buffer, int32_t length, uint32_t wait,
                    uint32_t timeout) {
  LockState();
  const int32_t result =
      Dispatch(LiveChannelRef(channelId), buffer, length, wait, timeout, StreamRead, PacketRead);
  UnlockState();
  return result;
}

int32_t ChannelWrite(uint32_t channelId, const void* buffer, int32_t length, uint32_t wait,
                     uint32_t timeout) {
  LockState();
  // A channel whose open or close another caller awaits is not open on the wire: data for
  // it would only be refused by the peripheral.
  const uint32_t ref = LiveChannelRef(channelId);
  const int32_t result =
      ref != 0 && ChannelExchangeOut(ref)
          ? -10
          : Dispatch(ref, buffer, length, wait, timeout, StreamWrite, PacketWrite);
  UnlockState();
  return result;
}

}  // namespace tavmux
