// Channels that move data on the wire of a scripted port: opens with chosen payload sizes
// and credit, the receive step under the lock, and the wire of a close or a reset.
#pragma once

#include <cstring>
#include <numeric>

#include "channels/transfer.h"
#include "data_pattern.h"
#include "../channels/channel_fixture.h"

namespace tavmux::test {

// The test pattern (see data_pattern.h) from byte `first` on.
inline Bytes Pattern(std::size_t n, std::size_t first = 0) {
  return PatternBytes(n, static_cast<uint32_t>(first % 251));
}

struct OpenSpec {
  uint16_t maxSend = 2048;
  uint16_t maxRecv = 1024;
  std::optional<uint16_t> size;  // ring size asked (stream); non-zero: two buffers (packet)
  uint16_t openCredit = 0;       // what the OpenChannel command grants the peripheral
  uint16_t grant = 1;            // credit in the OpenChannel reply
  WindowHandle notify = 0;
  uintptr_t callback = 0;
  bool bringUp = true;  // first channel of the link
  bool configure = true;  // first channel on the peripheral socket
};

class DataFixture : public ChannelFixture {
 protected:
  // Opens a stream channel (peripheral socket 2) or a packet channel (5) as `spec` says,
  // scripting its wire. The channel's id; the test fails when the open does.
  ChannelId OpenChannel(uint8_t kind, const OpenSpec& spec, uint8_t hostSocket) {
    const uint8_t peer = kind == 1 ? 2 : 5;
    if (spec.bringUp) ScriptBringUp(port_);
    if (spec.configure) {
      port_.Write(ConfigSocketCommand(peer, 0))
          .Receive(ConfigSocketReply(0, static_cast<uint16_t>(spec.maxSend + 6),
                                     static_cast<uint16_t>(spec.maxRecv + 6), 0));
    }
    port_.Write(OpenChannelCommand(hostSocket, peer, spec.openCredit))
        .Receive(OpenChannelReply(0, spec.grant));
    const OpenResult r = Open(peer, kind, spec.size, 0, 0, spec.notify, spec.callback);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.id, hostSocket);
    return r.id;
  }

  // One receive step, as a poll takes it.
  ReceiveOutcome Receive() {
    uint8_t code = 0;
    LockState();
    const ReceiveOutcome outcome = ReceivePacket(0, &code, 0);
    UnlockState();
    return outcome;
  }

  // The wire of closing the link's last channel, and the close.
  void CloseLast(ChannelId id) {
    const bool stream = (id & 0xFF) < kFirstPacketHostSocket;
    ScriptClose(static_cast<uint8_t>(id & 0xFF), stream ? 2 : 5);
    ScriptLinkEnd(port_);
    EXPECT_EQ(ChannelClose(id), 1);
  }

  // The wire of a refusal with `error` and the reset that ends the link's channels.
  void ScriptRefusal(uint8_t error) {
    port_.Write(ErrorPacket(error));
    ScriptLinkEnd(port_);
  }

  StreamChannel& StreamRecord(ChannelId id) { return const_cast<StreamChannel&>(Stream(id)); }
  PacketChannel& PacketRecord(ChannelId id) { return const_cast<PacketChannel&>(Packets(id)); }

  // The ring's bytes as this process sees them.
  Bytes RingBytes(ChannelId id) {
    LockState();
    const StreamChannel& channel = Stream(id);
    const auto* ring = static_cast<const uint8_t*>(ResolveBuffer(channel.bufBase, channel.bufSize));
    Bytes bytes = ring != nullptr ? Bytes(ring, ring + channel.bufSize) : Bytes{};
    UnlockState();
    return bytes;
  }

  // A read of up to n bytes without waiting; the result and the bytes read.
  std::pair<int32_t, Bytes> Read(ChannelId id, int32_t n) {
    // Never empty: a null buffer would make the read a size query.
    Bytes bytes(std::max<std::size_t>(static_cast<std::size_t>(std::max(n, 0)) & 0xFFFF, 1));
    const int32_t result = ChannelRead(id, bytes.data(), n, 0, 0);
    bytes.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
    return {result, bytes};
  }
};

}  // namespace tavmux::test
