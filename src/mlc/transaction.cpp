// The receiving half of the link: one packet off the port per step, the transaction
// channel (the peripheral's commands and the replies to ours), data packets to their
// channel, and the wait for a reply.
#include <algorithm>
#include <atomic>

#include "imports/port_io.h"
#include "mlc/channel_hooks.h"
#include "mlc/data_paths.h"
#include "mlc/mlc.h"
#include "module/counters.h"
#include "platform/platform.h"

namespace tavmux {

namespace {

// How often a caller waiting for another requester's reply without the lock looks again.
constexpr uint32_t kSettleLookMs = 10;

DataPaths dataPaths = {};

// Set while the lock's own repair runs: its exchanges keep the lock throughout, as the
// repair does not expect the state to change under it.
int repliesUnderLock = 0;

// Total lengths the replies must have (0: not examined).
uint16_t RequiredReplyLength(uint8_t reply) {
  switch (reply) {
    case 0x80: return 9;
    case 0x81: return 10;
    case 0x82: return 8;
    case 0x83: return 8;
    case 0x84: return 10;
    case 0x87: return 13;
    default: return 0;
  }
}

// The channel a non-zero wait socket names, or null when its slot holds none.
struct WaitChannel {
  StreamChannel* stream;
  PacketChannel* packet;
};

WaitChannel ChannelOfWaitSocket(PortLink& link, uint8_t waitSocket)
    TAVMUX_REQUIRES(StateLock) {
  WaitChannel channel = {nullptr, nullptr};
  if (waitSocket < kFirstHostSocket || waitSocket > kLastHostSocket) return channel;
  const int slot = waitSocket - kFirstHostSocket;
  const int32_t index = link.channelMap[slot];
  if (IsStreamSlot(slot)) {
    if (index >= 0 && index < kStreamChannelCount) channel.stream = &State().streamChannels[index];
  } else {
    if (index >= 0 && index < kPacketChannelCount) channel.packet = &State().packetChannels[index];
  }
  return channel;
}

// The reply to one of the peripheral's commands. Failed when it cannot be written.
ReceiveOutcome Answer(int port, const uint8_t* payload, uint16_t n)
    TAVMUX_REQUIRES(StateLock) {
  uint8_t packet[wire::kHeaderSize + 4] = {};
  const uint16_t total = static_cast<uint16_t>(wire::kHeaderSize + n);
  wire::WriteBig16(&packet[wire::kLengthOffset], total);
  std::copy(payload, payload + n, packet + wire::kHeaderSize);
  return WritePacket(port, packet, total) != 0 ? Handled : Failed;
}

// Books the outcome of an awaited reply for a requester waiting without the lock. The
// exchange stays active until the requester has seen it.
ReceiveOutcome SettleFlight(ExchangeInFlight& flight, ReceiveOutcome outcome) {
  if (flight.active != 0 && flight.done == 0) {
    flight.done = 1;
    flight.result = outcome == Handled ? 0 : 1;
  }
  return outcome;
}

// A reply to one of our commands, code r = payload[0].
ReceiveOutcome HandleReply(int port, const uint8_t* payload, uint16_t n, uint8_t waitSocket)
    TAVMUX_REQUIRES(StateLock) {
  PortLink& link = State().portLinks[port];
  const uint8_t reply = payload[0];
  if (reply > wire::kLastReplyCode) {
    SendError(port, wire::kErrorUnexpectedReply);
    return Failed;
  }
  if (link.awaitedReply != reply - wire::kReplyBit) {
    SendError(port, wire::kErrorUnexpectedReply);
    return Failed;
  }
  link.awaitedReply = kNoReplyAwaited;
  // The reply of a requester that waits without the lock is its, whoever reads it.
  ExchangeInFlight& flight = Process().segment->exchanges[port];
  if (flight.active != 0 && flight.done == 0) waitSocket = flight.waitSocket;
  if (reply != 0x88 && n + wire::kHeaderSize != RequiredReplyLength(reply)) {
    SendError(port, wire::kErrorBadLength);
    return Failed;
  }
  if (reply != 0x80 && reply != 0x88 && link.initialized == 0) {
    SendError(port, wire::kErrorNotInitialized);
    return Failed;
  }
  if (reply != 0x88 && payload[1] != 0) return SettleFlight(flight, Refused);

  const WaitChannel channel =
      waitSocket != 0 ? ChannelOfWaitSocket(link, waitSocket) : WaitChannel{nullptr, nullptr};
  const bool concernsChannel = reply == 0x81 || reply == 0x82 || reply == 0x84;
  if (concernsChannel && channel.stream == nullptr && channel.packet == nullptr) {
    // No wait socket, or one whose slot no longer holds a channel: nobody awaits this.
    SendError(port, wire::kErrorUnexpectedReply);
    return Failed;
  }

  switch (reply) {
    case 0x80:
      link.peerRevision = payload[2];
      link.initialized = 1;
      PortCounters(port).linkUpTick = platform::TickCount();
      break;
    case 0x81:
      if (channel.stream != nullptr) {
        (void)InstalledChannelHooks().streamCreditArrival(*channel.stream,
                                                          wire::ReadBig16(&payload[2]));
        channel.stream->open = 1;
      } else {
        channel.packet->sendCredit = payload[3];  // the low byte alone
        channel.packet->open = 1;
      }
      break;
    case 0x82:
      if (channel.stream != nullptr) {
        channel.stream->open = 0;
      } else {
        channel.packet->open = 0;
      }
      break;
    case 0x84: {
      const uint16_t credit = wire::ReadBig16(&payload[2]);
      if (channel.stream != nullptr) {
        (void)InstalledChannelHooks().streamCreditArrival(*channel.stream, credit);
      } else {
        if (static_cast<uint32_t>(channel.packet->sendCredit) + credit > 0xFFFF) {
          SendError(port, wire::kErrorCreditOverflow);
          return Failed;
        }
        channel.packet->sendCredit = static_cast<uint16_t>(channel.packet->sendCredit + credit);
      }
      break;
    }
    case 0x87:
      if (link.pendingSocketEntry >= 0 && link.pendingSocketEntry < kSocketEntriesPerPort) {
        SocketEntry& entry = link.sockets[link.pendingSocketEntry];
        entry.maxSendPayload = static_cast<uint16_t>(wire::ReadBig16(&payload[2]) - wire::kHeaderSize);
        entry.maxRecvPayload = static_cast<uint16_t>(wire::ReadBig16(&payload[4]) - wire::kHeaderSize);
        entry.statusLevel = payload[6];
      }
      break;
    default:  // 0x83, 0x88: nothing more; 0x85 and 0x86 are never awaited
      break;
  }
  return SettleFlight(flight, Handled);
}

// The channel a Credit or Debit command names, when it passes the ChannelId test.
struct NamedChannel {
  bool valid;
  StreamChannel* stream;
  PacketChannel* packet;
  uint8_t peerSocket;
};

NamedChannel ChannelOfCommand(int port, uint8_t hostSocket)
    TAVMUX_REQUIRES(StateLock) {
  NamedChannel named = {false, nullptr, nullptr, 0};
  const ChannelId id = MakeChannelId(port, hostSocket);
  named.stream = LiveStreamChannel(id);
  named.packet = named.stream == nullptr ? LivePacketChannel(id) : nullptr;
  named.valid = named.stream != nullptr || named.packet != nullptr;
  if (named.stream != nullptr) named.peerSocket = named.stream->peerSocket;
  if (named.packet != nullptr) named.peerSocket = named.packet->peerSocket;
  return named;
}

// One of the peripheral's commands, code payload[0] below 0x80.
ReceiveOutcome HandleCommand(int port, const uint8_t* payload, uint16_t n)
    TAVMUX_REQUIRES(StateLock) {
  PortLink& link = State().portLinks[port];
  const uint8_t command = payload[0];
  const uint16_t total = static_cast<uint16_t>(n + wire::kHeaderSize);

  if (command == wire::kCredit || command == wire::kDebit) {
    if (total != 11) {
      SendError(port, wire::kErrorBadLength);
      return Failed;
    }
    if (link.initialized == 0) {
      SendError(port, wire::kErrorNotInitialized);
      return Failed;
    }
    const uint8_t hostSocket = payload[1];
    const uint8_t peerSocket = payload[2];
    const uint16_t amount = wire::ReadBig16(&payload[3]);
    const NamedChannel channel = ChannelOfCommand(port, hostSocket);
    uint8_t result = wire::kResultNoChannel;
    uint16_t taken = 0;
    if (channel.valid) {
      if (peerSocket != channel.peerSocket) {
        result = wire::kResultWrongPeerSocket;
      } else if (command == wire::kCredit) {
        result = wire::kResultDone;
        if (channel.stream != nullptr) {
          (void)InstalledChannelHooks().streamCreditArrival(*channel.stream, amount);
        } else {
          // Credit past 65535 is refused as on a stream channel: added in 16 bits it would
          // leave the channel with almost none.
          if (static_cast<uint32_t>(channel.packet->sendCredit) + amount > 0xFFFF) {
            SendError(port, wire::kErrorCreditOverflow);
          } else {
            channel.packet->sendCredit = static_cast<uint16_t>(channel.packet->sendCredit + amount);
          }
          if (dataPaths.sendQueuedPacket != nullptr) (void)dataPaths.sendQueuedPacket(*channel.packet);
        }
      } else {
        result = wire::kResultDone;
        uint16_t& credit = channel.stream != nullptr ? channel.stream->sendCredit
                                                     : channel.packet->sendCredit;
        taken = std::min(credit, amount);
        credit = static_cast<uint16_t>(credit - taken);
      }
    }
    if (command == wire::kCredit) {
      const uint8_t answer[] = {wire::kCredit | wire::kReplyBit, result};
      return Answer(port, answer, sizeof(answer));
    }
    const uint8_t answer[] = {wire::kDebitReplyCode, result, static_cast<uint8_t>(taken >> 8),
                              static_cast<uint8_t>(taken)};
    return Answer(port, answer, sizeof(answer));
  }
  if (command == wire::kCreditRequest) {
    const uint8_t answer[] = {wire::kCreditRequest | wire::kReplyBit, 0, 0, 0};
    return Answer(port, answer, sizeof(answer));
  }
  if (command == wire::kError) {  // the peripheral gave up the link
    NoteFailureCause(port, kFailurePeerError, n > 1 ? payload[1] : -1);
    return Failed;
  }
  const uint8_t answer[] = {static_cast<uint8_t>(command | wire::kReplyBit),
                            wire::kResultNotSupported};
  return Answer(port, answer, sizeof(answer));
}

// One receive step; `transactionPair` tells whether both socket bytes were 0.
ReceiveOutcome ReceiveStep(int port, uint8_t* code, uint8_t waitSocket, bool* transactionPair)
    TAVMUX_REQUIRES(StateLock) {
  *transactionPair = false;
  DecodedHeader header = {};
  ReceiveOutcome outcome = ReadHeader(port, &header);
  if (outcome == Nothing) return Nothing;
  if (outcome != Failed) {
    if (header.hostSocket == 0) {
      *transactionPair = header.peerSocket == 0;
      outcome = HandleTransaction(port, header.payloadLength, code, waitSocket);
    } else if (header.payloadLength != 0) {
      outcome = RouteDataPacket(port, header);
    } else {
      outcome = Handled;  // an empty data packet is dropped
    }
  }
  if (outcome == Failed) {
    CountFailure(port);
    if (State().portLinks[port].awaitedReply != wire::kExit) LinkReset(port, true);
  } else {
    PortCounters(port).pendingReason = kFailureNone;  // an Error that ended nothing
  }
  return outcome;
}

}  // namespace

const DataPaths& InstalledDataPaths() { return dataPaths; }
void InstallDataPaths(const DataPaths& paths) { dataPaths = paths; }

int IsValidChannelId(uint32_t channelId) {
  return LiveChannelRef(channelId) != 0 ? 1 : 0;
}

bool ChannelExchangeOut(uint32_t channelRef) {
  const int port = ChannelPort(channelRef);
  if (port >= kPortCount) return false;
  const ExchangeInFlight& flight = Process().segment->exchanges[port];
  return flight.active != 0 && flight.waitSocket == ChannelHostSocket(channelRef) &&
         (flight.command == wire::kOpenChannel || flight.command == wire::kCloseChannel);
}

uint32_t LiveChannelRef(uint32_t channelId) {
  const int port = ChannelPort(channelId);
  const int hostSocket = ChannelHostSocket(channelId);
  if (port >= kPortCount || hostSocket < kFirstHostSocket || hostSocket > kLastHostSocket) return 0;
  const PortLink& link = State().portLinks[port];
  if (link.initialized == 0) return 0;
  const int slot = hostSocket - kFirstHostSocket;
  const int32_t index = link.channelMap[slot];
  const auto id = static_cast<ChannelId>(channelId);
  const ChannelGeneration generation = RefGeneration(channelId);
  // The record must still hold this id and, when the reference names a generation, that one.
  const auto live = [&](const auto& channel) -> uint32_t {
    if (channel.inUse == 0 || channel.channelId != id) return 0;
    if (generation != 0 && channel.generation != generation) return 0;
    return RefOf(channel);
  };
  if (IsStreamSlot(slot)) {
    if (index < 0 || index >= kStreamChannelCount) return 0;
    return live(State().streamChannels[index]);
  }
  if (index < 0 || index >= kPacketChannelCount) return 0;
  return live(State().packetChannels[index]);
}

StreamChannel* LiveStreamChannel(uint32_t channelId) {
  if (!IsStreamSlot(ChannelSlot(channelId)) || IsValidChannelId(channelId) == 0) return nullptr;
  const int32_t index = State().portLinks[ChannelPort(channelId)].channelMap[ChannelSlot(channelId)];
  return &State().streamChannels[index];
}

PacketChannel* LivePacketChannel(uint32_t channelId) {
  if (IsStreamSlot(ChannelSlot(channelId)) || IsValidChannelId(channelId) == 0) return nullptr;
  const int32_t index = State().portLinks[ChannelPort(channelId)].channelMap[ChannelSlot(channelId)];
  return &State().packetChannels[index];
}

ReceiveOutcome ReceivePacket(int port, uint8_t* code, uint8_t waitSocket) {
  bool transactionPair = false;
  return ReceiveStep(port, code, waitSocket, &transactionPair);
}

ReceiveOutcome HandleTransaction(int port, uint16_t payloadLength, uint8_t* code, uint8_t waitSocket) {
  const uint16_t n = payloadLength;
  if (n == 0) {
    SendError(port, wire::kErrorBadLength);
    return Failed;
  }
  if (n > wire::kMaxTransactionPayload) {
    SendError(port, wire::kErrorTooLong);
    return Failed;
  }
  uint8_t payload[wire::kMaxTransactionPayload] = {};
  uint16_t got = 0;
  // Only the count decides: all n bytes with a port failure reported alongside still count.
  (void)ReadExact(State().portLinks[port].port, payload, n, &got, Process().packetTimeout);
  if (got < n) {
    SendError(port, wire::kErrorIncomplete);
    return Failed;
  }
  *code = payload[0];
  if ((payload[0] & wire::kReplyBit) != 0) return HandleReply(port, payload, n, waitSocket);
  return HandleCommand(port, payload, n);
}

ReceiveOutcome RouteDataPacket(int port, const DecodedHeader& header) {
  const ChannelId id = MakeChannelId(port, header.hostSocket);
  if (IsValidChannelId(id) == 0) {
    SendError(port, wire::kErrorNoSuchChannel);
    return Failed;
  }
  const int slot = ChannelSlot(id);
  const int32_t index = State().portLinks[port].channelMap[slot];
  if (IsStreamSlot(slot)) {
    StreamChannel& channel = State().streamChannels[index];
    if (channel.peerSocket == header.peerSocket && dataPaths.streamArrival != nullptr) {
      return dataPaths.streamArrival(port, channel, header.payloadLength, header.credit);
    }
  } else {
    PacketChannel& channel = State().packetChannels[index];
    if (channel.peerSocket == header.peerSocket && dataPaths.packetArrival != nullptr) {
      return dataPaths.packetArrival(port, channel, header.payloadLength, header.credit);
    }
  }
  // Another peripheral socket, or a channel kind without a data path in this process.
  SendError(port, wire::kErrorNoSuchChannel);
  return Failed;
}

void SettleExchange(int port, bool releaseLock) {
  ExchangeInFlight& flight = Process().segment->exchanges[port];
  const uint32_t timeout = Process().packetTimeout;
  // A requester that died waiting was dealt with when the lock was taken; one that dies
  // while this waits is found when the lock is taken again (or below, holding it).
  while (RequesterWaiting(port)) {
    const int32_t handle = State().portLinks[port].port;
    if (releaseLock) {
      // The requester takes its reply and says so; look again at the latest after a while,
      // in case it dies meanwhile.
      const uint32_t seen = std::atomic_ref<uint32_t>(flight.finished).load();
      UnlockState();
      platform::WaitOnWord(&flight.finished, seen, kSettleLookMs);
      LockState();
      continue;
    }
    // Read the port on the requester's behalf until its reply came or its time ran out.
    if (platform::TickCount() - flight.started > timeout) {
      // The requester finds its exchange over; the next one, this caller's, is nobody's but
      // its own.
      (void)SettleFlight(flight, Refused);
      flight.active = 0;
      return;
    }
    uint8_t code = 0;
    bool transactionPair = false;
    const ReceiveOutcome outcome = ReceiveStep(port, &code, flight.waitSocket, &transactionPair);
    if (outcome == Failed) return;
    if (outcome == Nothing) SleepUntilInput(handle, flight.started, timeout);
  }
  ForgetDeadRequester(port);
}

bool TakeDeadRequesterReply(int port) {
  ExchangeInFlight& flight = Process().segment->exchanges[port];
  const uint32_t timeout = Process().packetTimeout;
  const int32_t handle = State().portLinks[port].port;
  // The reply is taken as the requester would have taken it: its channel gets the credit,
  // and the wire stays in step for everybody else on the link.
  while (flight.active != 0 && flight.done == 0) {
    if (platform::TickCount() - flight.started > timeout) return false;
    uint8_t code = 0;
    bool transactionPair = false;
    const ReceiveOutcome outcome = ReceiveStep(port, &code, flight.waitSocket, &transactionPair);
    if (outcome == Failed) return true;  // the link has been reset on the way
    if (outcome == Nothing) SleepUntilInput(handle, flight.started, timeout);
  }
  return true;
}

bool TakeDeadHolderReply(int port) {
  const uint8_t awaited = State().portLinks[port].awaitedReply;
  // Init and Exit belong to a bring-up or an end, which a reset serves as well.
  if (awaited == kNoReplyAwaited || awaited == wire::kInit || awaited == wire::kExit) return false;
  const uint32_t timeout = Process().packetTimeout;
  const uint32_t since = PortCounters(port).awaitSinceTick;
  const uint8_t waitSocket = Process().segment->replyWaitSocket[port];
  const int32_t handle = State().portLinks[port].port;
  const auto replyCode = static_cast<uint8_t>(awaited | wire::kReplyBit);
  // Its time is counted from when the dead holder began to wait, as its own wait would.
  while (platform::TickCount() - since <= timeout) {
    uint8_t code = 0;
    bool transactionPair = false;
    const ReceiveOutcome outcome = ReceiveStep(port, &code, waitSocket, &transactionPair);
    if (outcome == Failed) return true;  // the link has been reset on the way
    if (transactionPair && code == replyCode && (outcome == Handled || outcome == Refused)) return true;
    if (outcome == Nothing) SleepUntilInput(handle, since, timeout);
  }
  return false;
}

bool RequestNeverSent(int port) {
  const StateSegment& segment = *Process().segment;
  return State().portLinks[port].awaitedReply != kNoReplyAwaited && segment.writeInFlight[port] == 0 &&
         segment.packetsBeforeRequest[port] == segment.stats.ports[port].packetsOut;
}

void ExpectReply(int port, uint8_t command) {
  SettleExchange(port, false);
  Process().segment->packetsBeforeRequest[port] = Process().segment->stats.ports[port].packetsOut;
  State().portLinks[port].awaitedReply = command;
}

RepliesUnderLock::RepliesUnderLock() { ++repliesUnderLock; }
RepliesUnderLock::~RepliesUnderLock() { --repliesUnderLock; }

int AwaitReplyUnlocked(int port, uint8_t waitSocket, uint8_t replyCode) {
  ExchangeInFlight& flight = Process().segment->exchanges[port];
  // Nobody may hold the token now (exchanges were settled); should one all the same, wait
  // as every other exchange does.
  if (repliesUnderLock != 0 ||
      platform::TryAcquireProcessLock(&flight.token) == platform::LockResult::Busy) {
    return AwaitReply(port, waitSocket, replyCode);
  }
  const uint32_t serial = ++flight.serial;
  const uint32_t start = platform::TickCount();
  // Also where a holder that dies before the wait begins leaves it to the next one.
  PortCounters(port).awaitSinceTick = start;
  Process().segment->replyWaitSocket[port] = waitSocket;
  flight.started = start;
  flight.waitSocket = waitSocket;
  flight.command = static_cast<uint8_t>(replyCode & ~wire::kReplyBit);
  flight.done = 0;
  flight.active = 1;
  const uint32_t timeout = Process().packetTimeout;
  const int32_t handle = State().portLinks[port].port;
  int result = 1;
  for (;;) {
    if (flight.serial != serial) {
      result = -1;  // cannot happen while the token is held; a reset at worst
      break;
    }
    if (flight.done != 0) {
      result = flight.result;
      break;
    }
    if (flight.active == 0) {
      result = -1;  // a link reset ended the exchange
      break;
    }
    uint8_t code = 0;
    bool transactionPair = false;
    const ReceiveOutcome outcome = ReceiveStep(port, &code, waitSocket, &transactionPair);
    if (outcome == Failed) {
      result = -1;
      break;
    }
    if (flight.done != 0) continue;
    if (platform::TickCount() - start > timeout) {
      ++PortCounters(port).replyTimeouts;
      result = 1;
      break;
    }
    if (outcome == Nothing) {
      // The wire waits: so do we, without the lock, so that the link's other processes go on.
      UnlockState();
      SleepUntilInput(handle, start, timeout);
      LockState();
    }
  }
  if (flight.serial == serial) flight.active = 0;
  platform::ReleaseProcessLock(&flight.token);
  AnnounceExchangeEnd(port);
  return result;
}

int AwaitReply(int port, uint8_t waitSocket, uint8_t replyCode) {
  const uint32_t start = platform::TickCount();
  const uint32_t timeout = Process().packetTimeout;
  PortCounters(port).awaitSinceTick = start;
  Process().segment->replyWaitSocket[port] = waitSocket;
  for (;;) {
    uint8_t code = 0;
    bool transactionPair = false;
    const ReceiveOutcome outcome = ReceiveStep(port, &code, waitSocket, &transactionPair);
    if (outcome == Failed) return -1;
    if (transactionPair && code == replyCode) {
      if (outcome == Handled) return 0;
      if (outcome == Refused) return 1;
    }
    if (platform::TickCount() - start > timeout) {
      ++PortCounters(port).replyTimeouts;
      return 1;
    }
    // Nothing waiting: sleep until bytes come or the time-out passes.
    if (outcome == Nothing) SleepUntilInput(State().portLinks[port].port, start, timeout);
  }
}

}  // namespace tavmux
