// A small MLC host over libmorven for the daemon's tests: the link bring-up as the module runs
// it, socket configuration and channel opens, and a bulk transfer that keeps the credit books
// of both directions. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavmux::test {

using Bytes = std::vector<uint8_t>;

struct MlcHost {
  int32_t handle = 0;
  Bytes in;                 // bytes read off the port, not yet taken as packets
  std::string failure;      // why the last step failed
};

Bytes Transaction(const Bytes& payload);
Bytes DataPacket(uint8_t hostSocket, uint8_t peerSocket, const Bytes& payload);

bool SetPortMode(MlcHost& host, uint8_t mode);
bool WriteAll(MlcHost& host, const Bytes& bytes);
// The next whole packet within timeoutMs; empty (and failure set) when none came.
Bytes NextPacket(MlcHost& host, int timeoutMs);
// Mode 0, a zero byte, the port drained, mode 77, Init and its reply.
bool BringUp(MlcHost& host);
// ConfigSocket with packets of `packetSize` both ways, then OpenChannel giving `credit`;
// returns the credit the peripheral granted, or -1.
int OpenChannel(MlcHost& host, uint8_t hostSocket, uint8_t peerSocket, uint16_t packetSize, uint16_t credit);
// Exit and its reply, then mode 0.
bool Release(MlcHost& host);

// Sends `out` on the channel (hostSocket, outPeer), and takes `inCount` bytes from
// (inHostSocket, inPeer) into *in, answering the peripheral's Credit commands and giving
// credit back as it takes packets. `outCredit` is the credit the open granted; `payload` the
// largest payload per packet.
bool Transfer(MlcHost& host, uint8_t outHostSocket, uint8_t outPeer, int outCredit, const Bytes& out,
              size_t payload, uint8_t inHostSocket, uint8_t inPeer, size_t inCount, Bytes* in,
              int timeoutMs);

// The bytes k % 251 for k = offset .. offset + n - 1 (what the peripheral produces).
Bytes Pattern(size_t n, size_t offset = 0);

}  // namespace tavmux::test
