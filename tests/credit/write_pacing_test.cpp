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

TEST_F(WritePacingTest, WriteNeedingARequestWhileConfigSocketIsStillAwaitedFailsWithMinus6) {
  const ChannelId id = OpenWithoutCredit();
  // A second open whose ConfigSocket reply never comes: awaitedReply stays 7.
  port_.Write(ConfigSocketCommand(3, 0));
  EXPECT_EQ(Open(3, 1).result, MLC_ERR_CONFIG_SOCKET);
  ASSERT_EQ(State().portLinks[0].awaitedReply, 7);
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(ChannelWrite(id, "abc", 3, 0, 0), MLC_ERR_LINK);
  EXPECT_EQ(port_.CallCount(), calls) << "nothing was sent";
  CloseLast(id);
}

}  // namespace
}  // namespace tavmux::test
