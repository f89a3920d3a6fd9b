// Channel close: with the CloseChannel exchange, without it, all channels of a port, and by
// a link reset, on the wire of a scripted port.
#include "channel_fixture.h"

namespace tavmux::test {
namespace {

using CloseTest = ChannelFixture;

TEST_F(CloseTest, AnAcceptedCloseFreesTheChannelItsBuffersAndItsWindow) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 2);
  const OpenResult r = Open(2, 1, 3000, 0, 0, 0, reinterpret_cast<uintptr_t>(&HostProc));
  ASSERT_EQ(r.result, 1);
  const WindowHandle window = Stream(r.id).callbackWindow;
  ASSERT_TRUE(platform::IsWindow(window));
  EXPECT_EQ(platform::OpenBufferHandleCount(), 1);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPollStartMsg});

  port_.Write({0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x80, 0x02})
      .Receive(CloseChannelReply(0));
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  EXPECT_FALSE(platform::IsWindow(window));
  EXPECT_EQ(Process().buffers.ringHandle[0], 0);
  EXPECT_EQ(State().portLinks[0].channelMap[0], -1);
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 0);
  // The last channel of the last port: poll stop, then the close request.
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStopMsg, kCloseMsg}));
}

TEST_F(CloseTest, ARefusedCloseLeavesTheChannelOpenAndASecondCloseAsksAgain) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x8A, 2, 1);
  const OpenResult r = Open(2, 2, 1);
  ASSERT_EQ(r.result, 1);
  const std::vector<std::string> buffers = BufferObjects(sandbox_);
  ASSERT_EQ(buffers.size(), 3u);
  const int handles = platform::OpenBufferHandleCount();

  ScriptClose(0x8A, 2, 1);
  EXPECT_EQ(ChannelClose(r.id), -13);
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 1);
  EXPECT_EQ(Packets(r.id).open, 1u);
  EXPECT_EQ(BufferObjects(sandbox_), buffers);
  EXPECT_EQ(platform::OpenBufferHandleCount(), handles);
  EXPECT_EQ(ChannelAttach(r.id), 1);  // still usable
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPollStartMsg});

  ScriptClose(0x8A, 2, 0);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStopMsg, kCloseMsg}));
}

TEST_F(CloseTest, AnUnansweredCloseKeepsTheChannelAndTheAwaitedReply) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1);
  const OpenResult r = Open(2, 1, 1024);
  ASSERT_EQ(r.result, 1);
  port_.Write(CloseChannelCommand(0x80, 2));  // no reply within the packet time-out
  EXPECT_EQ(ChannelClose(r.id), -13);
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 1);
  EXPECT_EQ(Stream(r.id).bytesConsumed, 0);
  EXPECT_EQ(State().portLinks[0].awaitedReply, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelCloseAll(0), 1);
}

TEST_F(CloseTest, AnUnwritableCloseClosesLocally) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1);
  const OpenResult r = Open(2, 1, 1024);
  ASSERT_EQ(r.result, 1);
  port_.WriteResult(CloseChannelCommand(0x80, 2), 0, 3);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 0);
}

TEST_F(CloseTest, AnInvalidIdIsMinusTenAndTheHostWindowClosesOnlyWhenNothingIsOpen) {
  for (uint32_t id : {0x0380u, 0x0194u, 0x017Fu, 0x0080u, 0x1008Au}) {
    EXPECT_EQ(ChannelClose(id), -10) << std::hex << id;
    EXPECT_EQ(HostMessages(), std::vector<Posted>{kCloseMsg});
  }
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  ScriptOpenChannel(0x81, 2, 0);
  const OpenResult a = Open(2, 1);
  const OpenResult b = Open(2, 1);
  ASSERT_EQ(b.result, 1);
  HostMessages();
  ScriptClose(0x80, 2);
  ASSERT_EQ(ChannelClose(a.id), 1);
  // A stale id, and ids of free slots, with a channel still open: nothing is posted.
  for (uint32_t id : {uint32_t{a.id}, 0x0082u, 0x008Bu}) {
    EXPECT_EQ(ChannelClose(id), -10) << std::hex << id;
  }
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  EXPECT_EQ(IsValidChannelIdLocked(b.id), 1);
  ScriptClose(0x81, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(b.id), 1);
}

TEST_F(CloseTest, CloseAllClosesEveryChannelOfThePortWithoutCloseChannel) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1);
  ScriptOpenChannel(0x81, 2, 0);
  ScriptConfig(3);
  ScriptOpenChannel(0x8A, 3, 1);
  const OpenResult a = Open(2, 1, 1024);
  const OpenResult b = Open(2, 1);
  const OpenResult p = Open(3, 2, 10);
  ASSERT_EQ(p.result, 1);
  HostMessages();
  // The one Exit comes with the release of 0x8A, the last channel.
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelCloseAll(0), 1);
  for (ChannelId id : {a.id, b.id, p.id}) EXPECT_EQ(IsValidChannelIdLocked(id), 0);
  EXPECT_EQ(State().portLinks[0].initialized, 0u);
  // Poll stop, and no close request from this entry.
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPollStopMsg});
  // A port whose link is down: nothing happens.
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(ChannelCloseAll(1), 1);
  EXPECT_EQ(port_.CallCount(), calls);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
}

// A peripheral that breaks the link during a close: the reset tells every owner, closes
// every channel of the port and leaves nothing; the close reports -13.
TEST_F(CloseTest, ALinkResetDuringACloseClosesEveryChannelOfThePort) {
  const WindowHandle notify = platform::CreateHiddenWindow("ChannelTestHost", instance_);
  ASSERT_NE(notify, 0u);
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1);
  ScriptOpenChannel(0x8A, 2, 1);
  const OpenResult s = Open(2, 1, 1024, 0, 0, notify);
  const OpenResult p = Open(2, 2, 1, 0, 0, notify);
  ASSERT_EQ(p.result, 1);
  ASSERT_EQ(BufferObjects(sandbox_).size(), 4u);
  HostMessages();

  port_.Write(CloseChannelCommand(0x80, 2)).Receive(PeerError(3));
  ScriptLinkEnd(port_);  // the reset's release of the last channel ends the link orderly
  EXPECT_EQ(ChannelClose(s.id), -13);
  EXPECT_EQ(IsValidChannelIdLocked(s.id), 0);
  EXPECT_EQ(IsValidChannelIdLocked(p.id), 0);
  EXPECT_EQ(State().portLinks[0].port, 0);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStopMsg, kCloseMsg, kCloseMsg}));
  const std::vector<Posted> notices = TakeMessages(notify);
  // The stream channel's first credit came with its OpenChannel reply.
  EXPECT_EQ(notices, (std::vector<Posted>{{0x500, 42, MLC_EVENT_CREDIT},
                                          {0x500, 42, MLC_EVENT_RESET},
                                          {0x500, 42, MLC_EVENT_RESET}}));
  platform::DestroyWindow(notify);
}

// A channel whose owner gave only a callback hears of a link reset through its callback
// window: the reset notice, queued just before the reset closes the channel, is still
// handled, and the window goes only after it.
TEST_F(CloseTest, ALinkResetStillReachesTheCallbackWindowOfAClosedChannel) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1, 0);
  const auto callback = reinterpret_cast<uintptr_t>(&HostProc);
  const OpenResult r = Open(2, 1, 1024, 0, 0, 0, callback);
  ASSERT_EQ(r.result, 1);
  const WindowHandle window = Stream(r.id).callbackWindow;
  ASSERT_TRUE(platform::IsWindow(window));
  HostMessages();

  port_.Write(CloseChannelCommand(0x80, 2)).Receive(PeerError(3));
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), -13);
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 0);

  std::vector<Posted> queued;
  platform::Message m{};
  while (platform::PeekMessage(&m, window, false)) {
    queued.push_back({m.message, m.wParam, m.lParam});
    ASSERT_TRUE(platform::PeekMessage(&m, window, true));
    platform::DispatchMessage(m);
  }
  EXPECT_EQ(queued, (std::vector<Posted>{{WM_MLC_LINKRESET, 42, static_cast<intptr_t>(callback)},
                                         {TAVMUX_WM_CLOSE, 0, 0}}));
  EXPECT_FALSE(platform::IsWindow(window));
  HostMessages();
}

}  // namespace
}  // namespace tavmux::test
