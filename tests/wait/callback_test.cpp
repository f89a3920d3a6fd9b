// Callback windows: the owner's function is called in the opening thread, without the lock,
// only for a channel that still holds what the notice was about, only at an address that
// is code, and never when the owner gave a window of its own.
#include <tavmux/applet.h>

#include <mutex>
#include <vector>

#include "wait_fixture.h"

namespace tavmux::test {
namespace {

struct Call {
  uint32_t port;
  uint32_t event;
  uint32_t notifyParam;
  uint32_t length;
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << "(" << c.port << ", " << c.event << ", " << c.notifyParam << ", " << c.length
             << ")";
}

std::mutex callsGuard;
std::vector<Call> calls;
ChannelId readInCallback = 0;  // non-zero: the callback reads a packet of this channel
int32_t readInCallbackResult = 0;
int32_t pollInCallbackResult = 0;
uint64_t notCode[4] = {};  // data, not code

void Record(uint32_t port, uint32_t event, uint32_t notifyParam, uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(callsGuard);
    calls.push_back({port, event, notifyParam, length});
  }
  if (readInCallback != 0) {
    // The callback runs without the lock, so the module's entries work from inside it.
    uint8_t buffer[256];
    readInCallbackResult = ChannelRead(readInCallback, buffer, sizeof(buffer), 0, 0);
    pollInCallbackResult = MLCPollChannels();
  }
}
const uintptr_t kRecord = reinterpret_cast<uintptr_t>(&Record);

class CallbackTest : public WaitFixture {
 protected:
  void SetUp() override {
    WaitFixture::SetUp();
    calls.clear();
    readInCallback = 0;
    readInCallbackResult = 0;
    pollInCallbackResult = 0;
  }
  static std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(callsGuard);
    return calls;
  }
  // Dispatches what is queued for the window in this thread.
  static int Dispatch(WindowHandle window) {
    int n = 0;
    platform::Message m{};
    while (platform::PeekMessage(&m, window, true)) {
      platform::DispatchMessage(m);
      ++n;
    }
    return n;
  }
  // The same, recording each message before it is dispatched.
  static std::vector<Posted> DispatchRecording(WindowHandle window) {
    std::vector<Posted> seen;
    platform::Message m{};
    while (platform::PeekMessage(&m, window, true)) {
      seen.push_back({m.message, m.wParam, m.lParam});
      platform::DispatchMessage(m);
    }
    return seen;
  }
  ChannelId OpenPackets(uintptr_t callback, WindowHandle notify = 0) {
    OpenSpec spec;
    spec.size = 1;  // two receive buffers
    spec.openCredit = 1;
    spec.callback = callback;
    spec.notify = notify;
    return OpenChannel(2, spec, 0x8A);
  }
  WindowHandle CallbackWindowOf(ChannelId id) {
    LockState();
    const WindowHandle w = Packets(id).callbackWindow;
    UnlockState();
    return w;
  }
};

TEST_F(CallbackTest, APacketNoticeCallsTheOwnerWithTheLengthOfThePacketHeld) {
  const ChannelId id = OpenPackets(kRecord);
  const WindowHandle w = CallbackWindowOf(id);
  ASSERT_NE(w, 0u);
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  LockState();
  const auto ref = static_cast<intptr_t>(LiveChannelRef(id));
  UnlockState();
  EXPECT_EQ(ref & 0xFFFF, id);
  EXPECT_EQ(TakeMessages(w), (std::vector<Posted>{{WM_MLC_CALLBACK, MLC_EVENT_PACKET, ref}}));
  // Dispatched by hand: the same message, now through the procedure.
  EXPECT_EQ(CallBackWndProc(w, WM_MLC_CALLBACK, MLC_EVENT_PACKET, id), 0);
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, MLC_EVENT_PACKET, 42, 9}}));
  EXPECT_EQ(Read(id, 64).first, 9);
  CloseLast(id);
}

TEST_F(CallbackTest, APacketNoticeHandledAfterThePacketWasReadCallsNothing) {
  const ChannelId id = OpenPackets(kRecord);
  const WindowHandle w = CallbackWindowOf(id);
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Read(id, 64).first, 9);  // read before the notice is handled
  EXPECT_EQ(Dispatch(w), 1);
  EXPECT_EQ(Calls(), std::vector<Call>{});
  CloseLast(id);
}

TEST_F(CallbackTest, TheResetCallbackOfAChannelOnPortIndex2ComesThroughMessage0x469) {
  ScriptBringUp(port_, 2);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  const OpenResult r = Open(2, 1, std::nullopt, 0, 2, 0, kRecord);
  ASSERT_EQ(r.result, 1);
  ASSERT_EQ(r.id, 0x280);
  LockState();
  const WindowHandle w = Stream(r.id).callbackWindow;
  UnlockState();
  ASSERT_NE(w, 0u);
  ScriptLinkEnd(port_);
  LockState();
  LinkReset(2, false);
  UnlockState();
  // Behind the credit notice of the open (for a channel now gone, so it calls nothing).
  const std::vector<Posted> handled = DispatchRecording(w);
  ASSERT_GE(handled.size(), 2u);
  EXPECT_EQ(handled[handled.size() - 2], (Posted{0x469, 42, static_cast<intptr_t>(kRecord)}));
  EXPECT_EQ(handled.back(), (Posted{TAVMUX_WM_CLOSE, 0, 0}));  // from the close
  EXPECT_EQ(Calls(), (std::vector<Call>{{2, MLC_EVENT_RESET, 42, 0}}));
  // The window went once what was queued for it was handled.
  EXPECT_FALSE(platform::IsWindow(w));
  (void)HostMessages();
}

TEST_F(CallbackTest, AChannelWithAWindowAndACallbackNotifiesTheWindowOnly) {
  const ChannelId id = OpenPackets(kRecord, host_);
  EXPECT_EQ(CallbackWindowOf(id), 0u);
  (void)HostMessages();
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{0x500, 42, (9 << 16) | MLC_EVENT_PACKET}}));
  EXPECT_EQ(Calls(), std::vector<Call>{});
  EXPECT_EQ(Read(id, 64).first, 9);
  CloseLast(id);
}

TEST_F(CallbackTest, AnAddressThatIsNotCodeIsSkipped) {
  const uintptr_t data = reinterpret_cast<uintptr_t>(&notCode[0]);
  const ChannelId id = OpenPackets(data);
  const WindowHandle w = CallbackWindowOf(id);
  ASSERT_NE(w, 0u);
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Dispatch(w), 1);  // a call would have jumped into data and crashed
  // The reset message carries its address itself: the same test holds for it.
  struct Case {
    const char* name;
    intptr_t address;
    std::vector<Call> expected;
  };
  const Case cases[] = {{"zero", 0, {}},
                        {"data", static_cast<intptr_t>(data), {}},
                        {"code", static_cast<intptr_t>(kRecord), {{1, MLC_EVENT_RESET, 7, 0}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    EXPECT_EQ(CallBackWndProc(w, WM_MLC_LINKRESET + 1, 7, c.address), 0);
    EXPECT_EQ(Calls(), c.expected);
  }
  EXPECT_EQ(Read(id, 64).first, 9);
  CloseLast(id);
}

// A notice for a channel whose record has since gone to another channel (of another
// process, whose callback address means nothing here) calls nothing.
TEST_F(CallbackTest, ANoticeForAnotherChannelsRecordCallsNothing) {
  const ChannelId id = OpenPackets(kRecord);
  const WindowHandle w = CallbackWindowOf(id);
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  const WindowHandle stranger = platform::CreateHiddenWindow(kCallbackWindowClass, instance_);
  ASSERT_NE(stranger, 0u);
  EXPECT_EQ(CallBackWndProc(stranger, WM_MLC_CALLBACK, MLC_EVENT_PACKET, id), 0);
  EXPECT_EQ(CallBackWndProc(w, WM_MLC_CALLBACK, MLC_EVENT_PACKET, id + 1), 0);
  EXPECT_EQ(CallBackWndProc(w, WM_MLC_CALLBACK, MLC_EVENT_PACKET, 0x0393), 0);
  EXPECT_EQ(Calls(), std::vector<Call>{});
  platform::DestroyWindow(stranger);
  EXPECT_EQ(Read(id, 64).first, 9);
  EXPECT_EQ(Dispatch(w), 1);
  CloseLast(id);
}

TEST_F(CallbackTest, ACallbackMayCallTheModulesEntryPoints) {
  const ChannelId id = OpenPackets(kRecord);
  const WindowHandle w = CallbackWindowOf(id);
  readInCallback = id;
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Dispatch(w), 1);
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, MLC_EVENT_PACKET, 42, 9}}));
  EXPECT_EQ(readInCallbackResult, 9);
  EXPECT_EQ(pollInCallbackResult, 1);
  EXPECT_EQ(ChannelRead(id, nullptr, 0, 0, 0), 0);
  readInCallback = 0;
  CloseLast(id);
}

// The thread that opened the channel has ended, and its callback window with it: notices
// go nowhere, and nothing is called or crashes.
TEST_F(CallbackTest, ACallbackWindowWhoseThreadHasEndedGetsNothing) {
  ChannelId id = 0;
  std::thread opener([&] { id = OpenPackets(kRecord); });
  opener.join();
  ASSERT_NE(id, 0);
  const WindowHandle w = CallbackWindowOf(id);
  EXPECT_FALSE(platform::IsWindow(w));
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Calls(), std::vector<Call>{});
  EXPECT_EQ(Read(id, 64).first, 9);
  CloseLast(id);
}

TEST_F(CallbackTest, OtherMessagesGoToTheDefaultProcedure) {
  WindowHandle w = 0;
  ASSERT_EQ(MakeCallbackWindow(&w), 1);
  EXPECT_EQ(CallBackWndProc(w, WM_MLC_LINKRESET + 3, 0, static_cast<intptr_t>(kRecord)), 0);
  EXPECT_EQ(Calls(), std::vector<Call>{});
  EXPECT_TRUE(platform::IsWindow(w));
  EXPECT_EQ(CallBackWndProc(w, platform::kMsgClose, 0, 0), 0);
  EXPECT_FALSE(platform::IsWindow(w));
}

}  // namespace
}  // namespace tavmux::test
