// The wait of blocking reads and writes on the scripted port: what the start event and the
// later events move, the time-out, the end by a reset, two directions on one channel, and
// events that come after the wait is over.
#include <atomic>

#include "wait_fixture.h"

namespace tavmux::test {
namespace {

class WaitTest : public WaitFixture {
 protected:
  // Opens the stream channel with the first `stored` bytes of `sent` in its ring, and
  // scripts the rest to arrive, in one packet, when the test next runs a receive step.
  ChannelId OpenWithStored(const Bytes& sent, std::size_t stored);
};

constexpr uint8_t kStreamSocket = 0x80;
constexpr uint8_t kPacketSocket = 0x8A;

// A stream channel with a ring of four receive units.
OpenSpec StreamSpec() {
  OpenSpec spec;
  spec.size = 4096;
  spec.openCredit = 4;  // the ring in units of maxRecvPayload
  return spec;
}

// Payload of a data packet for the stream channel of peripheral socket 2.
Bytes StreamData(const Bytes& payload, uint8_t credit = 0) {
  return Packet(kStreamSocket, 2, payload, credit);
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

ChannelId WaitTest::OpenWithStored(const Bytes& sent, std::size_t stored) {
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  port_.Receive(StreamData(Slice(sent, 0, stored)));
  EXPECT_EQ(Receive(), Handled);
  if (stored < sent.size()) port_.Receive(StreamData(Slice(sent, stored, sent.size())));
  return id;
}

TEST_F(WaitTest, ReadWaitCopiesWhatIsStoredAtOnceAndTheRestAsPollsBringIt) {
  const Bytes sent = Pattern(100);
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  port_.Receive(StreamData(Slice(sent, 0, 40)));
  ASSERT_EQ(Receive(), Handled);
  port_.Receive(StreamData(Slice(sent, 40, 70))).Receive(StreamData(Slice(sent, 70, 100)));

  std::atomic<int> countAfterStart{-1};
  WhenWaiting(id, [&](WindowHandle w) {
    // The start event has copied the 40 stored bytes before any poll ran.
    EXPECT_TRUE(AwaitCount(w, 60));
    countAfterStart = platform::GetWindowWord(w, kWaitCountIndex);
    EXPECT_EQ(Receive(), Handled);
    EXPECT_TRUE(AwaitCount(w, 30));
    EXPECT_EQ(Receive(), Handled);
  });
  Bytes got(100);
  EXPECT_EQ(ChannelRead(id, got.data(), 100, 1, kForever), 100);
  JoinHelper();
  EXPECT_EQ(countAfterStart.load(), 60);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(WaitWindowOf(id), 0u);
  EXPECT_EQ(platform::OwnedWindowCount(), 1);  // the host window alone: the wait window is gone
  CloseLast(id);
}

TEST_F(WaitTest, WriteWaitSendsWhatTheCreditAllowsAtEachCreditEvent) {
  OpenSpec spec = StreamSpec();
  spec.maxSend = 1024;
  spec.grant = 2;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  const Bytes data = Pattern(5000);
  auto expectPacket = [&](std::size_t from, std::size_t n) { ExpectStreamPacket(data, from, n); };
  auto expectRequest = [&] {
    port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));
  };
  // The start event: the two credits, 2048 bytes; the credit is spent, so credit is asked for.
  expectPacket(0, 1024);
  expectPacket(1024, 1024);
  expectRequest();
  // The peripheral grants 2: two more packets, and the next request.
  port_.Receive(PeerCredit(kStreamSocket, 2, 2)).Write(CreditAnswer(0));
  expectPacket(2048, 1024);
  expectPacket(3072, 1024);
  expectRequest();
  // Then 3: the 904 bytes left go in one packet.
  port_.Receive(PeerCredit(kStreamSocket, 2, 3)).Write(CreditAnswer(0));
  expectPacket(4096, 904);

  WhenWaiting(id, [&](WindowHandle w) {
    EXPECT_TRUE(AwaitCount(w, 5000 - 2048));
    EXPECT_EQ(Receive(), Handled);
    EXPECT_TRUE(AwaitCount(w, 904));
    EXPECT_EQ(Receive(), Handled);
  });
  EXPECT_EQ(ChannelWrite(id, data.data(), 5000, 1, kForever), 5000);
  JoinHelper();
  port_.ExpectDone();
  LockState();
  EXPECT_EQ(Stream(id).sendCredit, 2);
  UnlockState();
  CloseLast(id);
}

// Time-out 0 on a clock that does not move: the start event and every event already
// queued are handled; the time-out comes only at the first turn after the tick advanced.
TEST_F(WaitTest, TimeoutZeroHandlesTheStartEventAndQueuedEventsFirst) {
  const Bytes sent = Pattern(100);
  const ChannelId id = OpenWithStored(sent, 40);
  WhenWaiting(id, [&](WindowHandle w) {
    EXPECT_TRUE(AwaitCount(w, 60));
    EXPECT_EQ(Receive(), Handled);
  });
  Bytes got(100);
  EXPECT_EQ(ChannelRead(id, got.data(), 100, 1, 0), 100);
  JoinHelper();
  EXPECT_EQ(got, sent);
  CloseLast(id);
}

TEST_F(WaitTest, TimeoutEndsAReadAtTheFirstTurnAfterItPassed) {
  struct Case {
    const char* name;
    uint32_t timeout;
  };
  for (const Case& c : {Case{"zero", 0}, Case{"250 ms", 250}}) {
    SCOPED_TRACE(c.name);
    const Bytes sent = Pattern(40);
    const ChannelId id = OpenWithStored(sent, 40);
    WhenWaiting(id, [&](WindowHandle w) {
      EXPECT_TRUE(AwaitCount(w, 60));
      // Not yet past: the wait goes on.
      port_.AdvanceClock(c.timeout);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(platform::IsWindow(w));
      port_.AdvanceClock(1);
    });
    Bytes got(100);
    EXPECT_EQ(ChannelRead(id, got.data(), 100, 1, c.timeout), -16);
    JoinHelper();
    // What the wait had copied is the caller's, and gone from the ring.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 40), sent);
    LockState();
    EXPECT_EQ(Stream(id).bytesAvailable, 0);
    UnlockState();
    CloseLast(id);
  }
}

// The last bytes arrive, and the time-out passes, before the wait runs its next turn: the
// count is tested first, so the read is complete.
TEST_F(WaitTest, LastBytesInTheTurnTheTimeoutPassesCompleteTheRead) {
  const Bytes sent = Pattern(100);
  const ChannelId id = OpenWithStored(sent, 40);
  WhenWaiting(id, [&](WindowHandle w) {
    EXPECT_TRUE(AwaitCount(w, 60));
    LockState();
    ReceiveLocked();
    port_.AdvanceClock(1000);
    UnlockState();
  });
  Bytes got(100);
  EXPECT_EQ(ChannelRead(id, got.data(), 100, 1, 500), 100);
  JoinHelper();
  EXPECT_EQ(got, sent);
  CloseLast(id);
}

// No time limit: a wait with nothing arriving goes on past any fake or real time, until the
// bytes come.
TEST_F(WaitTest, NoTimeLimitWaitsUntilFilled) {
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  const Bytes sent = Pattern(10);
  port_.Receive(StreamData(sent));
  WhenWaiting(id, [&](WindowHandle w) {
    port_.AdvanceClock(0x7FFFFFFF);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kWaitCheckIntervalMs));
    EXPECT_TRUE(platform::IsWindow(w));
    EXPECT_EQ(Receive(), Handled);
  });
  Bytes got(10);
  EXPECT_EQ(ChannelRead(id, got.data(), 10, 1, kForever), 10);
  JoinHelper();
  EXPECT_EQ(got, sent);
  CloseLast(id);
}

TEST_F(WaitTest, AResetEndsEveryKindOfWait) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t hostSocket;
    bool write;
    int32_t expected;
  };
  const Case cases[] = {
      {"stream read", 1, kStreamSocket, false, -16},
      {"stream write", 1, kStreamSocket, true, -6},
      {"packet read", 2, kPacketSocket, false, -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSpec spec = c.kind == 1 ? StreamSpec() : OpenSpec{};
    spec.grant = 0;
    const ChannelId id = OpenChannel(c.kind, spec, c.hostSocket);
    // A write with no credit asks for it first, and gets none.
    if (c.write) {
      port_.Write(CreditRequestCommand(c.hostSocket, 2)).Receive(CreditRequestReply(0, 0));
    }
    ScriptLinkEnd(port_);
    WhenWaiting(id, [&](WindowHandle) { ResetFromHelper(); });
    Bytes buffer(100);
    const int32_t result = c.write ? ChannelWrite(id, buffer.data(), 100, 1, kForever)
                                   : ChannelRead(id, buffer.data(), 100, 1, kForever);
    JoinHelper();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(IsValidChannelIdLocked(id), 0);
    port_.ExpectDone();
    (void)HostMessages();
  }
}

// A reader and a writer waiting at the same time on one stream channel: the data goes to
// the reader, the credit to the writer, and neither steals from the other.
TEST_F(WaitTest, AReaderAndAWriterWaitTogetherOnOneStreamChannel) {
  OpenSpec spec = StreamSpec();
  spec.maxSend = 100;
  spec.grant = 0;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  const Bytes inbound = Pattern(50);
  const Bytes outbound = Pattern(150, 7);
  port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));

  int32_t writeResult = 0;
  std::thread writer([&] { writeResult = ChannelWrite(id, outbound.data(), 150, 1, kForever); });
  const WindowHandle writeWait = AwaitWaiting(id);
  ASSERT_NE(writeWait, 0u);

  // Data with a credit byte of 2: the reader gets the bytes, the writer the credit.
  port_.Receive(StreamData(inbound, 2));
  port_.Write(Header(kStreamSocket, 2, 106))
      .Write(Bytes(outbound.begin(), outbound.begin() + 100))
      .Write(Header(kStreamSocket, 2, 56))
      .Write(Bytes(outbound.begin() + 100, outbound.end()));
  port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));
  WhenWaiting(id, [&](WindowHandle holder) {
    EXPECT_EQ(holder, writeWait);
    // The reader is linked as the writer's partner.
    EXPECT_TRUE(AwaitPartner(holder));
    EXPECT_EQ(Receive(), Handled);
  });
  Bytes got(50);
  EXPECT_EQ(ChannelRead(id, got.data(), 50, 1, kForever), 50);
  JoinHelper();
  writer.join();
  EXPECT_EQ(writeResult, 150);
  EXPECT_EQ(got, inbound);
  EXPECT_EQ(WaitWindowOf(id), 0u);
  port_.ExpectDone();
  CloseLast(id);
}

// When the first of two waits ends, the other takes over the slot and still gets its events.
TEST_F(WaitTest, ThePartnerTakesOverTheSlotWhenTheFirstWaitEnds) {
  OpenSpec spec = StreamSpec();
  spec.grant = 0;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  const Bytes inbound = Pattern(20);
  const Bytes outbound = Pattern(30, 3);
  port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));

  Bytes got(20);
  int32_t readResult = 0;
  std::thread reader([&] { readResult = ChannelRead(id, got.data(), 20, 1, kForever); });
  const WindowHandle readWait = AwaitWaiting(id);
  ASSERT_NE(readWait, 0u);
  port_.Receive(StreamData(inbound));
  port_.Receive(PeerCredit(kStreamSocket, 2, 1)).Write(CreditAnswer(0));
  port_.Write(Header(kStreamSocket, 2, 36)).Write(outbound);
  port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));
  WhenWaiting(id, [&](WindowHandle holder) {
    EXPECT_EQ(holder, readWait);
    EXPECT_TRUE(AwaitPartner(holder));
    const WindowHandle writeWait = platform::GetWindowLong(holder, kWaitPartnerIndex);
    EXPECT_EQ(Receive(), Handled);  // the data: the reader is done
    EXPECT_TRUE(Eventually([&] { return WaitWindowOf(id) == writeWait; }));
    EXPECT_EQ(Receive(), Handled);  // the credit, now at the writer in the slot
  });
  EXPECT_EQ(ChannelWrite(id, outbound.data(), 30, 1, kForever), 30);
  JoinHelper();
  reader.join();
  EXPECT_EQ(readResult, 20);
  EXPECT_EQ(got, inbound);
  port_.ExpectDone();
  CloseLast(id);
}

// A reset is told to the slot's holder only; it passes it on, so both waits end.
TEST_F(WaitTest, AResetEndsBothTheReaderAndTheWriterWaitingTogether) {
  OpenSpec spec = StreamSpec();
  spec.grant = 0;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  port_.Write(CreditRequestCommand(kStreamSocket, 2)).Receive(CreditRequestReply(0, 0));
  const Bytes outbound = Pattern(30);
  int32_t writeResult = 0;
  std::thread writer([&] { writeResult = ChannelWrite(id, outbound.data(), 30, 1, kForever); });
  const WindowHandle writeWait = AwaitWaiting(id);
  ASSERT_NE(writeWait, 0u);
  ScriptLinkEnd(port_);
  WhenWaiting(id, [&](WindowHandle holder) {
    EXPECT_TRUE(AwaitPartner(holder));
    ResetFromHelper();
  });
  Bytes got(20);
  EXPECT_EQ(ChannelRead(id, got.data(), 20, 1, kForever), -16);
  JoinHelper();
  writer.join();
  EXPECT_EQ(writeResult, -6);
  EXPECT_EQ(IsValidChannelIdLocked(id), 0);
  port_.ExpectDone();
  (void)HostMessages();
}

// One direction, one wait: a second reader gets -18 at once and the first goes on.
TEST_F(WaitTest, ASecondWaitOfTheSameDirectionIsRefused) {
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  const Bytes sent = Pattern(8);
  port_.Receive(StreamData(sent));
  Bytes got(8);
  int32_t first = 0;
  std::thread reader([&] { first = ChannelRead(id, got.data(), 8, 1, kForever); });
  const WindowHandle w = AwaitWaiting(id);
  ASSERT_NE(w, 0u);
  Bytes other(8);
  EXPECT_EQ(ChannelRead(id, other.data(), 8, 1, kForever), -18);
  EXPECT_EQ(WaitWindowOf(id), w);
  EXPECT_EQ(Receive(), Handled);
  reader.join();
  EXPECT_EQ(first, 8);
  EXPECT_EQ(got, sent);
  CloseLast(id);
}

// While only a read waits, a credit notice is not swallowed by it: it reaches the owner's
// window as if no wait were in progress.
TEST_F(WaitTest, ANoticeOfTheOtherDirectionGoesOnToTheOwnersWindow) {
  OpenSpec spec = StreamSpec();
  spec.grant = 0;
  spec.notify = host_;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  (void)HostMessages();
  const Bytes sent = Pattern(5);
  port_.Receive(PeerCredit(kStreamSocket, 2, 4)).Write(CreditAnswer(0)).Receive(StreamData(sent));
  WhenWaiting(id, [&](WindowHandle) {
    EXPECT_EQ(Receive(), Handled);  // the credit
    EXPECT_EQ(Receive(), Handled);  // the data
  });
  Bytes got(5);
  EXPECT_EQ(ChannelRead(id, got.data(), 5, 1, kForever), 5);
  JoinHelper();
  EXPECT_EQ(got, sent);
  std::vector<Posted> notices;
  for (const Posted& p : HostMessages()) {
    if (p.message == 0x500) notices.push_back(p);
  }
  EXPECT_EQ(notices, (std::vector<Posted>{{0x500, 42, MLC_EVENT_CREDIT}}));
  CloseLast(id);
}

// Events still queued for a wait window when its wait is over are dropped with the window:
// they neither read the ring into the caller's buffer nor take a packet.
TEST_F(WaitTest, EventsAfterTheWaitEndedAreDropped) {
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  const Bytes sent = Pattern(10);
  const Bytes later = Pattern(6, 100);
  port_.Receive(StreamData(sent)).Receive(StreamData(later));
  WindowHandle waited = 0;
  WhenWaiting(id, [&](WindowHandle w) {
    waited = w;
    LockState();
    ReceiveLocked();  // the 10 bytes, with their data event
    ReceiveLocked();  // 6 more, with no notice (the reader was told once)
    // Late events behind the one that completes the wait.
    EXPECT_TRUE(platform::PostMessage(w, WM_MLC_WAIT, 0, MLC_EVENT_DATA));
    EXPECT_TRUE(platform::PostMessage(w, WM_MLC_WAIT, 0, MLC_EVENT_DATA));
    UnlockState();
  });
  Bytes got(16, 0xEE);
  EXPECT_EQ(ChannelRead(id, got.data(), 10, 1, kForever), 10);
  JoinHelper();
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), sent);
  EXPECT_EQ(Bytes(got.begin() + 10, got.end()), Bytes(6, 0xEE));
  EXPECT_FALSE(platform::IsWindow(waited));
  EXPECT_FALSE(platform::PostMessage(waited, WM_MLC_WAIT, 0, MLC_EVENT_DATA));
  platform::Message m{};
  EXPECT_FALSE(platform::PeekMessage(&m, waited, false));
  LockState();
  EXPECT_EQ(Stream(id).bytesAvailable, 6);
  UnlockState();
  EXPECT_EQ(Read(id, 6), (std::pair<int32_t, Bytes>{6, later}));
  CloseLast(id);
}

TEST_F(WaitTest, ALatePacketEventDoesNotTakeTheNextPacket) {
  OpenSpec spec;
  spec.size = 1;  // two receive buffers
  spec.openCredit = 1;
  const ChannelId id = OpenChannel(2, spec, kPacketSocket);
  const Bytes first = Pattern(12);
  const Bytes second = Pattern(7, 50);
  port_.Receive(Packet(kPacketSocket, 5, first)).Receive(Packet(kPacketSocket, 5, second));
  WhenWaiting(id, [&](WindowHandle w) {
    LockState();
    ReceiveLocked();  // the first packet and its notice
    ReceiveLocked();  // the second and its notice, late for this wait
    EXPECT_TRUE(platform::PostMessage(w, WM_MLC_WAIT, 0, (7 << 16) | MLC_EVENT_PACKET));
    UnlockState();
  });
  Bytes got(64);
  EXPECT_EQ(ChannelRead(id, got.data(), 64, 1, kForever), 12);
  JoinHelper();
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 12), first);
  // The second packet is still held, for the next read.
  EXPECT_EQ(ChannelRead(id, nullptr, 0, 0, 0), 7);
  EXPECT_EQ(Read(id, 64), (std::pair<int32_t, Bytes>{7, second}));
  CloseLast(id);
}

// A packet too long for the buffer of a waiting read stays held and readable.
TEST_F(WaitTest, AWaitedPacketTooLongForTheBufferStaysReadable) {
  const ChannelId id = OpenChannel(2, OpenSpec{}, kPacketSocket);
  const Bytes packet = Pattern(20);
  port_.Receive(Packet(kPacketSocket, 5, packet));
  WhenWaiting(id, [&](WindowHandle) { EXPECT_EQ(Receive(), Handled); });
  Bytes small(16);
  EXPECT_EQ(ChannelRead(id, small.data(), 16, 1, kForever), -14);
  JoinHelper();
  EXPECT_EQ(Read(id, 20), (std::pair<int32_t, Bytes>{20, packet}));
  CloseLast(id);
}

// A write that fails on the port inside a write wait ends the wait with -17 (it would
// otherwise wait for credit on a failed port until the time-out).
TEST_F(WaitTest, AFailingWriteInsideAWriteWaitEndsItWithMinus17) {
  OpenSpec spec = StreamSpec();
  spec.maxSend = 100;
  spec.grant = 1;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  const Bytes data = Pattern(300);
  port_.WriteResult(Header(kStreamSocket, 2, 106), 0, 0);
  EXPECT_EQ(ChannelWrite(id, data.data(), 300, 1, kForever), -17);
  EXPECT_EQ(WaitWindowOf(id), 0u);
  EXPECT_EQ(platform::OwnedWindowCount(), 1);
  CloseLast(id);
}

// The packet went out but the credit request after it failed: the write inside the wait
// reports -6 without counting the bytes. Left to run, the wait would send the same bytes
// again at the next credit; it ends instead.
TEST_F(WaitTest, ACreditRequestFailingInsideAWriteWaitEndsItWithMinus6) {
  OpenSpec spec = StreamSpec();
  spec.maxSend = 100;
  spec.grant = 1;
  const ChannelId id = OpenChannel(1, spec, kStreamSocket);
  const Bytes data = Pattern(300);
  port_.Write(Header(kStreamSocket, 2, 106)).Write(Slice(data, 0, 100));
  port_.Write(CreditRequestCommand(kStreamSocket, 2));  // never answered
  EXPECT_EQ(ChannelWrite(id, data.data(), 300, 1, kForever), -6);
  port_.ExpectDone();
  EXPECT_EQ(WaitWindowOf(id), 0u);
  ScriptLinkEnd(port_);
  LockState();
  LinkReset(0, false);
  UnlockState();
  (void)HostMessages();
}

// A channel closed by another thread while a call waits on it: the close tells nobody, but
// the wait sees at its next quiet check that its channel is gone, and ends.
TEST_F(WaitTest, AWaitOnAChannelClosedMeanwhileEnds) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t hostSocket;
    bool write;
    int32_t expected;
  };
  for (const Case& c : {Case{"stream read", 1, kStreamSocket, false, -16},
                        Case{"stream write", 1, kStreamSocket, true, -6},
                        Case{"packet read", 2, kPacketSocket, false, -6}}) {
    SCOPED_TRACE(c.name);
    OpenSpec spec = c.kind == 1 ? StreamSpec() : OpenSpec{};
    if (c.write) spec.grant = 0;
    const ChannelId id = OpenChannel(c.kind, spec, c.hostSocket);
    if (c.write) {
      port_.Write(CreditRequestCommand(c.hostSocket, 2)).Receive(CreditRequestReply(0, 0));
    }
    ScriptClose(c.hostSocket, c.kind == 1 ? 2 : 5);
    ScriptLinkEnd(port_);
    WhenWaiting(id, [&](WindowHandle) { EXPECT_EQ(ChannelClose(id), 1); });
    Bytes buffer(10);
    const int32_t result = c.write ? ChannelWrite(id, buffer.data(), 10, 1, kForever)
                                   : ChannelRead(id, buffer.data(), 10, 1, kForever);
    EXPECT_EQ(result, c.expected);
    JoinHelper();
    port_.ExpectDone();
    (void)HostMessages();
  }
}

// A wait window destroyed under the wait (from another thread or process) ends the wait;
// its zeroed words are not taken for a completed count.
TEST_F(WaitTest, AWaitWindowDestroyedUnderTheWaitEndsIt) {
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  WhenWaiting(id, [&](WindowHandle w) { EXPECT_TRUE(platform::DestroyWindow(w)); });
  Bytes got(10);
  EXPECT_EQ(ChannelRead(id, got.data(), 10, 1, kForever), -16);
  JoinHelper();
  EXPECT_EQ(WaitWindowOf(id), 0u);
  CloseLast(id);
}

// The thread's queue is full, so the start event cannot be posted: it is handled in the
// wait's first turn all the same.
TEST_F(WaitTest, AStartEventThatCannotBePostedIsHandledAtOnce) {
  const Bytes sent = Pattern(40);
  const ChannelId id = OpenWithStored(sent, 40);
  (void)HostMessages();
  int posted = 0;
  while (platform::PostMessage(host_, platform::kMsgUser, 0, 0)) ++posted;
  ASSERT_EQ(posted, platform::kQueueCapacity);
  WhenWaiting(id, [&](WindowHandle w) {
    EXPECT_TRUE(AwaitCount(w, 60));
    port_.AdvanceClock(1);
  });
  Bytes got(100);
  EXPECT_EQ(ChannelRead(id, got.data(), 100, 1, 0), -16);
  JoinHelper();
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 40), sent);
  (void)HostMessages();
  CloseLast(id);
}

TEST_F(WaitTest, NullBufferWithTheWaitFlagIsASizeQuery) {
  OpenSpec spec = StreamSpec();
  spec.maxSend = 64;
  spec.grant = 3;
  const ChannelId stream = OpenChannel(1, spec, kStreamSocket);
  EXPECT_EQ(ChannelRead(stream, nullptr, 100, 1, kForever), 0);
  EXPECT_EQ(ChannelWrite(stream, nullptr, 100, 1, kForever), 192);
  // Reached directly, a stream wait without a buffer ends at once and makes no window.
  LockState();
  const WaitOutcome outcome = ChannelWait(stream, nullptr, 100, MLC_EVENT_DATA, kForever);
  UnlockState();
  EXPECT_EQ(outcome.result, 0);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.count, 100);
  EXPECT_EQ(platform::OwnedWindowCount(), 1);
  CloseLast(stream);
}

TEST_F(WaitTest, NoWaitWindowClassMeansMinus19AndNothingChanged) {
  const ChannelId id = OpenChannel(1, StreamSpec(), kStreamSocket);
  ASSERT_TRUE(platform::UnregisterWindowClass(kWaitWindowClass, instance_));
  Bytes buffer(10);
  EXPECT_EQ(ChannelRead(id, buffer.data(), 10, 1, kForever), -19);
  EXPECT_EQ(WaitWindowOf(id), 0u);
  EXPECT_EQ(platform::OwnedWindowCount(), 1);
  ASSERT_TRUE(platform::RegisterWindowClass(kWaitWindowClass, instance_, P1284WndProc,
                                            kWaitWindowExtraBytes, platform::kClassStyleGlobal));
  CloseLast(id);
}

// The wait window's procedure leaves every other message to the default procedure.
TEST_F(WaitTest, TheWaitProcedureLeavesOtherMessagesToTheDefault) {
  const WindowHandle w = platform::CreateHiddenWindow(kWaitWindowClass, instance_);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(P1284WndProc(w, platform::kMsgTimer, 0, 0), 0);
  EXPECT_TRUE(platform::IsWindow(w));
  EXPECT_EQ(P1284WndProc(w, platform::kMsgClose, 0, 0), 0);
  EXPECT_FALSE(platform::IsWindow(w));
}

}  // namespace
}  // namespace tavmux::test
