// Waits whose thread's queue cannot take their notices: a read on the host window's own
// thread, whose prompts to poll fill that queue while the wait runs, and waits that start
// with the queue already full of another window's messages. Every wait completes all the
// same, with every byte in order: a notice that finds no room wakes the wait, which then
// looks at the ring, the credit or the held packet itself.
#include <atomic>

#include "wait_fixture.h"

namespace tavmux::test {
namespace {

constexpr uint8_t kStreamSocket = 0x80;
constexpr uint8_t kPacketSocket = 0x8A;

class FullQueueTest : public WaitFixture {
 protected:
  // Runs `deliver` on the helper thread once the call waits, as another thread's polls
  // would; `deliver` returns false when the wait stopped taking what it was given. Then the
  // helper waits (10 s at most) for the wait to end. A wait that stalled is ended by a
  // link reset, so that the call returns and the test fails on its result instead of
  // hanging; *stalled tells.
  void DeliverWhileWaiting(ChannelId id, std::function<bool(WindowHandle)> deliver,
                           std::atomic<bool>* stalled) {
    WhenWaiting(id, [this, id, deliver = std::move(deliver), stalled](WindowHandle w) {
      const bool delivered = deliver(w);
      if (delivered && Eventually([&] { return !platform::IsWindow(w); })) return;
      *stalled = true;
      ScriptLinkEnd(port_);
      ResetFromHelper();
    });
  }

  // One stream data packet per payload, each received only once the reader has taken
  // everything before it, so that every read empties the ring. False when the ring was not
  // emptied for 10 s.
  bool FeedStream(ChannelId id, const Bytes& data, std::size_t packetSize) {
    for (std::size_t at = 0; at < data.size(); at += packetSize) {
      const std::size_t n = std::min(packetSize, data.size() - at);
      const Bytes payload(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Looked at without sleeping in between: 20000 turns of a millisecond each would make
      // the helper, not the wait, the slow part.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (bool taken = false; !taken; std::this_thread::yield()) {
        if (std::chrono::steady_clock::now() > until) return false;
        LockState();
        taken = Stream(id).bytesAvailable == 0;
        if (taken) {
          port_.Receive(Packet(kStreamSocket, 2, payload));
          EXPECT_EQ(ReceiveLocked(), Handled);
        }
        UnlockState();
      }
    }
    return true;
  }

  // Fills this thread's queue with messages for a window of its own that nobody reads
  // during the wait.
  void FillQueue() {
    other_ = platform::CreateHiddenWindow("ChannelTestHost", instance_);
    ASSERT_NE(other_, 0u);
    (void)HostMessages();
    while (platform::PostMessage(other_, platform::kMsgUser + 1, 0, 0)) ++queued_;
    ASSERT_EQ(queued_, static_cast<std::size_t>(platform::kQueueCapacity));
  }

  void TearDown() override {
    JoinHelper();
    if (other_ != 0) platform::DestroyWindow(other_);
    WaitFixture::TearDown();
  }

  WindowHandle other_ = 0;
  std::size_t queued_ = 0;
};

// 20000 one-byte packets through a 256-byte ring, read in one blocking call on the thread
// that owns the host window: every read that empties the ring prompts the host to poll,
// and those prompts fill the thread's queue long before the read is done.
TEST_F(FullQueueTest, ReadOnTheHostWindowsThreadTakesEveryOneBytePacket) {
  struct Case {
    const char* name;
    uint32_t timeout;
  };
  for (const Case& c : {Case{"no time limit", kForever}, Case{"60 s limit", 60000}}) {
    SCOPED_TRACE(c.name);
    OpenSpec spec;
    spec.maxRecv = 64;
    spec.size = 256;
    spec.openCredit = 4;
    const ChannelId id = OpenChannel(1, spec, kStreamSocket);
    const Bytes sent = Pattern(20000);
    std::atomic<bool> stalled{false};
    DeliverWhileWaiting(id, [&](WindowHandle) { return FeedStream(id, sent, 1); }, &stalled);
    Bytes got(sent.size());
    const int32_t result =
        ChannelRead(id, got.data(), static_cast<int32_t>(got.size()), 1, c.timeout);
    JoinHelper();
    EXPECT_FALSE(stalled.load()) << "the wait stopped taking data";
    EXPECT_EQ(result, 20000);
    EXPECT_EQ(got, sent);
    // The read's prompts to poll filled the queue while it waited (those that found no
    // room are lost; the host polls at its next look anyway).
    EXPECT_EQ(HostMessages().size(), static_cast<std::size_t>(platform::kQueueCapacity));
    if (!stalled) CloseLast(id);
    port_.ExpectDone();
  }
}

// Each kind of wait, started while the thread's queue holds no room for even its start
// event: the data, the credit or the packet comes from another thread's receive steps.
TEST_F(FullQueueTest, EveryKindOfWaitCompletesWhileTheQueueIsFull) {
  FillQueue();

  {
    SCOPED_TRACE("stream read");
    std::atomic<bool> stalled{false};
    OpenSpec spec;
    spec.size = 4096;
    spec.openCredit = 4;
    const ChannelId id = OpenChannel(1, spec, kStreamSocket);
    const Bytes sent = Pattern(3000);
    DeliverWhileWaiting(id, [&](WindowHandle) { return FeedStream(id, sent, 100); }, &stalled);
    Bytes got(sent.size());
    EXPECT_EQ(ChannelRead(id, got.data(), 3000, 1, kForever), 3000);
    JoinHelper();
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(stalled.load()) << "the wait stopped taking what came";
    if (!stalled) CloseLast(id);
  }

  {
    SCOPED_TRACE("stream write");
    std::atomic<bool> stalled{false};
    OpenSpec spec;
    spec.size = 4096;
    spec.openCredit = 4;
    spec.maxSend = 1024;
    spec.grant = 2;
    const ChannelId id = OpenChannel(1, spec, kStreamSocket);
    const Bytes data = Pattern(3000);
    // The two credits at the start and the request that brings none; then 2 credits from
    // the peripheral, of which the last 952 bytes take one.
    ExpectStreamPacket(data, 0, 1024);
    ExpectStreamPacket(data, 1024, 1024);
    port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));
    DeliverWhileWaiting(
        id,
        [&](WindowHandle w) {
          if (!AwaitCount(w, 3000 - 2048)) return false;
          LockState();
          port_.Receive(PeerCredit(kStreamSocket, 2, 2)).Write(CreditAnswer(0));
          ExpectStreamPacket(data, 2048, 952);
          EXPECT_EQ(ReceiveLocked(), Handled);
          UnlockState();
          return true;
        },
        &stalled);
    EXPECT_EQ(ChannelWrite(id, data.data(), 3000, 1, kForever), 3000);
    JoinHelper();
    EXPECT_FALSE(stalled.load()) << "the wait stopped taking what came";
    if (!stalled) CloseLast(id);
  }

  {
    SCOPED_TRACE("packet read");
    std::atomic<bool> stalled{false};
    const ChannelId id = OpenChannel(2, OpenSpec{}, kPacketSocket);
    const Bytes sent = Pattern(300, 9);
    DeliverWhileWaiting(
        id,
        [&](WindowHandle) {
          LockState();
          port_.Receive(Packet(kPacketSocket, 5, sent));
          EXPECT_EQ(ReceiveLocked(), Handled);
          UnlockState();
          return true;
        },
        &stalled);
    Bytes got(1024);
    EXPECT_EQ(ChannelRead(id, got.data(), 1024, 1, kForever), 300);
    JoinHelper();
    got.resize(300);
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(stalled.load()) << "the wait stopped taking what came";
    if (!stalled) CloseLast(id);
  }
  // The messages that filled the queue are all still there: no wait took or dropped one.
  EXPECT_EQ(TakeMessages(other_).size(), queued_);
  port_.ExpectDone();
}

}  // namespace
}  // namespace tavmux::test
