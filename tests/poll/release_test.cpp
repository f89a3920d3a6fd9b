// A release whose Exit wait ends in a link reset: the reset releases the same channel, and
// the release that was waiting finds it done.
#include "mlc/mlc_fixture.h"

namespace tavmux::test {
namespace {

class ReleaseInResetTest : public MlcFixture {
 protected:
  // Port 0's last channel, released while its Exit wait meets a reset.
  void ReleaseThroughAResetInTheExitWait() {
    port_.Write(ExitCommand())
        // The Exit reply on a socket pair that is not the transaction channel's: it is taken
        // as the awaited reply, which lifts the shield, but it does not end the wait.
        .Receive({0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x88})
        // Then a data packet for no open channel: Error 7, and a reset inside the wait.
        .Receive(Packet(0x85, 1, {0x01}))
        .Write(ErrorPacket(wire::kErrorNoSuchChannel))
        // The reset's release of the channel ends the link without a second Exit.
        .Escape(0)
        .Write({0x00})
        .Close();
    ReleaseChannel(MakeChannelId(0, 0x80));
    port_.ExpectDone();  // one Exit, and no port call with the closed link's handle 0
  }
};

TEST_F(ReleaseInResetTest, ResetInsideTheExitWaitEndsTheReleaseOnceWithOneExit) {
  BringUp(0);
  AddStream(0, 0, 0, 2);  // port 0's last channel
  // A channel kept open on a second port.
  Link(1).initialized = 1;
  AddStream(1, 3, 1, 2);
  ASSERT_EQ(State().openChannelCount, 2);

  ReleaseThroughAResetInTheExitWait();

  EXPECT_EQ(Link(0).initialized, 0u);
  EXPECT_EQ(Link(0).port, 0);
  EXPECT_EQ(Link(0).channelCount, 0);
  EXPECT_EQ(Link(0).channelMap[0], -1);
  EXPECT_EQ(State().streamChannels[0].inUse, 0u);
  // The other port's channel is untouched and counted: the host keeps polling.
  EXPECT_EQ(State().openChannelCount, 1);
  EXPECT_EQ(Link(1).channelCount, 1);
  EXPECT_EQ(Link(1).channelMap[3], 1);
  EXPECT_EQ(State().streamChannels[1].inUse, 1u);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{}) << "neither stop nor close";

  ForgetChannels(1);
  Link(1).initialized = 0;
  EXPECT_EQ(State().openChannelCount, 0);
}

TEST_F(ReleaseInResetTest, ReleaseOfTheLastChannelAnywhereStillStopsThePolling) {
  // The same sequence with no other channel: the reset's release is the last one, and the
  // host hears stop and close once each.
  BringUp(0);
  AddStream(0, 0, 0, 2);
  ReleaseThroughAResetInTheExitWait();
  EXPECT_EQ(State().openChannelCount, 0);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_STOP, 0},
                                                  {TAVMUX_WM_CLOSE, 0, 0}}));
}

TEST_F(ReleaseInResetTest, AnOrdinaryExitWaitStillEndsTheLinkInOrder) {
  BringUp(0);
  AddStream(0, 0, 0, 2);
  ScriptLinkEnd(port_);
  ReleaseChannel(MakeChannelId(0, 0x80));
  port_.ExpectDone();
  EXPECT_EQ(Link(0).initialized, 0u);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_STOP, 0}}));
  // A second release of the same port after that also sends Exit again: nothing was left
  // marked as awaited.
  BringUp(0);
  AddStream(0, 1, 2, 3);
  ScriptLinkEnd(port_);
  ReleaseChannel(MakeChannelId(0, 0x81));
  port_.ExpectDone();
  HostMessages();
}

}  // namespace
}  // namespace tavmux::test
