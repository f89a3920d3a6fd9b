// The peripheral's packets and channels: building packets, a channel's free buffers, its
// save file, the credit it grants and the data it sends back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "peripheral_parts.h"

namespace tavmux::sim::peripheral {

// High byte first: 01 2C is 300. The caller must make sure that two bytes are there.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A transaction packet: header 00 00 length 00 00, then the payload.
std::vector<uint8_t> Transaction(std::initializer_list<uint8_t> payload) {
  // The length field counts the header as well, so a 2-byte payload makes a packet of 8.
  const size_t length = payload.size() + kHeaderSize;
  std::vector<uint8_t> packet(length, 0);
  packet[2] = static_cast<uint8_t>(length >> 8);
  packet[3] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), packet.begin() + kHeaderSize);
  return packet;
}

// Laid out like a transaction, but with the sockets in bytes 0 and 1 and credit for the host in
// byte 4. Byte 5 stays 0. Accounting for the credit is the caller's task.
std::vector<uint8_t> DataPacket(uint8_t hostSocket, uint8_t peerSocket, uint8_t credit,
                                const uint8_t* payload, size_t n) {
  const size_t length = n + kHeaderSize;
  std::vector<uint8_t> packet(length, 0);
  packet[0] = hostSocket;
  packet[1] = peerSocket;
  packet[2] = static_cast<uint8_t>(length >> 8);
  packet[3] = static_cast<uint8_t>(length);
  packet[4] = credit;
  if (n > 0) std::memcpy(packet.data() + kHeaderSize, payload, n);
  return packet;
}

uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

std::string ChannelName(uint8_t hostSocket, uint8_t peerSocket) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02x/%02x", hostSocket, peerSocket);
  return text;
}

// Only reports the fault to the log and the host; channels, credit and link state stay as they
// are.
void SendError(Sim& sim, Session& session, uint8_t code, const std::string& why, int64_t now) {
  Log(sim, "host fault: " + why + "; sending Error " + std::to_string(code));
  SendPacket(sim, session, Transaction({kError, code}), now);
}

// ---- Channels --------------------------------------------------------------------------

uint32_t FreeBuffers(const Sim& sim, const Channel& channel) {
  // A buffer is taken either by credit the host may still use or by data waiting to be echoed.
  const uint32_t held = channel.hostCredit + channel.busyBuffers;
  const uint32_t buffers = static_cast<uint32_t>(sim.options.grant);
  // The host can hold more than the grant, through openCredit or a Credit fault, and the
  // subtraction would then wrap.
  return held >= buffers ? 0 : buffers - held;
}

int MaxPayload(uint16_t packetSize) { return packetSize > kHeaderSize ? packetSize - kHeaderSize : 0; }

void CloseSaveFile(Channel& channel) {
  if (channel.saveFd >= 0) close(channel.saveFd);
  channel.saveFd = -1;
}

void CloseChannelState(Channel& channel) {
  // Must come before the channel is overwritten, or the open descriptor would be lost.
  CloseSaveFile(channel);
  channel = Channel{};
}

// A new file in the save directory, named from the simulator's own counter.
int OpenSaveFile(Sim& sim, std::string* name) {
  for (int attempt = 0; attempt < 100000; ++attempt) {
    char file[32];
    // The counter carries on from earlier calls, so a name that already exists is passed over and
    // not tried again.
    std::snprintf(file, sizeof(file), "job-%04u.bin", ++sim.saveCounter);
    // O_EXCL makes the call fail when the name exists, so an earlier file is never overwritten.
    const int fd = openat(sim.saveDirFd, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = file;
      return fd;
    }
    if (errno != EEXIST) {
      Log(sim, std::string("cannot create ") + file + " in the save directory: " + std::strerror(errno));
      return -1;
    }
  }
  return -1;
}

void SendCreditCommand(Sim& sim, Session& session, Channel& channel, uint32_t amount, int64_t now) {
  // Counted on sending, because the host may use the credit before its reply arrives.
  // HandleHostReply takes it back if the host refuses.
  channel.hostCredit += amount;
  channel.creditCommandPending = true;
  session.awaited.push_back({kCredit, channel.hostSocket, amount});
  SendPacket(sim, session,
             Transaction({kCredit, channel.hostSocket, channel.peerSocket, Hi(amount), Lo(amount)}), now);
}

// Gives freed buffers back by a Credit command: when the host has none left, or when at least
// half the buffers are free, and never while an earlier grant is unanswered.
void MaybeGrant(Sim& sim, Session& session, Channel& channel, int64_t now) {
  // On a muted session SendPacket would drop the command, yet the channel would go on waiting for
  // its reply.
  if (!sim.options.creditCommands || channel.creditCommandPending || session.muted) return;
  const uint32_t free = FreeBuffers(sim, channel);
  if (free == 0) return;
  // With grant 8 and no busy buffers, a host holding 5 credits leaves 3 free and nothing is sent;
  // at 4 credits, 4 are free and a Credit of 4 goes out.
  if (channel.hostCredit == 0 || free * 2 >= static_cast<uint32_t>(sim.options.grant)) {
    SendCreditCommand(sim, session, channel, free, now);
  }
}

// Sends what the channel has to send, one packet per unit of credit from the host.
void FlushChannel(Sim& sim, Session& session, Channel& channel, int64_t now) {
  if (!channel.open) return;
  const int maxPayload = MaxPayload(session.sockets[channel.peerSocket].p2h);
  // Stopping while muted keeps the data and the credit in the channel; SendPacket would silently
  // discard the packet.
  while (channel.sendCredit > 0 && !session.muted && maxPayload > 0) {
    std::vector<uint8_t> payload;
    bool freesBuffer = false;
    // Echo data goes first. Produced data is made only when a packet can be sent, so it never
    // piles up.
    if (!channel.out.empty()) {
      payload = std::move(channel.out.front().bytes);
      freesBuffer = channel.out.front().freesBuffer;
      channel.out.pop_front();
    } else if (channel.produceLeft > 0) {
      uint64_t size = static_cast<uint64_t>(maxPayload);
      if (sim.options.produceChunk > 0) size = std::min<uint64_t>(size, static_cast<uint64_t>(sim.options.produceChunk));
      size = std::min(size, channel.produceLeft);
      const std::vector<uint8_t>& pattern = sim.options.producePattern;
      for (uint64_t i = 0; i < size; ++i) {
        // The position runs on across packets, so the content of the stream does not depend on how
        // it is split.
        const uint64_t k = channel.produceOffset + i;
        payload.push_back(pattern.empty() ? static_cast<uint8_t>(k % 251) : pattern[k % pattern.size()]);
      }
      channel.produceOffset += size;
      channel.produceLeft -= size;
    } else {
      break;
    }
    // Freed before the credit is worked out, so the same packet can return the buffer. With grant
    // 8, 6 credits out and 2 busy, the last piece leaves 1 busy and carries a credit of 1.
    if (freesBuffer && channel.busyBuffers > 0) channel.busyBuffers -= 1;
    // The credit field is a single byte; anything beyond 255 is left for the next packet or a
    // Credit command.
    const uint8_t credit = static_cast<uint8_t>(std::min<uint32_t>(FreeBuffers(sim, channel), 255));
    channel.hostCredit += credit;
    channel.sendCredit -= 1;
    SendPacket(sim, session, DataPacket(channel.hostSocket, channel.peerSocket, credit,
                                        payload.data(), payload.size()), now);
  }
  // Runs even when no data was sent, which is how a sink channel gives credit back.
  MaybeGrant(sim, session, channel, now);
}

Channel* FirstOpenChannel(Session& session) {
  for (Channel& channel : session.channels) {
    if (channel.open) return &channel;
  }
  return nullptr;
}

}  // namespace tavmux::sim::peripheral
