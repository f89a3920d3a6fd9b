// Socket configuration and channel allocation, on the wire of a scripted port.
#include "channel_fixture.h"

#include "channels/transfer.h"

namespace tavmux::test {
namespace {

using SocketTest = ChannelFixture;

TEST_F(SocketTest, ConfigSocketGoesOutOncePerSocketAndAReusedEntryKeepsItsFirstLevel) {
  ScriptBringUp(port_);
  ScriptConfig(2, 5, 9);
  ScriptOpenChannel(0x80, 2, 0);
  // The second open to socket 2 asks for level 3: nothing is sent for the socket.
  ScriptOpenChannel(0x8A, 2, 0);
  const OpenResult stream = Open(2, 1, std::nullopt, 5);
  const OpenResult packet = Open(2, 2, std::nullopt, 3);
  ASSERT_EQ(stream.result, 1);
  ASSERT_EQ(packet.result, 1);
  EXPECT_EQ(stream.level, 9);
  EXPECT_EQ(packet.level, 9);
  EXPECT_EQ(stream.id, 0x0080);
  EXPECT_EQ(packet.id, 0x008A);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPollStartMsg});

  ScriptClose(0x80, 2);
  ScriptClose(0x8A, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(stream.id), 1);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  EXPECT_EQ(ChannelClose(packet.id), 1);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStopMsg, kCloseMsg}));
}

TEST_F(SocketTest, AnEleventhSocketFailsWithoutWritingWhileTheLinkStaysUp) {
  ScriptBringUp(port_);
  std::vector<ChannelId> ids;
  for (uint8_t peer = 1; peer <= 10; ++peer) {
    ScriptConfig(peer);
    ScriptOpenChannel(static_cast<uint8_t>(0x80 + peer - 1), peer, 0);
    const OpenResult r = Open(peer, 1);
    ASSERT_EQ(r.result, 1) << "peer " << int(peer);
    ids.push_back(r.id);
  }
  // A closed channel does not give its socket entry back while the link lives.
  ScriptClose(0x80, 1);
  ASSERT_EQ(ChannelClose(ids.front()), 1);
  ids.erase(ids.begin());
  port_.ExpectDone();
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(Open(11, 1).result, -20);
  EXPECT_EQ(port_.CallCount(), calls);
  // The entries of sockets 1..10 can still be used without ConfigSocket.
  ScriptOpenChannel(0x80, 1, 0);
  const OpenResult again = Open(1, 1);
  ASSERT_EQ(again.result, 1);
  ids.push_back(again.id);

  // Closes all ten at once, without CloseChannel; the last release ends the link.
  ScriptLinkEnd(port_);
  ASSERT_EQ(ChannelCloseAll(0), 1);
  EXPECT_EQ(State().portLinks[0].initialized, 0u);
}

struct RefusedConfig {
  const char* name;
  Bytes reply;
};

class ConfigRefusalTest : public ChannelFixture,
                          public ::testing::WithParamInterface<RefusedConfig> {};

// A refusal, and a reply that allows no payload towards the host (no channel could receive
// on it and credit arithmetic would divide by zero), both fail with -5 and leave the entry
// free: the next open configures the socket again.
TEST_P(ConfigRefusalTest, FailsWithMinusFiveAndTheNextOpenConfiguresAgain) {
  ScriptBringUp(port_);
  port_.Write(ConfigSocketCommand(3, 0)).Receive(GetParam().reply);
  const OpenResult refused = Open(3, 1, 2000);
  EXPECT_EQ(refused.result, -5);
  EXPECT_EQ(refused.id, 0xFFFF);  // nothing allocated
  const PortLink& link = State().portLinks[0];
  EXPECT_EQ(link.initialized, 1u);
  for (const SocketEntry& entry : link.sockets) EXPECT_EQ(entry.inUse, 0u);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kCloseMsg});
  EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{});

  ScriptConfig(3);
  ScriptOpenChannel(0x80, 3, 1);
  const OpenResult opened = Open(3, 1, 2000);
  ASSERT_EQ(opened.result, 1);
  EXPECT_EQ(opened.size, 1024);
  ScriptClose(0x80, 3);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(opened.id), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ConfigRefusalTest,
    ::testing::ValuesIn([] {
      // Sizes below 7 leave no payload, or, through the 16-bit "size - 6", payload limits of
      // 65530 to 65535 that the length field cannot carry: a header whose length field is
      // 0 to 5 would pass as a payload that long, and a write that long would go out behind
      // a length field wrapped to 0 to 5. Either direction is refused.
      std::vector<RefusedConfig> cases = {{"Refused", ConfigSocketReply(1)}};
      static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int size = 0; size <= 6; ++size) {
          n.push_back("HostToPeripheral" + std::to_string(size));
          n.push_back("PeripheralToHost" + std::to_string(size));
        }
        return n;
      }();
      for (uint16_t size = 0; size <= 6; ++size) {
        cases.push_back({names[2 * size].c_str(), ConfigSocketReply(0, size, 0x0406)});
        cases.push_back({names[2 * size + 1].c_str(), ConfigSocketReply(0, 0x0806, size)});
      }
      return cases;
    }()),
    [](const auto& p) { return std::string(p.param.name); });

// The largest sizes a ConfigSocket reply can give (65535, header included) leave payloads of
// 65529, whose packets the length field carries exactly; a length field below 6 is refused.
TEST_F(SocketTest, LargestSizesFitTheLengthFieldBothWays) {
  ScriptBringUp(port_);
  port_.Write(ConfigSocketCommand(3, 0)).Receive(ConfigSocketReply(0, 0xFFFF, 0xFFFF));
  ScriptOpenChannel(0x80, 3, 1, 3);
  const OpenResult r = Open(3, 1, 0xFFFF);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.size, 65529);

  // 65530 bytes: one packet of the whole length 0xFFFF, then one of 7.
  Bytes data(65530);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  port_.Write(Header(0x80, 3, 0xFFFF))
      .Write(Bytes(data.begin(), data.begin() + 65529))
      .Write(Header(0x80, 3, 7))
      .Write(Bytes(data.begin() + 65529, data.end()));
  EXPECT_EQ(ChannelWrite(r.id, data.data(), 65530, 0, 0), 65530);

  uint8_t code = 0;
  port_.Receive(Concat({Header(0x80, 3, 0xFFFF), Bytes(65529, 0x5A)}));
  LockState();
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  UnlockState();
  EXPECT_EQ(Stream(r.id).bytesAvailable, 65529);

  // A length field of 5 would be a payload of 65535: Error 5, and the link is reset.
  port_.Receive(Header(0x80, 3, 0x0005)).Write(ErrorPacket(5));
  ScriptLinkEnd(port_);
  LockState();
  EXPECT_EQ(ReceivePacket(0, &code, 0), Failed);
  UnlockState();
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 0);
  (void)HostMessages();
}

TEST_F(SocketTest, AllocationTakesTheLowestFreeHostSocketAndRecord) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  for (uint8_t hs = 0x80; hs <= 0x82; ++hs) ScriptOpenChannel(hs, 2, 0);
  const OpenResult a = Open(2, 1);
  const OpenResult b = Open(2, 1);
  const OpenResult c = Open(2, 1);
  ASSERT_EQ(c.id, 0x0082);
  ScriptClose(0x81, 2);
  ASSERT_EQ(ChannelClose(b.id), 1);
  EXPECT_EQ(State().portLinks[0].channelMap[1], -1);

  ScriptOpenChannel(0x81, 2, 0);
  const OpenResult d = Open(2, 1);
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.id, 0x0081);
  EXPECT_EQ(State().portLinks[0].channelMap[1], 1);  // record 1 was the lowest free one
  EXPECT_EQ(State().portLinks[0].channelCount, 3);
  EXPECT_EQ(State().openChannelCount, 3);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelCloseAll(0), 1);
  (void)a;
}

// Fills the ten records of a kind on port 0.
void FillPort0(ChannelFixture& f, ScriptedPort& port, uint8_t kind,
               std::vector<ChannelId>* ids) {
  ScriptBringUp(port);
  const uint8_t first = kind == 1 ? 0x80 : 0x8A;
  for (int i = 0; i < 10; ++i) {
    if (i == 0) {
      port.Write(ConfigSocketCommand(2, 0)).Receive(ConfigSocketReply(0));
    }
    port.Write(OpenChannelCommand(static_cast<uint8_t>(first + i), 2, 0))
        .Receive(OpenChannelReply(0, 0));
    uint16_t id = 0;
    uint8_t level = 0;
    ASSERT_EQ(ChannelOpen(7, 0, 2, kind, nullptr, &id, 0, 0, 0, 0, &level), 1);
    ids->push_back(id);
  }
  (void)f;
}

TEST_F(SocketTest, NoFreeHostSocketOnThePortIsMinusFour) {
  std::vector<ChannelId> ids;
  FillPort0(*this, port_, 1, &ids);
  port_.ExpectDone();
  EXPECT_EQ(Open(2, 1).result, -4);
  EXPECT_EQ(State().openChannelCount, 10);
  EXPECT_EQ(State().portLinks[0].sockets[0].inUse, 1u);
  ScriptLinkEnd(port_);
  ChannelCloseAll(0);
}

struct RecordsTaken {
  uint8_t kind;
  int expected;
};
class RecordsTakenTest : public ChannelFixture,
                         public ::testing::WithParamInterface<RecordsTaken> {};

// With port 0 holding every record of a kind, port 1 has free host sockets but no record.
TEST_P(RecordsTakenTest, AnOpenOnAnotherPortFindsNoRecord) {
  std::vector<ChannelId> ids;
  FillPort0(*this, port_, GetParam().kind, &ids);
  // The scripted port hands out one handle, which both links then share.
  ScriptBringUp(port_, 1);
  port_.Write(ConfigSocketCommand(4, 0)).Receive(ConfigSocketReply(0));
  const uint8_t kind = GetParam().kind;
  const OpenResult r = Open(4, kind, std::nullopt, 0, 1);
  EXPECT_EQ(r.result, GetParam().expected);
  // The link and its socket entry stay; nothing was taken.
  const PortLink& link = State().portLinks[1];
  EXPECT_EQ(link.initialized, 1u);
  EXPECT_EQ(link.sockets[0].inUse, 1u);
  EXPECT_EQ(link.channelCount, 0);
  EXPECT_EQ(State().openChannelCount, 10);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPollStartMsg});
  port_.ExpectDone();
  ScriptLinkEnd(port_);
  ChannelCloseAll(0);
  (void)ids;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordsTakenTest,
                         ::testing::Values(RecordsTaken{1, -21}, RecordsTaken{2, -22}));

}  // namespace
}  // namespace tavmux::test
