// Request pacing as a stream write meets it on an ordinary link, through the locked write
// entry and the poll.
#include "channels/channel_fixture.h"
#include "channels/poll.h"
#include "channels/transfer.h"

namespace tavmux::test {
namespace {

class WritePacingTest : public ChannelFixture {
 protected:
  // A stream channel 0x80 <-> 2 without ring, opened with no send credit.
  ChannelId OpenWithoutCredit() {
    ScriptBringUp(port_);
    ScriptConfig(2);
    ScriptOpenChannel(0x80, 2, 0, 0);
    const OpenResult r = Open(2, 1);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Stream(r.id).sendCredit, 0);
    return r.id;
  }
  void CloseLast(ChannelId id) {
    ScriptClose(0x80, 2);
    ScriptLinkEnd(port_);
    EXPECT_EQ(ChannelClose(id), 1);
    HostMessages();
  }
};

TEST_F(WritePacingTest, WriteWithoutCreditAsksOnceAndNotAgainUntilThePeripheralGrants) {
  const ChannelId id = OpenWithoutCredit();
  port_.Write(CreditRequestCommand(0x80, 2)).Receive(CreditRequestReply(0, 0));
  EXPECT_EQ(ChannelWrite(id, "abc", 3, 0, 0), 0);
  EXPECT_NE(Stream(id).creditRequests, 0);
  port_.ExpectDone();
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(ChannelWrite(id, "abc", 3, 0, 0), 0);
  EXPECT_EQ(port_.CallCount(), calls) << "no second request while the first brought nothing";

  // The peripheral's own Credit command, taken by a poll, clears the count.
  port_.Receive(PeerCredit(0x80, 2, 1)).Write(CreditAnswer(0));
  EXPECT_EQ(PollChannels(), 1);
  EXPECT_EQ(Stream(id).sendCredit, 1);
  EXPECT_EQ(Stream(id).creditRequests, 0);

  // The write spends it, and having spent the last unit asks again at once.
  port_.Write(Header(0x80, 2, 9))
      .Write({'a', 'b', 'c'})
      .Write(CreditRequestCommand(0x80, 2))
      .Receive(CreditRequestReply(0, 0));
  EXPECT_EQ(ChannelWrite(id, "abc", 3, 0, 0), 3);
  EXPECT_EQ(Stream(id).sendCredit, 0);
  CloseLast(id);
}

// A second open whose reply never comes: the peripheral is not trusted with the next
// command on that link. The link is reset (the first channel closed, its owner's writes
// refused as on a gone channel), and the next open brings it up afresh on its first try.
struct UnansweredOpenCase {
  const char* name;
  uint8_t peer;    // 3: a new peripheral socket, whose ConfigSocket goes unanswered
  int result;      // what the open gives
};
void PrintTo(const UnansweredOpenCase& c, std::ostream* out) { *out << c.name; }

class UnansweredOpenTest : public WritePacingTest, public ::testing::WithParamInterface<UnansweredOpenCase> {};

TEST_P(UnansweredOpenTest, ResetsTheLinkAndTheNextOpenBringsItUp) {
  const UnansweredOpenCase& c = GetParam();
  const ChannelId id = OpenWithoutCredit();
  if (c.peer == 3) {
    port_.Write(ConfigSocketCommand(3, 0));
  } else {
    port_.Write(OpenChannelCommand(0x81, 2, 0));
  }
  ScriptLinkEnd(port_);
  EXPECT_EQ(Open(c.peer, 1).result, c.result);
  EXPECT_EQ(State().portLinks[0].initialized, 0u);
  EXPECT_EQ(State().portLinks[0].port, 0);
  EXPECT_EQ(State().portLinks[0].awaitedReply, kNoReplyAwaited);
  EXPECT_EQ(State().openChannelCount, 0);
  EXPECT_EQ(ChannelWrite(id, "abc", 3, 0, 0), MLC_ERR_BAD_CHANNEL);
  port_.ExpectDone();

  ScriptBringUp(port_);
  ScriptConfig(c.peer);
  ScriptOpenChannel(0x80, c.peer, 0, 0);
  const OpenResult again = Open(c.peer, 1);
  EXPECT_EQ(again.result, 1);
  ScriptClose(0x80, c.peer);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(again.id), 1);
  HostMessages();
}

INSTANTIATE_TEST_SUITE_P(Replies, UnansweredOpenTest,
                         ::testing::Values(UnansweredOpenCase{"ConfigSocket", 3, MLC_ERR_CONFIG_SOCKET},
                                           UnansweredOpenCase{"OpenChannel", 2, MLC_ERR_OPEN_CHANNEL}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
