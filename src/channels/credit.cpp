#include "channels/credit.h"

#include <cstdint>

#include <tavmux/mlc.h>

#include "channels/notice.h"
#include "mlc/mlc.h"
#include "module/counters.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace tavmux {

int StreamCreditArrival(StreamChannel& channel, uint16_t credit) {
  const uint32_t before = channel.sendCredit;
  if (before + credit > 0xFFFF) {
    SendError(ChannelPort(channel.channelId), wire::kErrorCreditOverflow);
    return 3;
  }
  channel.sendCredit = static_cast<uint16_t>(before + credit);
  if (credit == 0 || before != 0) return 0;

  // Credit went from 0 to non-zero: wake the writer. A chosen window that is gone passes the
  // notice on to the callback window, so an owner with both never misses its credit.
  PostChannelNotice(RouteOf(channel), MLC_EVENT_CREDIT, 0, /*fallThroughWhenGone=*/true);
  channel.creditRequests = 0;
  channel.creditWaitStarted = 0;
  return 0;
}

namespace {

// A Trelmark peripheral is asked for credit only after a writer has gone this long
// without any; fixed, whatever packetTimeout holds.
constexpr uint32_t kTrelmarkCreditWaitMs = 5000;
constexpr uint16_t kCreditWanted = 0xFFFF;

// The 11-byte Credit or CreditRequest command of the channel's host socket.
void WriteCreditCommand(uint8_t* packet, uint8_t command, uint32_t channelId, uint8_t peerSocket,
                        uint16_t credit) {
  packet[0] = 0;
  packet[1] = 0;
  wire::WriteBig16(&packet[wire::kLengthOffset], wire::kCreditLength);
  packet[wire::kCreditOffset] = 0;
  packet[wire::kControlOffset] = 0;
  packet[6] = command;
  packet[7] = static_cast<uint8_t>(ChannelHostSocket(channelId));
  packet[8] = peerSocket;
  wire::WriteBig16(&packet[9], credit);
}

// Sends the command and awaits its reply: 1 when the reply was accepted, else 0. Refuses,
// sending nothing, a ChannelId that names no live channel: its reply could reach no one.
int ExchangeCreditCommand(uint8_t command, uint32_t channelId, uint8_t peerSocket, uint16_t credit)
    TAVMUX_REQUIRES(StateLock) {
  if (IsValidChannelId(channelId) == 0) return 0;
  const int port = ChannelPort(channelId);
  uint8_t packet[wire::kCreditLength];
  WriteCreditCommand(packet, command, channelId, peerSocket, credit);
  if (WritePacket(port, packet, wire::kCreditLength) == 0) return 0;
  State().portLinks[port].awaitedReply = command;
  const auto hostSocket = static_cast<uint8_t>(ChannelHostSocket(channelId));
  return AwaitReply(port, hostSocket, command | wire::kReplyBit) == 0 ? 1 : 0;
}

// The receive payload unit of a stream channel's socket; 0 when the record names none.
uint16_t RecvUnit(const StreamChannel& channel) TAVMUX_REQUIRES(StateLock) {
  const int port = ChannelPort(channel.channelId);
  if (port >= kPortCount || channel.socketEntry < 0 || channel.socketEntry >= kSocketEntriesPerPort) {
    return 0;
  }
  return State().portLinks[port].sockets[channel.socketEntry].maxRecvPayload;
}

// Whole units of consumed ring space back to the peripheral as credit.
int GiveBackConsumed(StreamChannel& channel) TAVMUX_REQUIRES(StateLock) {
  const uint16_t unit = RecvUnit(channel);
  // A socket without a receive payload has no units to give back (and must not divide).
  if (unit == 0 || channel.bytesConsumed < unit) return 0;
  const auto units = static_cast<uint16_t>(channel.bytesConsumed / unit);
  const uint32_t ref = RefOf(channel);
  if (GrantCredit(ref, channel.peerSocket, units) == 0) return 3;
  // The reply wait may have stored more packets (bytesConsumed grew). A channel that is no
  // longer the one the credit was given for has nothing to take it from.
  if (channel.inUse == 0 || RefOf(channel) != ref) return 0;
  ChannelCounters(channel).creditGranted += units;
  const uint32_t granted = static_cast<uint32_t>(units) * unit;
  channel.bytesConsumed =
      channel.bytesConsumed >= granted ? static_cast<uint16_t>(channel.bytesConsumed - granted) : 0;
  return channel.bytesConsumed >= unit ? 1 : 0;
}

}  // namespace

int ReplenishCredit(StreamChannel& channel) {
  SharedState& state = State();
  if (state.replenishBusy != 0) return 0;
  state.replenishBusy = 1;
  const int result = GiveBackConsumed(channel);
  state.replenishBusy = 0;
  return result;
}

int GrantCredit(uint32_t channelId, uint8_t peerSocket, uint16_t credit) {
  return ExchangeCreditCommand(wire::kCredit, channelId, peerSocket, credit);
}

int RequestCredit(uint32_t channelId, uint8_t peerSocket, uint16_t credit) {
  const int port = ChannelPort(channelId);
  if (port >= kPortCount) return 0;
  // Another command's reply is still awaited (its wait may have timed out): a second
  // command now would leave the two replies indistinguishable.
  if (State().portLinks[port].awaitedReply != kNoReplyAwaited) return 0;
  return ExchangeCreditCommand(wire::kCreditRequest, channelId, peerSocket, credit);
}

namespace {

// On a Trelmark link a writer without credit asks only after more than
// kTrelmarkCreditWaitMs without any, and after each request waits that long again: at most
// one CreditRequest per spell of that length.
int PaceTrelmark(StreamChannel& channel) TAVMUX_REQUIRES(StateLock) {
  const uint32_t now = platform::TickCount();
  if (channel.creditWaitStarted == 0) {
    channel.creditWaitStarted = 1;
    channel.creditWaitSince = now;
  }
  if (channel.creditRequests != 0) {
    channel.creditWaitStarted = 0;
    channel.creditRequests = 0;
    return 0;
  }
  if (now - channel.creditWaitSince > kTrelmarkCreditWaitMs) {
    channel.creditWaitStarted = 0;
    if (RequestCredit(RefOf(channel), channel.peerSocket, kCreditWanted) == 0) return MLC_ERR_LINK;
    channel.creditRequests = 1;
  }
  return 0;
}

// Any other peripheral is asked at once; a request that brought nothing is not repeated
// until credit arrives by other means, which clears creditRequests.
int PaceOrdinary(StreamChannel& channel) TAVMUX_REQUIRES(StateLock) {
  if (channel.creditRequests == 0 &&
      RequestCredit(RefOf(channel), channel.peerSocket, kCreditWanted) == 0) {
    return MLC_ERR_LINK;
  }
  if (channel.sendCredit != 0) {
    channel.creditRequests = 0;
  } else if (channel.creditRequests < INT32_MAX) {
    ++channel.creditRequests;
  }
  return 0;
}

}  // namespace

int PaceCreditRequest(StreamChannel& channel) {
  const int port = ChannelPort(channel.channelId);
  if (port >= kPortCount) return MLC_ERR_LINK;
  if (State().portLinks[port].trelmarkPeripheral != 0) return PaceTrelmark(channel);
  return PaceOrdinary(channel);
}

}  // namespace tavmux
