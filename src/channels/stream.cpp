// Stream channels: reads out of the receive ring, writes cut into packets of one credit unit
// each, and arriving payload read from the port straight into the ring.
//
// The ring lives in a shared buffer; the record holds its id and the offsets of the read and
// write positions, and every process turns the id into its own view. A record whose offsets
// do not describe its ring (or whose buffer has been retired by a close in progress) is
// treated as a channel without ring, so nothing here reads or writes outside the buffer.
#include <algorithm>
#include <climits>
#include <cstring>

#include <tavmux/mlc.h>

#include "channels/buffers.h"
#include "channels/credit.h"
#include "channels/notice.h"
#include "channels/transfer.h"
#include "channels/wait.h"
#include "module/counters.h"
#include "platform/window.h"

namespace tavmux {

namespace {

StreamChannel& StreamOf(uint32_t channelId) TAVMUX_REQUIRES(StateLock) {
  return State().streamChannels[State().portLinks[ChannelPort(channelId)].channelMap[ChannelSlot(channelId)]];
}

const SocketEntry& EntryOf(const StreamChannel& channel) TAVMUX_REQUIRES(StateLock) {
  return State().portLinks[ChannelPort(channel.channelId)].sockets[channel.socketEntry];
}

// This process's view of the ring, or null when the channel has none that is whole.
unsigned char* RingOf(const StreamChannel& channel) TAVMUX_REQUIRES(StateLock) {
  if ((channel.flags & 1) == 0 || channel.bufSize == 0) return nullptr;
  if (channel.bufEnd != channel.bufSize || channel.writePtr >= channel.bufSize ||
      channel.readPtr > channel.bufSize || channel.bytesAvailable > channel.bufSize) {
    return nullptr;
  }
  return static_cast<unsigned char*>(ResolveBuffer(channel.bufBase, channel.bufSize));
}

// Asks the host to poll now.
void PromptHost() { PostToHostWindow(platform::kMsgTimer, 0, 0); }

// Copies up to `length` unread bytes out of the ring; the count copied.
uint16_t CopyOut(StreamChannel& channel, unsigned char* ring, unsigned char* to, uint16_t length)
    TAVMUX_REQUIRES(StateLock) {
  uint16_t count = 0;
  uint16_t left = length;
  while (left != 0 && channel.bytesAvailable != 0) {
    const uint16_t n = std::min(channel.bytesAvailable, left);
    const uint32_t t = channel.bufEnd - channel.readPtr;
    if (t >= n) {
      std::memcpy(to, ring + channel.readPtr, n);
      channel.readPtr += n;
    } else {
      std::memcpy(to, ring + channel.readPtr, t);
      std::memcpy(to + t, ring, n - t);
      channel.readPtr = n - t;
    }
    channel.bytesAvailable = static_cast<uint16_t>(channel.bytesAvailable - n);
    channel.bytesConsumed = static_cast<uint16_t>(channel.bytesConsumed + n);
    left = static_cast<uint16_t>(left - n);
    count = static_cast<uint16_t>(count + n);
    to += n;
  }
  return count;
}

// The bytes that may go out now without waiting. Kept positive: the product of two 16-bit
// counts does not always fit a signed 32-bit result.
int32_t SendableNow(const StreamChannel& channel, const SocketEntry& entry) {
  const uint64_t bytes = static_cast<uint64_t>(entry.maxSendPayload) * channel.sendCredit;
  return static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX));
}

}  // namespace

int32_t StreamRead(uint32_t channelId, void* buffer, int32_t length, uint32_t wait,
                   uint32_t timeout) {
  StreamChannel* channel = &StreamOf(channelId);
  if ((channel->flags & 1) == 0) return -11;
  channel->readerWaiting = 1;
  if (buffer == nullptr) {
    if (channel->bytesAvailable == 0) PromptHost();
    return channel->bytesAvailable;
  }
  const auto wanted = static_cast<uint16_t>(length);
  uint16_t count = 0;
  if (wait != 0 && channel->bytesAvailable < wanted) {
    const WaitOutcome outcome = ChannelWait(channelId, buffer, wanted, MLC_EVENT_DATA, timeout);
    if (outcome.result < 0) return outcome.result;
    if (outcome.count != 0) return -16;  // bytes it had copied are the caller's all the same
    // The lock was given up meanwhile: the channel may have gone.
    if (IsValidChannelId(channelId) == 0) return wanted;
    channel = &StreamOf(channelId);
    count = wanted;
  } else {
    unsigned char* ring = RingOf(*channel);
    if (ring == nullptr) return -11;
    count = CopyOut(*channel, ring, static_cast<unsigned char*>(buffer), wanted);
  }
  if (channel->bytesAvailable == 0) PromptHost();
  return count;
}

int32_t StreamWrite(uint32_t channelId, const void* buffer, int32_t length, uint32_t wait,
                    uint32_t timeout) {
  StreamChannel* channel = &StreamOf(channelId);
  if (channel->sendCredit == 0) {
    if (PaceCreditRequest(*channel) < 0) return -6;
    if (IsValidChannelId(channelId) == 0) return -6;  // the request ended in a reset
  }
  const SocketEntry* entry = &EntryOf(*channel);
  if (buffer == nullptr) return SendableNow(*channel, *entry);

  const auto wanted = static_cast<uint16_t>(length);
  uint16_t count = 0;
  if (wait != 0 && SendableNow(*channel, *entry) < wanted) {
    const WaitOutcome outcome =
        ChannelWait(channelId, const_cast<void*>(buffer), wanted, MLC_EVENT_CREDIT, timeout);
    if (outcome.result < 0) return outcome.result;
    if (outcome.count != 0) return outcome.timedOut ? -16 : -6;
    if (IsValidChannelId(channelId) == 0) return wanted;
    channel = &StreamOf(channelId);
    count = wanted;
  } else {
    const auto* from = static_cast<const unsigned char*>(buffer);
    uint16_t left = wanted;
    while (left != 0 && channel->sendCredit != 0 && entry->maxSendPayload != 0) {
      const uint16_t n = std::min(entry->maxSendPayload, left);
      if (WriteDataHeader(channel->channelId, channel->peerSocket,
                          static_cast<uint16_t>(n + wire::kHeaderSize), 0, 0) != 1 ||
          WritePacket(ChannelPort(channelId), from, n) != 1) {
        CountFailure(ChannelPort(channelId), kFailureWrite, 0);
        return -17;
      }
      CountDataOut(ChannelCounters(*channel), n);
      --channel->sendCredit;
      count = static_cast<uint16_t>(count + n);
      left = static_cast<uint16_t>(left - n);
      from += n;
    }
  }
  if (channel->sendCredit == 0 && PaceCreditRequest(*channel) < 0) return -6;
  return count;
}

ReceiveOutcome StreamArrival(int port, StreamChannel& channel, uint16_t payloadLength,
                             uint8_t credit) {
  const uint16_t n = payloadLength;
  const SocketEntry& entry = EntryOf(channel);
  if (n > entry.maxRecvPayload) {
    SendError(port, wire::kErrorTooLong);
    return Failed;
  }
  unsigned char* ring = RingOf(channel);
  if (ring == nullptr || channel.bufSize - channel.bytesAvailable < n) {
    SendError(port, wire::kErrorNoRoom);
    return Failed;
  }
  (void)StreamCreditArrival(channel, credit);

  // Straight from the port into the ring, in two pieces when the payload wraps. The write
  // position moves only once every byte has come, so a short read changes nothing.
  const int32_t handle = State().portLinks[port].port;
  const uint32_t timeout = Process().packetTimeout;
  const uint32_t t = channel.bufEnd - channel.writePtr;
  const uint16_t first = t > n ? n : static_cast<uint16_t>(t);
  const auto second = static_cast<uint16_t>(n - first);
  uint16_t gotFirst = 0;
  uint16_t gotSecond = 0;
  (void)ReadExact(handle, ring + channel.writePtr, first, &gotFirst, timeout);
  if (gotFirst == first && second != 0) {
    (void)ReadExact(handle, ring, second, &gotSecond, timeout);
  }
  if (gotFirst != first || gotSecond != second) {
    SendError(port, wire::kErrorIncomplete);
    return Failed;
  }
  channel.writePtr = t > n ? channel.writePtr + n : second;
  CountDataIn(ChannelCounters(channel), n);

  channel.bytesConsumed = static_cast<uint16_t>(channel.bytesConsumed + entry.maxRecvPayload - n);
  channel.bytesAvailable = static_cast<uint16_t>(channel.bytesAvailable + n);
  if (channel.bytesAvailable != 0 && channel.readerWaiting == 1) {
    channel.readerWaiting = 0;
    PostChannelNotice(RouteOf(channel), MLC_EVENT_DATA, channel.bytesAvailable);
  }
  return Handled;
}

}  // namespace tavmux
