// The credit an OpenChannel reply carries reaches the channel's owner from inside the open.
#include "channels/channel_fixture.h"

namespace tavmux::test {
namespace {

class OpenCreditTest : public ChannelFixture {};

TEST_F(OpenCreditTest, OpenChannelReplyWithCreditPostsTheCreditNoticeDuringTheOpen) {
  // The owner's notices go to the host window itself, so one queue shows the order: the
  // start notice of the allocation, then the credit notice of the reply, before the open
  // returned and without any poll.
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0, 3);
  const OpenResult r = Open(2, 1, std::nullopt, 0, 0, host_);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(Stream(r.id).sendCredit, 3);
  EXPECT_EQ(HostMessages(),
            (std::vector<Posted>{kPollStartMsg, {0x500, 42, MLC_EVENT_CREDIT}}));
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStopMsg, kCloseMsg}));
}

void IgnoreEvent(uint32_t, uint32_t, uint32_t, uint32_t) {}

TEST_F(OpenCreditTest, WithoutANotifyWindowTheCreditNoticeGoesToTheCallbackWindow) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0, 1);
  const OpenResult r =
      Open(2, 1, std::nullopt, 0, 0, 0, reinterpret_cast<uintptr_t>(&IgnoreEvent));
  ASSERT_EQ(r.result, 1);
  const WindowHandle callbackWindow = Stream(r.id).callbackWindow;
  ASSERT_NE(callbackWindow, 0u);
  EXPECT_EQ(TakeMessages(callbackWindow),
            (std::vector<Posted>{{WM_MLC_CALLBACK, MLC_EVENT_CREDIT,
                                  static_cast<intptr_t>(RefOf(Stream(r.id)))}}));
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  HostMessages();
}

}  // namespace
}  // namespace tavmux::test
