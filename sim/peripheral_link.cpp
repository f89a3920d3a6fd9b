// The peripheral's link: its reset, the configured faults and late replies, and the reply
// that goes out in their place.
#include <string>
#include <utility>
#include <vector>

#include "peripheral_parts.h"

namespace tavmux::sim::peripheral {

// ---- Link ------------------------------------------------------------------------------

void ResetLink(Sim& sim, Session& session, const std::string& why) {
  // Read before the state is cleared; it only decides whether the reset is worth a trace line.
  bool any = session.initialized;
  for (Channel& channel : session.channels) {
    any = any || channel.open;
    // Also closes the channel's save file.
    CloseChannelState(channel);
  }
  session.sockets.fill(SocketConfig{});
  session.awaited.clear();
  session.initialized = false;
  // This is what ends the silence begun by a stall. Queued output and unparsed input are not
  // touched here; OnSetMode clears those itself when it leaves mode 77.
  session.muted = false;
  if (any) Trace(sim, "sim>  link reset (" + why + ")");
}

uint8_t Outcome(bool refused, bool ok, Result failure) {
  // An explicit refusal wins over the command's own error, so the host sees kResultRefused even
  // for a bad socket.
  if (refused) return kResultRefused;
  return ok ? static_cast<uint8_t>(kResultOk) : static_cast<uint8_t>(failure);
}

const CommandRule* FindRule(const std::vector<CommandRule>& rules, HostCommand command, int count) {
  for (const CommandRule& rule : rules) {
    // Occurrence 0 matches every time, any other number only that one. The first matching rule in
    // the list is used.
    if (rule.command == command && (rule.occurrence == 0 || rule.occurrence == count)) return &rule;
  }
  return nullptr;
}

// The standalone bytes of a fault.
std::vector<uint8_t> FaultPacket(Sim& sim, Session& session, const Fault& fault, bool* closeAfter,
                                 bool* muteAfter) {
  switch (fault.kind) {
    case FaultKind::Error:
      // A fault without a code has a negative arg and sends code 0.
      return Transaction({kError, static_cast<uint8_t>(fault.arg < 0 ? 0 : fault.arg)});
    case FaultKind::Unexpected:
      // A CreditReply made up on its own, with no Credit command sent for it.
      return Transaction({kCredit | kReplyBit, kResultOk});
    // Looks from socket 0x80 upwards for one without an open channel, so that the data belongs to
    // nothing the host knows.
    case FaultKind::StrayData: {
      uint8_t hostSocket = 0x80;
      while (hostSocket < 0xFF && session.channels[hostSocket].open) ++hostSocket;
      const uint8_t payload[] = {'S', 'T', 'R', 'A', 'Y'};
      return DataPacket(hostSocket, 1, 0, payload, sizeof(payload));
    }
    case FaultKind::BigTransaction: {
      // The length field says 71, a 6-byte header and 65 bytes of payload, and the resize pads the
      // packet to match.
      std::vector<uint8_t> packet = {0, 0, 0, kHeaderSize + 65, 0, 0, 0x7E};
      packet.resize(kHeaderSize + 65, 0);
      return packet;
    }
    case FaultKind::BigData: {
      Channel* channel = FirstOpenChannel(session);
      if (channel == nullptr) {
        Log(sim, "fault big-data: no open channel, nothing sent");
        return {};
      }
      // One byte more than the configured packet size leaves room for.
      const int size = MaxPayload(session.sockets[channel->peerSocket].p2h) + 1;
      std::vector<uint8_t> payload(static_cast<size_t>(size), 0x5A);
      // Uses up a credit as an ordinary data packet would, but is sent even when there is none.
      if (channel->sendCredit > 0) channel->sendCredit -= 1;
      return DataPacket(channel->hostSocket, channel->peerSocket, 0, payload.data(), payload.size());
    }
    case FaultKind::ShortLength:
      // The length field is 5, less than the header itself.
      return {0, 0, 0, 5, 0, 0};
    case FaultKind::Empty:
      // A length of 6 is a header with no payload.
      return {0, 0, 0, 6, 0, 0};
    case FaultKind::Malformed:
      // A Credit command one byte short: 10 bytes in all where the full form has 11.
      return {0, 0, 0, 10, 0, 0, kCredit, 0x80, 0, 1};
    case FaultKind::Drop:
      *closeAfter = true;
      // Half a header; the flag then makes SendFaultBytes queue the hang-up behind it.
      return {0, 0, 0};
    case FaultKind::Stall:
      *muteAfter = true;
      return {0, 0, 0};
    case FaultKind::CreditRequest:
    case FaultKind::Debit:
    case FaultKind::Credit: {
      Channel* channel = FirstOpenChannel(session);
      if (channel == nullptr) {
        Log(sim, "fault: no open channel, nothing sent");
        return {};
      }
      if (fault.kind == FaultKind::CreditRequest) {
        // The amount is 0 because the host's reply says how much credit it gives.
        session.awaited.push_back({kCreditRequest, channel->hostSocket, 0});
        return Transaction({kCreditRequest, channel->hostSocket, channel->peerSocket, 0xFF, 0xFF});
      }
      const uint32_t amount = fault.arg < 0 ? 1 : static_cast<uint32_t>(fault.arg);
      if (fault.kind == FaultKind::Debit) {
        // hostCredit is left alone until the reply, where HandleHostReply subtracts what the host
        // gave up.
        session.awaited.push_back({kDebit, channel->hostSocket, amount});
        return Transaction({kDebit, channel->hostSocket, channel->peerSocket, Hi(amount), Lo(amount)});
      }
      // Added at once as in SendCreditCommand, but without regard to free buffers, so the host can
      // be given more than the grant.
      channel->hostCredit += amount;
      session.awaited.push_back({kCredit, channel->hostSocket, amount});
      return Transaction({kCredit, channel->hostSocket, channel->peerSocket, Hi(amount), Lo(amount)});
    }
    case FaultKind::Raw:
      return fault.raw;
  }
  return {};
}

void SendFaultBytes(Sim& sim, Session& session, std::vector<uint8_t> bytes, bool closeAfter,
                    bool muteAfter, int64_t now, int delayMs) {
  if (bytes.empty() && !closeAfter && !muteAfter) return;
  if (!bytes.empty()) SendPacket(sim, session, bytes, now, delayMs);
  if (closeAfter || muteAfter) {
    OutChunk marker;
    marker.notBefore = now + delayMs;
    marker.closeAfter = closeAfter;
    marker.muteAfter = muteAfter;
    // The marker is a chunk of its own without bytes, queued last, so every piece of the fault is
    // released before the hang-up or silence takes effect.
    QueueChunk(session, std::move(marker));
  }
}

// Sends a reply, or what a fault puts in its place.
void Reply(Sim& sim, Session& session, HostCommand command, std::vector<uint8_t> reply, int64_t now) {
  // HandleCommand has already raised this count for the command being answered, so it must not
  // change in between.
  const int count = sim.commandCounts[static_cast<size_t>(command)];
  const CommandRule* late = FindRule(sim.options.late, command, count);
  const int delayMs = late != nullptr ? late->delayMs : 0;
  if (delayMs > 0) Trace(sim, "sim>  (reply held back " + std::to_string(delayMs) + " ms)");
  for (Fault& fault : sim.options.faults) {
    // Only the first matching fault acts on a reply, because the branch ends by returning. The
    // fired flag keeps it from acting again.
    if (fault.fired || !fault.onCommand || fault.trigger.command != command ||
        fault.trigger.occurrence != count) {
      continue;
    }
    fault.fired = true;
    Log(sim, std::string("fault on ") + CommandName(command));
    bool closeAfter = false;
    bool muteAfter = false;
    std::vector<uint8_t> bytes;
    if (fault.kind == FaultKind::Malformed) {
      bytes = reply;
      // A spare zero is added and the length field corrected, so an 8-byte reply becomes a
      // consistent packet of 9 that is too long for its kind.
      bytes.push_back(0);
      bytes[2] = Hi(static_cast<uint32_t>(bytes.size()));
      bytes[3] = Lo(static_cast<uint32_t>(bytes.size()));
    } else if (fault.kind == FaultKind::Drop || fault.kind == FaultKind::Stall) {
      // Sends the first half only: 4 bytes of an 8-byte reply, which ends inside the header.
      bytes.assign(reply.begin(), reply.begin() + static_cast<long>(reply.size() / 2));
      closeAfter = fault.kind == FaultKind::Drop;
      muteAfter = fault.kind == FaultKind::Stall;
    } else {
      // Other kinds replace the reply entirely. If the fault has nothing to send, the host gets no
      // answer at all.
      bytes = FaultPacket(sim, session, fault, &closeAfter, &muteAfter);
    }
    SendFaultBytes(sim, session, std::move(bytes), closeAfter, muteAfter, now, delayMs);
    return;
  }
  SendPacket(sim, session, reply, now, delayMs);
}

void FireAfterFaults(Sim& sim, Session& session, int64_t now) {
  for (Fault& fault : sim.options.faults) {
    // The negative check comes before the cast, which would turn -1 into a huge count. Unlike in
    // Reply, several faults set for the same packet all fire, in list order.
    if (fault.fired || fault.onCommand || fault.after < 0 ||
        static_cast<uint64_t>(fault.after) != sim.hostPackets) {
      continue;
    }
    fault.fired = true;
    Log(sim, "fault after host packet " + std::to_string(sim.hostPackets));
    bool closeAfter = false;
    bool muteAfter = false;
    std::vector<uint8_t> bytes = FaultPacket(sim, session, fault, &closeAfter, &muteAfter);
    SendFaultBytes(sim, session, std::move(bytes), closeAfter, muteAfter, now, 0);
  }
}

}  // namespace tavmux::sim::peripheral
