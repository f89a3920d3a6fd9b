/*
 * Plays the host's end of an MLC link over the VCOMM calls, so that a test can bring a link up,
 * move data and take it down. Received bytes gather in host.in, and whole packets are cut from its
 * front by the length in their header; what is left over waits for the next call. A link is used
 * in the order BringUp, OpenChannel, packets or Transfer, then Release. A step that fails returns
 * false, -1 or an empty packet and leaves the reason in host.failure.
 */
#include "mlc_host.h"

#include <chrono>

#include <tavmux/morven.h>

namespace tavmux::test {

namespace {

using Clock = std::chrono::steady_clock;

// Two-byte fields go high byte first: 1030 is 0x0406, so Hi gives 4 and Lo gives 6.
uint8_t Hi(unsigned v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(unsigned v) { return static_cast<uint8_t>(v); }

bool Expired(Clock::time_point deadline) { return Clock::now() >= deadline; }

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Held at 0 because the caller converts it to unsigned, where a negative rest would become a
  // very long wait.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Takes what the port has now; false when the port failed.
bool ReadNow(MlcHost& host) {
  uint8_t chunk[65535];
  uint32_t received = 0;
  VCOMM_ReadComm(host.handle, chunk, sizeof(chunk), &received);
  host.in.insert(host.in.end(), chunk, chunk + received);
  if (received > 0) return true;
  // No bytes is not yet a failure: these two codes mean that nothing has arrived, and the caller
  // may wait and read again.
  const uint32_t error = VCOMM_GetLastError(host.handle);
  if (error != VCOMM_ERROR_NONE && error != VCOMM_ERROR_SHORT_READ) {
    host.failure = "port failure " + std::to_string(error);
    return false;
  }
  return true;
}

bool TakePacket(MlcHost& host, Bytes* packet) {
  // The header has 6 bytes, and the length in bytes 2 and 3 includes them: 0x01 0x32 is 306, a
  // payload of 300. A length under 6 is never taken, so NextPacket ends in its time-out.
  if (host.in.size() < 6) return false;
  const size_t length = static_cast<size_t>(host.in[2] << 8 | host.in[3]);
  if (length < 6 || host.in.size() < length) return false;
  packet->assign(host.in.begin(), host.in.begin() + static_cast<long>(length));
  host.in.erase(host.in.begin(), host.in.begin() + static_cast<long>(length));
  return true;
}

}  // namespace

Bytes Transaction(const Bytes& payload) {
  // The length field has 16 bits, so the payload may be at most 65529 bytes. Commands travel on
  // socket pair 0/0, which is how Transfer tells them from data.
  const size_t length = payload.size() + 6;
  Bytes packet = {0, 0, Hi(static_cast<unsigned>(length)), Lo(static_cast<unsigned>(length)), 0, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes DataPacket(uint8_t hostSocket, uint8_t peerSocket, const Bytes& payload) {
  const size_t length = payload.size() + 6;
  Bytes packet = {hostSocket, peerSocket, Hi(static_cast<unsigned>(length)), Lo(static_cast<unsigned>(length)), 0, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

bool SetPortMode(MlcHost& host, uint8_t mode) {
  // Only a return of exactly 1 counts as success.
  if (VCOMM_EscapeCommFunction(host.handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) == 1) return true;
  host.failure = "mode " + std::to_string(mode) + " refused (error " +
                 std::to_string(VCOMM_GetLastError(host.handle)) + ")";
  return false;
}

bool WriteAll(MlcHost& host, const Bytes& bytes) {
  uint32_t written = 0;
  VCOMM_WriteComm(host.handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
  // Judged by the count and not retried. After a short write the peer holds part of a packet, so
  // the link cannot simply be carried on.
  if (written == bytes.size()) return true;
  host.failure = "write of " + std::to_string(bytes.size()) + " took " + std::to_string(written) + " (error " +
                 std::to_string(VCOMM_GetLastError(host.handle)) + ")";
  return false;
}

Bytes NextPacket(MlcHost& host, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Bytes packet;
  for (;;) {
    // One read can bring several packets, so the buffer is looked at first; otherwise this could
    // wait for input that is already here.
    if (TakePacket(host, &packet)) return packet;
    if (!ReadNow(host)) return {};
    if (TakePacket(host, &packet)) return packet;
    // Checked only after a read and a second look, so a time-out of 0 still returns a packet the
    // port has ready.
    if (Expired(deadline)) {
      host.failure = "no whole packet within " + std::to_string(timeoutMs) + " ms (" +
                     std::to_string(host.in.size()) + " bytes pending)";
      return {};
    }
    // A wait that merely runs out is no error here: the loop reads once more and then meets the
    // deadline.
    if (VCOMM_WaitForInput(host.handle, static_cast<uint32_t>(MsLeft(deadline))) < 0) {
      host.failure = "wait failed (error " + std::to_string(VCOMM_GetLastError(host.handle)) + ")";
      return {};
    }
  }
}

bool BringUp(MlcHost& host) {
  if (!SetPortMode(host, 0) || !WriteAll(host, {0})) return false;
  // Drained in the idle mode by reads of 256 bytes, as the module does: what an earlier link
  // left is not part of this one.
  for (;;) {
    uint8_t drained[256];
    uint32_t received = 0;
    VCOMM_ReadComm(host.handle, drained, sizeof(drained), &received);
    if (received == 0) break;
  }
  // The buffer on this side may also hold remains of an earlier link, which would be taken for the
  // Init reply.
  host.in.clear();
  if (!SetPortMode(host, 77)) return false;
  if (!WriteAll(host, Transaction({0x00, 0x03}))) return false;
  const Bytes reply = NextPacket(host, 5000);
  if (reply == Transaction({0x80, 0x00, 0x03})) return true;
  // If no packet came, the reason NextPacket gave is kept; a packet with the wrong content gets
  // this one.
  if (host.failure.empty() || !reply.empty()) host.failure = "bad Init reply";
  return false;
}

// Returns the credit the peer grants, which may be 0, or -1 on failure. The socket is configured
// first and the channel opened second; each reply carries the request's number plus 0x80, so 0x07
// is answered by 0x87 and 0x01 by 0x81, followed by a result of 0.
int OpenChannel(MlcHost& host, uint8_t hostSocket, uint8_t peerSocket, uint16_t packetSize, uint16_t credit) {
  if (!WriteAll(host, Transaction({0x07, peerSocket, Hi(packetSize), Lo(packetSize), Hi(packetSize),
                                   Lo(packetSize), 0}))) {
    return -1;
  }
  const Bytes config = NextPacket(host, 5000);
  if (config.size() != 13 || config[6] != 0x87 || config[7] != 0) {
    host.failure = "bad ConfigSocket reply";
    return -1;
  }
  if (!WriteAll(host, Transaction({0x01, hostSocket, peerSocket, Hi(credit), Lo(credit)}))) return -1;
  const Bytes open = NextPacket(host, 5000);
  if (open.size() != 10 || open[6] != 0x81 || open[7] != 0) {
    host.failure = "bad OpenChannel reply";
    return -1;
  }
  return open[8] << 8 | open[9];
}

bool Release(MlcHost& host) {
  if (!WriteAll(host, Transaction({0x08}))) return false;
  // Data or credit packets may still be on their way ahead of the Exit reply, so up to 100 packets
  // are read and the others dropped. The port leaves its mode only after the reply has been read.
  for (int i = 0; i < 100; ++i) {
    const Bytes reply = NextPacket(host, 5000);
    if (reply.empty()) return false;
    if (reply == Transaction({0x88, 0x00})) return SetPortMode(host, 0);
  }
  host.failure = "no Exit reply";
  return false;
}

bool Transfer(MlcHost& host, uint8_t outHostSocket, uint8_t outPeer, int outCredit, const Bytes& out,
              size_t payload, uint8_t inHostSocket, uint8_t inPeer, size_t inCount, Bytes* in, int timeoutMs) {
  // One deadline covers the whole transfer, however many packets it takes.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  unsigned takenSinceCredit = 0;
  while (sent < out.size() || in->size() < inCount) {
    if (Expired(deadline)) {
      host.failure = "transfer stalled: " + std::to_string(sent) + " sent, " + std::to_string(in->size()) +
                     " received, credit " + std::to_string(outCredit);
      return false;
    }
    if (sent < out.size() && outCredit > 0) {
      // Each packet costs one credit whatever its size: 2500 bytes at a payload of 1024 go out as
      // 1024, 1024 and 452 for 3 credits. Sending goes first; packets are read only when credit or
      // data has run out.
      const size_t n = std::min(payload, out.size() - sent);
      const Bytes chunk(out.begin() + static_cast<long>(sent), out.begin() + static_cast<long>(sent + n));
      if (!WriteAll(host, DataPacket(outHostSocket, outPeer, chunk))) return false;
      sent += n;
      outCredit -= 1;
      continue;
    }
    const Bytes packet = NextPacket(host, MsLeft(deadline));
    if (packet.empty()) return false;
    if (packet[0] == inHostSocket && packet[1] == inPeer) {
      in->insert(in->end(), packet.begin() + 6, packet.end());
      // Hand the buffers back a few at a time, as a reader frees its ring.
      if (++takenSinceCredit == 4) {
        // Credit goes back in fours, so the channel should be opened with at least 4: a peer given
        // fewer would run out before the fourth packet arrives.
        if (!WriteAll(host, Transaction({0x03, inHostSocket, inPeer, 0, 4}))) return false;
        takenSinceCredit = 0;
      }
    } else if (packet[0] == outHostSocket && packet[1] == outPeer && packet.size() == 6) {
      // A packet with a header and no payload carries nothing but credit, in byte 4.
      outCredit += packet[4];
    } else if (packet[0] == 0 && packet.size() >= 8 && packet[6] == 0x03 && packet.size() == 11) {
      // The peer's Credit command names the socket in byte 7 and the amount in bytes 9 and 10. It
      // is answered even when it concerns another socket, as it is a request that expects a reply.
      if (packet[7] == outHostSocket) outCredit += packet[9] << 8 | packet[10];
      if (!WriteAll(host, Transaction({0x83, 0x00}))) return false;
    } else if (packet[0] == 0 && packet.size() >= 8 && packet[6] == 0x83) {
      // a Credit of ours was taken
    } else {
      host.failure = "unexpected packet of " + std::to_string(packet.size()) + " bytes, first " +
                     std::to_string(packet[0]) + "/" + std::to_string(packet.size() > 6 ? packet[6] : 0);
      return false;
    }
  }
  return true;
}

Bytes Pattern(size_t n, size_t offset) {
  // The period of 251 does not divide a power of two, so data shifted by a 256-byte block shows up
  // as a mismatch. The offset continues a longer run: from offset 250 the bytes are 250, 0, 1.
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((offset + i) % 251);
  return bytes;
}

}  // namespace tavmux::test
