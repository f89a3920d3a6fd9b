// The MLC peripheral: parses what the host writes in mode 77, answers its commands, keeps
// the credit of both directions and moves channel data (echo, sink, produce).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "peripheral_parts.h"


namespace tavmux::sim {

using namespace peripheral;

namespace {

// ---- Host commands ----------------------------------------------------------------------

struct CommandShape {
  uint8_t code;
  HostCommand command;
  int length;  // total length required
};

// Lengths include the 6-byte header: OpenChannel is 6 plus code, two socket bytes and two credit
// bytes, 11 in all. HandleTransaction checks the length before HandleCommand runs, which is why
// the cases there index p without bounds checks. A code that is absent here is answered as
// unsupported.
constexpr std::array<CommandShape, 7> kCommandShapes = {{
    {kInit, HostCommand::Init, 8},
    {kOpenChannel, HostCommand::Open, 11},
    {kCloseChannel, HostCommand::Close, 9},
    {kCredit, HostCommand::Credit, 11},
    {kCreditRequest, HostCommand::CreditRequest, 11},
    {kConfigSocket, HostCommand::Config, 13},
    {kExit, HostCommand::Exit, 7},
}};

// The open channel of a host socket when it talks to peerSocket; otherwise null.
Channel* MatchChannel(Session& session, uint8_t hostSocket, uint8_t peerSocket) {
  Channel& channel = session.channels[hostSocket];
  // Both sockets must match. A command that names an open host socket with the wrong peer is
  // treated as naming no channel.
  return channel.open && channel.peerSocket == peerSocket ? &channel : nullptr;
}

// Counts the command, applies the never and refuse rules, then changes state and answers through
// Reply. The count goes up first, so occurrences are numbered from 1 and Reply finds the same
// number for its late and fault rules.
void HandleCommand(Sim& sim, Session& session, const CommandShape& shape, const uint8_t* p, int64_t now) {
  const int count = ++sim.commandCounts[static_cast<size_t>(shape.command)];
  // A swallowed command has no effect beyond its count: an Init caught here does not even reset
  // the link.
  if (FindRule(sim.options.never, shape.command, count) != nullptr) {
    Trace(sim, "sim>  (no answer: --never)");
    return;
  }
  const bool refused = FindRule(sim.options.refuse, shape.command, count) != nullptr;
  const uint8_t revision = static_cast<uint8_t>(sim.options.revision);

  switch (shape.command) {
    case HostCommand::Init:
      // Init starts a new link, whether it is accepted or not.
      ResetLink(sim, session, "Init");
      // The reset above also ended any silence, so the reply to Init gets out even on a session
      // that had been muted.
      session.initialized = !refused;
      Reply(sim, session, shape.command,
            Transaction({kInit | kReplyBit, Outcome(refused, true, kResultOk), revision}), now);
      return;
    case HostCommand::Exit:
      // The reply is queued before the reset. ResetLink leaves the output queue alone, so the
      // reply survives it; on a muted session the reply is dropped, since the reset that ends the
      // silence comes afterwards.
      Reply(sim, session, shape.command, Transaction({kExit | kReplyBit, Outcome(refused, true, kResultOk)}), now);
      if (!refused) ResetLink(sim, session, "Exit");
      return;
    default:
      break;
  }

  // Init and Exit have returned by now; every other command needs an accepted Init and otherwise
  // gets an Error packet instead of a reply.
  if (!session.initialized) {
    SendError(sim, session, kErrorNotInitialized,
              std::string(CommandName(shape.command)) + " before Init", now);
    return;
  }

  switch (shape.command) {
    case HostCommand::Config: {
      const uint8_t socket = p[1];
      // Each size is the smaller of the host's proposal and the simulator's limit: 2000 proposed
      // against a limit of 1024 gives 1024. The reply carries the reduced sizes even when the
      // result is a failure, but only a success stores them.
      const uint32_t h2p = std::min<uint32_t>(Be16(p + 2), static_cast<uint32_t>(sim.options.maxH2P));
      const uint32_t p2h = std::min<uint32_t>(Be16(p + 4), static_cast<uint32_t>(sim.options.maxP2H));
      // A negative statusLevel option means the host's own value is returned to it.
      const uint8_t status = sim.options.statusLevel >= 0 ? static_cast<uint8_t>(sim.options.statusLevel) : p[6];
      const uint8_t result = Outcome(refused, socket != 0, kResultBadSocket);
      if (result == kResultOk) {
        // Such a socket is still accepted. MaxPayload then gives 0, so FlushChannel sends nothing
        // on it and ParseInput refuses any payload for it.
        if (h2p <= static_cast<uint32_t>(kHeaderSize) || p2h <= static_cast<uint32_t>(kHeaderSize)) {
          Log(sim, "ConfigSocket leaves socket " + std::to_string(socket) + " without payload room");
        }
        SocketConfig& config = session.sockets[socket];
        config.configured = true;
        config.h2p = static_cast<uint16_t>(h2p);
        config.p2h = static_cast<uint16_t>(p2h);
        config.statusLevel = status;
      }
      Reply(sim, session, shape.command,
            Transaction({kConfigSocket | kReplyBit, result, Hi(h2p), Lo(h2p), Hi(p2h), Lo(p2h), status}), now);
      return;
    }
    case HostCommand::Open: {
      const uint8_t hostSocket = p[1];
      const uint8_t peerSocket = p[2];
      const uint32_t credit = Be16(p + 3);
      uint8_t result = kResultOk;
      if (refused) {
        result = kResultRefused;
      } else if (hostSocket == 0 || peerSocket == 0 || !session.sockets[peerSocket].configured) {
        result = kResultBadSocket;
        Log(sim, "OpenChannel " + ChannelName(hostSocket, peerSocket) + " refused: socket not configured");
      } else if (session.channels[hostSocket].open) {
        result = kResultBusy;
        Log(sim, "OpenChannel " + ChannelName(hostSocket, peerSocket) + " refused: host socket already open");
      }
      // Stays 0 on failure, so a refused open reports no credit.
      uint32_t granted = 0;
      if (result == kResultOk) {
        Channel& channel = session.channels[hostSocket];
        // Starts from a clean slot so that no credit, queued data or produce offset of an earlier
        // channel carries over.
        channel = Channel{};
        channel.open = true;
        channel.hostSocket = hostSocket;
        channel.peerSocket = peerSocket;
        channel.mode = sim.options.socketModes[peerSocket];
        // The two credits run in opposite directions: sendCredit is how many data packets the
        // simulator may send, hostCredit how many the host may send.
        channel.sendCredit = credit;
        // An openCredit of 0 or more replaces the usual grant. With openCredit 0, grant 8 and
        // credit commands enabled, the FlushChannel call below finds the host without credit and
        // offers all 8 in a Credit command.
        granted = sim.options.openCredit >= 0 ? static_cast<uint32_t>(sim.options.openCredit)
                                              : static_cast<uint32_t>(sim.options.grant);
        channel.hostCredit = granted;
        if (channel.mode == SocketMode::Produce) channel.produceLeft = sim.options.produceBytes;
        if (channel.mode == SocketMode::Sink && sim.saveDirFd >= 0) {
          std::string name;
          // If no file can be created, saveFd stays negative; the channel opens all the same and
          // its data is discarded.
          channel.saveFd = OpenSaveFile(sim, &name);
          if (channel.saveFd >= 0) Log(sim, "channel " + ChannelName(hostSocket, peerSocket) + " saves to " + name);
        }
      }
      Reply(sim, session, shape.command,
            Transaction({kOpenChannel | kReplyBit, result, Hi(granted), Lo(granted)}), now);
      // Flushed only after the reply is queued, so that the host sees the channel accepted before
      // any data or Credit command on it.
      if (result == kResultOk) FlushChannel(sim, session, session.channels[hostSocket], now);
      return;
    }
    case HostCommand::Close: {
      Channel* channel = MatchChannel(session, p[1], p[2]);
      uint8_t result = Outcome(refused, channel != nullptr, kResultNoChannel);
      // Echo data still waiting in the channel is lost here, but packets already in the session's
      // output queue still go out.
      if (result == kResultOk) CloseChannelState(*channel);
      Reply(sim, session, shape.command, Transaction({kCloseChannel | kReplyBit, result}), now);
      return;
    }
    case HostCommand::Credit: {
      Channel* channel = MatchChannel(session, p[1], p[2]);
      const uint32_t credit = Be16(p + 3);
      uint8_t result = Outcome(refused, channel != nullptr, kResultNoChannel);
      // Checked before adding, so sendCredit never passes kMaxCredit here. The host gets an Error
      // instead of a CreditReply, and the credit stays as it was.
      if (result == kResultOk && channel->sendCredit + credit > kMaxCredit) {
        SendError(sim, session, kErrorCreditOverflow,
                  "Credit " + std::to_string(credit) + " on top of " + std::to_string(channel->sendCredit), now);
        return;
      }
      if (result == kResultOk) channel->sendCredit += credit;
      Reply(sim, session, shape.command, Transaction({kCredit | kReplyBit, result}), now);
      if (result == kResultOk) FlushChannel(sim, session, *channel, now);
      return;
    }
    case HostCommand::CreditRequest: {
      Channel* channel = MatchChannel(session, p[1], p[2]);
      const uint32_t wanted = Be16(p + 3);
      uint8_t result = Outcome(refused, channel != nullptr, kResultNoChannel);
      uint32_t granted = 0;
      if (result == kResultOk) {
        // Grants no more than the buffers that are free. With grant 8, 3 credits held by the host
        // and 1 busy buffer, a request for 65535 yields 4.
        granted = std::min(wanted, FreeBuffers(sim, *channel));
        channel->hostCredit += granted;
      }
      Reply(sim, session, shape.command,
            Transaction({kCreditRequest | kReplyBit, result, Hi(granted), Lo(granted)}), now);
      return;
    }
    default:
      return;
  }
}

// A reply of the host to a command the simulator sent.
void HandleHostReply(Sim& sim, Session& session, const uint8_t* p, size_t n) {
  const uint8_t code = p[0];
  // The host answers Debit with 0x86.
  const uint8_t command = code == (kDebitRequest | kReplyBit) ? static_cast<uint8_t>(kDebit) : static_cast<uint8_t>(code & 0x7F);
  // Finds the oldest awaited command with this code, so several of the same kind are matched to
  // replies in the order they were sent.
  auto awaited = std::find_if(session.awaited.begin(), session.awaited.end(),
                              [&](const Awaited& a) { return a.code == command; });
  if (awaited == session.awaited.end()) {
    Log(sim, "reply 0x" + Hex(&code, 1) + " that nothing awaited; ignored");
    return;
  }
  // Copied first, because erasing the entry invalidates the iterator.
  const Awaited done = *awaited;
  session.awaited.erase(awaited);
  // When the reply is only a code byte, there is no result to read and 0xFF is used in its place.
  const uint8_t result = n >= 2 ? p[1] : 0xFF;
  Channel& channel = session.channels[done.hostSocket];
  switch (command) {
    case kCredit:
      if (n != 2) Log(sim, "CreditReply of " + std::to_string(n + kHeaderSize) + " bytes, expected 8");
      // Cleared whatever the result, otherwise MaybeGrant would never offer credit on this channel
      // again.
      channel.creditCommandPending = false;
      if (result != kResultOk && channel.open) {
        // The grant was added when the command was sent, so a refusal takes it back. The host may
        // have spent part of it: if 4 were granted and 3 remain, only 3 are removed, since going
        // below zero would wrap the unsigned counter.
        channel.hostCredit -= std::min(channel.hostCredit, done.amount);
      }
      break;
    case kCreditRequest:
      if (n != 4) Log(sim, "CreditRequestReply of " + std::to_string(n + kHeaderSize) + " bytes, expected 10");
      if (result == kResultOk && n >= 4 && channel.open) {
        // Excess credit is capped here, whereas a Credit command that overflows is answered with
        // an Error.
        channel.sendCredit = std::min<uint32_t>(channel.sendCredit + Be16(p + 2), kMaxCredit);
      }
      break;
    case kDebit:
      if (n != 4) Log(sim, "DebitReply of " + std::to_string(n + kHeaderSize) + " bytes, expected 10");
      if (result == kResultOk && n >= 4 && channel.open) {
        // The amount taken is the one the host reports in its reply, not the one asked for, and is
        // limited to what is still on the books.
        channel.hostCredit -= std::min<uint32_t>(channel.hostCredit, Be16(p + 2));
      }
      break;
    default:
      break;
  }
}

// Sorts a payload by its first byte: replies go to HandleHostReply, an Error resets the link
// without an answer, and known commands go to HandleCommand. The caller guarantees at least one
// byte.
void HandleTransaction(Sim& sim, Session& session, const uint8_t* p, size_t n, int64_t now) {
  const uint8_t code = p[0];
  if (code & kReplyBit) {
    HandleHostReply(sim, session, p, n);
    // A reply can bring credit (CreditRequest) or take a grant back (a refused Credit).
    for (Channel& channel : session.channels) {
      if (channel.open) FlushChannel(sim, session, channel, now);
    }
    return;
  }
  if (code == kError) {
    Log(sim, "host sent Error " + (n >= 2 ? std::to_string(p[1]) : std::string("(no code)")) +
                 "; link state reset");
    ResetLink(sim, session, "host Error");
    return;
  }
  for (const CommandShape& shape : kCommandShapes) {
    if (shape.code != code) continue;
    // A command of the wrong length never reaches HandleCommand, so it does not count as an
    // occurrence for the rules.
    if (n + kHeaderSize != static_cast<size_t>(shape.length)) {
      SendError(sim, session, kErrorLength,
                std::string(CommandName(shape.command)) + " of " + std::to_string(n + kHeaderSize) +
                    " bytes, expected " + std::to_string(shape.length), now);
      return;
    }
    HandleCommand(sim, session, shape, p, now);
    return;
  }
  // Debit, DebitRequest and every other code: not supported.
  SendPacket(sim, session, Transaction({static_cast<uint8_t>(code | kReplyBit), kResultUnsupported}), now);
}

void HandleData(Sim& sim, Session& session, Channel& channel, const uint8_t* header,
                const uint8_t* payload, size_t n, int64_t now) {
  // Each data packet costs the host one credit whatever its size. ParseInput has checked that
  // hostCredit is not 0; without that the subtraction would wrap.
  channel.hostCredit -= 1;
  const uint8_t credit = header[4];
  // On overflow only the credit byte is ignored; the payload is still processed below.
  if (channel.sendCredit + credit > kMaxCredit) {
    SendError(sim, session, kErrorCreditOverflow,
              "credit byte " + std::to_string(credit) + " on top of " + std::to_string(channel.sendCredit), now);
  } else {
    channel.sendCredit += credit;
  }
  switch (channel.mode) {
    case SocketMode::Sink:
      if (channel.saveFd >= 0) {
        size_t done = 0;
        // write may accept only part of the data, so the loop continues from where it stopped, and
        // an interrupted call is repeated.
        while (done < n) {
          const ssize_t w = write(channel.saveFd, payload + done, n - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            Log(sim, std::string("saving failed: ") + std::strerror(errno));
            // After a failure the file is closed for good, and later data on this channel is
            // accepted but not saved.
            CloseSaveFile(channel);
            break;
          }
          done += static_cast<size_t>(w);
        }
      }
      break;
    case SocketMode::Produce:
      break;
    case SocketMode::Echo: {
      const int maxPayload = MaxPayload(session.sockets[channel.peerSocket].p2h);
      if (maxPayload <= 0) break;
      // The packet moves from hostCredit to busyBuffers, so the total that FreeBuffers counts is
      // unchanged and the host gets no new credit for it until the echo has been sent.
      channel.busyBuffers += 1;
      for (size_t at = 0; at < n; at += static_cast<size_t>(maxPayload)) {
        const size_t size = std::min(n - at, static_cast<size_t>(maxPayload));
        OutData piece;
        piece.bytes.assign(payload + at, payload + at + size);
        // Only the last piece frees the buffer. A payload of 1000 with room for 400 becomes 400,
        // 400 and 200, and the 200 carries the flag.
        piece.freesBuffer = at + size >= n;
        channel.out.push_back(std::move(piece));
      }
      break;
    }
  }
  // Needed in every mode: the credit byte may allow waiting data to go, and a sink returns its
  // freed buffers through the grant at the end of FlushChannel.
  FlushChannel(sim, session, channel, now);
}

// Takes whole packets off the front of the MLC input.
void ParseInput(Sim& sim, Session& session, int64_t now) {
  std::vector<uint8_t>& in = session.mlcIn;
  size_t at = 0;
  for (;;) {
    // The payload of a refused packet is skipped as it arrives, across calls if necessary. With
    // 500 bytes to skip and 100 present, 400 remain for the next input.
    if (session.discard > 0) {
      const size_t skip = std::min<size_t>(session.discard, in.size() - at);
      at += skip;
      session.discard -= static_cast<uint32_t>(skip);
      if (session.discard > 0) break;
    }
    if (in.size() - at < static_cast<size_t>(kHeaderSize)) break;
    const uint8_t* header = in.data() + at;
    const uint32_t length = Be16(header + 2);
    // A length below 6 wraps around, 5 becoming 65535. Both branches below therefore test length
    // before they use n.
    const uint32_t n = (length - kHeaderSize) & 0xFFFF;
    bool done = true;  // the packet at the front has been dealt with
    if (header[0] == 0) {
      // The length can't tell where the packet ends, so only the header is dropped and parsing
      // resumes right behind it.
      if (length < static_cast<uint32_t>(kHeaderSize)) {
        Trace(sim, "host> " + DescribePacket(header, kHeaderSize));
        SendError(sim, session, kErrorTooLong, "transaction length field " + std::to_string(length), now);
        at += kHeaderSize;
      } else if (n == 0) {
        Trace(sim, "host> " + DescribePacket(header, kHeaderSize));
        SendError(sim, session, kErrorLength, "transaction packet without payload", now);
        at += kHeaderSize;
      } else if (n > static_cast<uint32_t>(kMaxTransactionPayload)) {
        Trace(sim, "host> " + DescribePacket(header, kHeaderSize));
        SendError(sim, session, kErrorTooLong, "transaction payload of " + std::to_string(n) + " bytes", now);
        at += kHeaderSize;
        session.discard = n;
      } else if (in.size() - at < length) {
        done = false;
      } else {
        Trace(sim, "host> " + DescribePacket(header, length));
        if (header[1] != 0 || header[4] != 0 || header[5] != 0) {
          Log(sim, "host fault: transaction header " + Hex(header, kHeaderSize) +
                       " (bytes 1, 4 and 5 must be 0)");
        }
        HandleTransaction(sim, session, header + kHeaderSize, n, now);
        at += length;
      }
    } else {
      const uint8_t hostSocket = header[0];
      const uint8_t peerSocket = header[1];
      Channel* channel = MatchChannel(session, hostSocket, peerSocket);
      const std::string name = ChannelName(hostSocket, peerSocket);
      // Answers with an Error, steps over the header and leaves the payload to the discard step at
      // the top of the loop. A length shorter than the header has no payload to skip.
      auto refuse = [&](uint8_t code, const std::string& why) {
        Trace(sim, "host> " + DescribePacket(header, kHeaderSize));
        SendError(sim, session, code, why, now);
        at += kHeaderSize;
        if (length >= static_cast<uint32_t>(kHeaderSize)) session.discard = n;
      };
      if (length < static_cast<uint32_t>(kHeaderSize)) {
        refuse(kErrorTooLong, "data length field " + std::to_string(length) + " on " + name);
      } else if (channel == nullptr) {
        refuse(kErrorNoChannel, "data for " + name + ", which has no open channel");
      } else if (n == 0) {
        Trace(sim, "host> " + DescribePacket(header, kHeaderSize) + " (empty, dropped)");
        at += kHeaderSize;
      } else if (n > static_cast<uint32_t>(MaxPayload(session.sockets[peerSocket].h2p))) {
        refuse(kErrorTooLong, "data payload of " + std::to_string(n) + " bytes on " + name +
                                  ", socket allows " +
                                  std::to_string(MaxPayload(session.sockets[peerSocket].h2p)));
      } else if (channel->hostCredit == 0) {
        refuse(kErrorNoRoom, "data on " + name + " without credit");
      } else if (in.size() - at < length) {
        done = false;
      } else {
        if (sim.options.trace) Trace(sim, "host> " + DescribePacket(header, length));
        if (header[5] != 0) Log(sim, "host fault: control byte " + std::to_string(header[5]) + " on " + name);
        HandleData(sim, session, *channel, header, header + kHeaderSize, n, now);
        at += length;
      }
    }
    if (!done) break;
    // The timer belongs to the packet just finished; bytes left over for another one get a new
    // start time below.
    session.partialSince = -1;
    // Refused and empty packets count too. FireAfterFaults compares for equality, so it has to run
    // after each single increment.
    sim.hostPackets += 1;
    FireAfterFaults(sim, session, now);
  }
  // Erased once at the end, because header points into this vector throughout the loop.
  in.erase(in.begin(), in.begin() + static_cast<long>(at));
  // An earlier start time is kept, so a packet that trickles in byte by byte does not extend its
  // own timeout.
  if (!in.empty() && session.partialSince < 0) session.partialSince = now;
  if (in.empty()) session.partialSince = -1;
}

}  // namespace

void OnSessionOpen(Sim& sim, Session& session) {
  session.mode = 0;
  Log(sim, "session " + std::to_string(session.id) + " opened");
}

void OnSessionEnd(Sim& sim, Session& session, const char* why) {
  ResetLink(sim, session, why);
  Log(sim, "session " + std::to_string(session.id) + " ended (" + why + ")");
}

// Returns the acknowledgement for the host: 0 for modes 0, 77 and 78, and 1 for any other, which
// leaves the current mode in place.
uint8_t OnSetMode(Sim& sim, Session& session, uint8_t mode, int64_t now) {
  Trace(sim, "host> mode " + std::to_string(mode));
  if (mode != 0 && mode != kModeMlc && mode != 78) {
    Trace(sim, "sim>  mode-ack 1 (mode " + std::to_string(mode) + " unknown)");
    return 1;
  }
  Trace(sim, "sim>  mode-ack 0");
  // Selecting the current mode again does not disturb the link.
  if (mode == session.mode) return 0;
  if (session.mode == kModeMlc) {
    ResetLink(sim, session, "left mode 77");
    session.mlcIn.clear();
    session.discard = 0;
    session.partialSince = -1;
    // Packets not yet on the wire die with the link.
    std::deque<OutChunk> kept;
    for (OutChunk& chunk : session.queue) {
      // Only hang-up markers are kept, so a disconnect that is already due to happen still takes
      // place after the mode change.
      if (chunk.closeAfter) kept.push_back(std::move(chunk));
    }
    session.queue.swap(kept);
  }
  session.mode = mode;
  // Lets a fault set for after 0 packets fire before the host has sent any. The packet count
  // belongs to the simulator, not the session, so it does not start over with a new session.
  if (mode == kModeMlc) FireAfterFaults(sim, session, now);
  return 0;
}

void OnPortData(Sim& sim, Session& session, const uint8_t* bytes, size_t n, int64_t now) {
  if (n == 0) return;
  // Outside mode 77 the input is only traced and never stored, so it cannot be mistaken for the
  // start of a packet later.
  if (session.mode != kModeMlc) {
    if (n == 1 && bytes[0] == 0) {
      Trace(sim, "host> zero byte (mode " + std::to_string(session.mode) + ")");
    } else {
      Trace(sim, "host> " + std::to_string(n) + " bytes in mode " + std::to_string(session.mode) +
                     ", discarded");
    }
    return;
  }
  session.mlcIn.insert(session.mlcIn.end(), bytes, bytes + n);
  ParseInput(sim, session, now);
}

void OnTick(Sim& sim, Session& session, int64_t now) {
  // The limit must be exceeded: with a timeout of 1000 ms, a packet begun at 5000 is still waited
  // for at 6000 and given up at 6001.
  if (session.partialSince < 0 || now - session.partialSince <= sim.options.packetTimeoutMs) return;
  // Described before the buffer is cleared, as the text is needed for the Error. The link itself
  // is not reset.
  const std::string what = DescribePacket(session.mlcIn.data(), session.mlcIn.size());
  session.mlcIn.clear();
  session.partialSince = -1;
  SendError(sim, session, kErrorIncomplete, "incomplete packet for " +
                                                std::to_string(sim.options.packetTimeoutMs) + " ms: " + what, now);
}

std::vector<uint8_t> DeviceIdAnswer(const Options& options) {
  // The length counts its own two bytes, so a 10-character ID gives 12, sent as 00 0C. A
  // deviceIdPrefix of 0 or more replaces it.
  const size_t length = std::min<size_t>(options.deviceId.size() + 2, 65535);
  const uint32_t prefix = options.deviceIdPrefix >= 0 ? static_cast<uint32_t>(options.deviceIdPrefix)
                                                      : static_cast<uint32_t>(length);
  std::vector<uint8_t> answer(options.deviceId.size() + 2, 0);
  answer[0] = static_cast<uint8_t>(prefix >> 8);
  answer[1] = static_cast<uint8_t>(prefix);
  if (!options.deviceId.empty()) std::memcpy(answer.data() + 2, options.deviceId.data(), options.deviceId.size());
  // Cut after the prefix is written, so the prefix still states the full length: an ID of 300
  // characters announces 302 but yields 255 bytes.
  if (answer.size() > 255) answer.resize(255);
  return answer;
}

}  // namespace tavmux::sim
