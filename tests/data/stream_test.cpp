// Stream channels on the wire of a scripted port: the ring's edges and wrap-around, what an
// arrival adds, every refusal, the data notice and the host's prompt, writes cut into
// packets, and every length a caller can pass.
#include <climits>

#include "channels/wait.h"
#include "data_fixture.h"

namespace tavmux::test {
namespace {

using StreamTest = DataFixture;

constexpr Posted kPrompt{TAVMUX_WM_TIMER, 0, 0};

OpenSpec WithoutRing(uint16_t maxSend, uint16_t grant) {
  OpenSpec spec;
  spec.maxSend = maxSend;
  spec.grant = grant;
  return spec;
}

OpenSpec Ring(uint16_t size, uint16_t maxRecv = 1024) {
  OpenSpec spec;
  spec.size = size;
  spec.maxRecv = maxRecv;
  spec.openCredit = static_cast<uint16_t>(size / maxRecv);
  spec.grant = 0;
  return spec;
}

TEST_F(StreamTest, AReadEndingAtTheRingEndRestsThereAndTheNextReadStartsAtTheBase) {
  const ChannelId id = OpenChannel(1, Ring(2048), 0x80);
  port_.Receive(Packet(0x80, 2, Pattern(1024, 0))).Receive(Packet(0x80, 2, Pattern(1024, 1024)));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Stream(id).writePtr, 1024u);
  EXPECT_EQ(Receive(), Handled);
  // A store that ends on the ring's end leaves the write position on its base.
  EXPECT_EQ(Stream(id).writePtr, 0u);
  EXPECT_EQ(Stream(id).bytesAvailable, 2048);
  EXPECT_EQ(RingBytes(id), Pattern(2048));

  EXPECT_EQ(Read(id, 2048), std::make_pair(2048, Pattern(2048)));
  EXPECT_EQ(Stream(id).readPtr, 2048u);  // on the end, not wrapped

  port_.Receive(Packet(0x80, 2, Pattern(100, 2048)));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Stream(id).writePtr, 100u);
  EXPECT_EQ(Read(id, 500), std::make_pair(100, Pattern(100, 2048)));
  EXPECT_EQ(Stream(id).readPtr, 100u);
  // Three units of ring space came back: two packets read whole, one read and unfilled.
  EXPECT_EQ(Stream(id).bytesConsumed, 3 * 1024);
  CloseLast(id);
}

TEST_F(StreamTest, APayloadThatWrapsIsStoredAndReadInTwoPieces) {
  const ChannelId id = OpenChannel(1, Ring(2048), 0x80);
  port_.Receive(Packet(0x80, 2, Pattern(1024))).Receive(Packet(0x80, 2, Pattern(1000, 1024)));
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Read(id, 2024), std::make_pair(2024, Pattern(2024)));

  const Bytes wrapping = Pattern(1000, 7);
  port_.Receive(Packet(0x80, 2, wrapping));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Stream(id).writePtr, 976u);
  const Bytes ring = RingBytes(id);
  EXPECT_EQ(Bytes(ring.begin() + 2024, ring.end()), Bytes(wrapping.begin(), wrapping.begin() + 24));
  EXPECT_EQ(Bytes(ring.begin(), ring.begin() + 976), Bytes(wrapping.begin() + 24, wrapping.end()));

  EXPECT_EQ(Read(id, 1000), std::make_pair(1000, wrapping));
  EXPECT_EQ(Stream(id).readPtr, 976u);
  EXPECT_EQ(Stream(id).bytesAvailable, 0);
  CloseLast(id);
}

TEST_F(StreamTest, APacketHoldsAWholeUnitOfRingSpace) {
  const ChannelId id = OpenChannel(1, Ring(1024, 512), 0x80);
  port_.Receive(Packet(0x80, 2, Pattern(10), 3));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Stream(id).bytesAvailable, 10);
  EXPECT_EQ(Stream(id).bytesConsumed, 502);
  EXPECT_EQ(Stream(id).sendCredit, 3);  // the packet's credit byte
  CloseLast(id);
}

// --- refusals: the Error, the reset, and nothing stored ------------------------------------

// The refused packet's payload is never read, so only its header is sent (a short payload
// sends part of it); what comes after the Error is the orderly end of the reset link.
struct RefusalCase {
  const char* name;
  std::optional<uint16_t> ring;
  uint16_t maxRecv;
  std::vector<Bytes> accepted;  // packets stored before
  Bytes refused;
  uint8_t error;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class StreamRefusalTest : public DataFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StreamRefusalTest, SendsTheErrorAndResetsTheLink) {
  const RefusalCase& c = GetParam();
  OpenSpec spec = Ring(c.ring.value_or(0), c.maxRecv);
  spec.size = c.ring;
  const ChannelId id = OpenChannel(1, spec, 0x80);
  for (const Bytes& packet : c.accepted) {
    port_.Receive(packet);
    ASSERT_EQ(Receive(), Handled);
  }
  port_.Receive(c.refused);
  ScriptRefusal(c.error);
  EXPECT_EQ(Receive(), Failed);
  EXPECT_EQ(IsValidChannelIdLocked(id), 0);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStartMsg, kPollStopMsg, kCloseMsg}));
}

INSTANTIATE_TEST_SUITE_P(
    Packets, StreamRefusalTest,
    ::testing::Values(
        RefusalCase{"Overfill", 1024, 1024, {Packet(0x80, 2, Pattern(1000))},
                    Header(0x80, 2, 6 + 25), 1},
        RefusalCase{"OverfillByOneByte", 1024, 512,
                    {Packet(0x80, 2, Pattern(512)), Packet(0x80, 2, Pattern(500))},
                    Header(0x80, 2, 6 + 13), 1},
        RefusalCase{"OverTheReceivePayload", 2048, 1024, {}, Header(0x80, 2, 6 + 1025), 5},
        RefusalCase{"OverTheReceivePayloadAndTheRoom", 1024, 1024,
                    {Packet(0x80, 2, Pattern(1000))}, Header(0x80, 2, 6 + 1025), 5},
        RefusalCase{"OverTheReceivePayloadWithoutRing", std::nullopt, 512, {},
                    Header(0x80, 2, 6 + 513), 5},
        RefusalCase{"WithoutRing", std::nullopt, 1024, {}, Header(0x80, 2, 6 + 10), 1},
        RefusalCase{"ShortPayload", 2048, 1024, {}, Concat({Header(0x80, 2, 106), Pattern(40)}), 6},
        RefusalCase{"AnotherPeripheralSocket", 2048, 1024, {}, Header(0x80, 3, 6 + 10), 7},
        RefusalCase{"AHostSocketWithoutChannel", 2048, 1024, {}, Header(0x81, 2, 6 + 10), 7}),
    [](const auto& p) { return std::string(p.param.name); });

// A short payload that wraps stores nothing: the positions stay where they were.
TEST_F(StreamTest, AShortPayloadThatWrapsLeavesTheRingPositionsAsTheyWere) {
  const ChannelId id = OpenChannel(1, Ring(2048), 0x80);
  port_.Receive(Packet(0x80, 2, Pattern(1024))).Receive(Packet(0x80, 2, Pattern(1000)));
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Read(id, 2024).first, 2024);
  LockState();
  State().portLinks[0].awaitedReply = wire::kExit;  // no reset follows a refusal then
  UnlockState();
  port_.Receive(Concat({Header(0x80, 2, 106), Pattern(40)})).Write(ErrorPacket(6));
  EXPECT_EQ(Receive(), Failed);
  EXPECT_EQ(Stream(id).writePtr, 2024u);
  EXPECT_EQ(Stream(id).bytesAvailable, 0);
  LockState();
  State().portLinks[0].awaitedReply = kNoReplyAwaited;
  UnlockState();
  CloseLast(id);
}

// Ring positions come from the shared record; positions that do not fit the ring make it a
// channel without ring rather than a read or write outside the buffer.
TEST_F(StreamTest, RingPositionsOutsideTheRingAreNeverFollowed) {
  const ChannelId id = OpenChannel(1, Ring(1024), 0x80);
  struct Case {
    uint32_t writePtr;
    uint32_t readPtr;
    uint16_t available;
  };
  char buffer[64] = {};
  for (const Case& c : {Case{1024, 0, 0}, Case{0, 1025, 10}, Case{0, 0, 1025}}) {
    SCOPED_TRACE(c.writePtr + c.readPtr + c.available);
    StreamRecord(id).writePtr = c.writePtr;
    StreamRecord(id).readPtr = c.readPtr;
    StreamRecord(id).bytesAvailable = c.available;
    EXPECT_EQ(ChannelRead(id, buffer, 64, 0, 0), -11);
  }
  StreamRecord(id).writePtr = 1024;
  StreamRecord(id).readPtr = 0;
  StreamRecord(id).bytesAvailable = 0;
  port_.Receive(Header(0x80, 2, 16));
  ScriptRefusal(1);
  EXPECT_EQ(Receive(), Failed);
}

// --- the data notice ---------------------------------------------------------------------

enum class Route { WaitWindow, NotifyWindow, CallbackWindow };
class DataNoticeTest : public DataFixture, public ::testing::WithParamInterface<Route> {};

TEST_P(DataNoticeTest, TwoArrivalsAfterAReadGiveOneNoticeWithTheCountAtTheFirst) {
  ASSERT_TRUE(platform::RegisterWindowClass("DataNotice", instance_, HostProc, 0, 0));
  const WindowHandle owner = platform::CreateHiddenWindow("DataNotice", instance_);
  OpenSpec spec = Ring(2048);
  if (GetParam() != Route::CallbackWindow) spec.notify = owner;
  spec.callback = reinterpret_cast<uintptr_t>(&HostProc);
  const ChannelId id = OpenChannel(1, spec, 0x80);
  // A read wait's window, as the wait makes it.
  ASSERT_TRUE(platform::RegisterWindowClass("DataNoticeWait", instance_, HostProc,
                                            kWaitStateBytes, 0));
  const WindowHandle waitWindow = platform::CreateHiddenWindow("DataNoticeWait", instance_);
  ASSERT_TRUE(platform::SetWindowWord(waitWindow, kWaitKindIndex, kWaitRead));
  if (GetParam() == Route::WaitWindow) StreamRecord(id).waitWindow = waitWindow;
  HostMessages();

  // Without a read call, nothing is notified.
  port_.Receive(Packet(0x80, 2, Pattern(5)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Read(id, 5).first, 5);
  port_.Receive(Packet(0x80, 2, Pattern(10))).Receive(Packet(0x80, 2, Pattern(20)));
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Stream(id).readerWaiting, 0u);

  const WindowHandle callbackWindow = Stream(id).callbackWindow;
  std::vector<Posted> atWait = TakeMessages(waitWindow);
  std::vector<Posted> atOwner = TakeMessages(owner);
  std::vector<Posted> atCallback = callbackWindow != 0 ? TakeMessages(callbackWindow)
                                                       : std::vector<Posted>{};
  const intptr_t lParam = (10 << 16) | MLC_EVENT_DATA;
  switch (GetParam()) {
    case Route::WaitWindow:
      EXPECT_EQ(atWait, (std::vector<Posted>{{WM_MLC_WAIT, 42, lParam}}));
      EXPECT_EQ(atOwner, std::vector<Posted>{});
      break;
    case Route::NotifyWindow:
      EXPECT_EQ(atWait, std::vector<Posted>{});
      EXPECT_EQ(atOwner, (std::vector<Posted>{{0x500, 42, lParam}}));
      break;
    case Route::CallbackWindow:
      EXPECT_EQ(atWait, std::vector<Posted>{});
      // The ChannelId, and the channel's generation above it.
      EXPECT_EQ(atCallback, (std::vector<Posted>{{WM_MLC_CALLBACK, MLC_EVENT_DATA,
                                                  static_cast<intptr_t>(RefOf(StreamRecord(id)))}}));
      break;
  }
  // The read left the ring empty: the host was asked to poll, once.
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPrompt});
  StreamRecord(id).waitWindow = 0;
  CloseLast(id);
  platform::DestroyWindow(owner);
  platform::DestroyWindow(waitWindow);
  platform::UnregisterWindowClass("DataNotice", instance_);
  platform::UnregisterWindowClass("DataNoticeWait", instance_);
}

INSTANTIATE_TEST_SUITE_P(Routes, DataNoticeTest,
                         ::testing::Values(Route::WaitWindow, Route::NotifyWindow,
                                           Route::CallbackWindow));

TEST_F(StreamTest, TheHostIsPromptedWhenAReadLeavesOrFindsTheRingEmpty) {
  const ChannelId id = OpenChannel(1, Ring(2048), 0x80);
  HostMessages();
  // A size query on the empty ring: 0, a prompt, and the next arrival is armed.
  EXPECT_EQ(ChannelRead(id, nullptr, 100, 0, 0), 0);
  EXPECT_EQ(Stream(id).readerWaiting, 1u);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPrompt});

  port_.Receive(Packet(0x80, 2, Pattern(30)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(ChannelRead(id, nullptr, 0, 0, 0), 30);  // a query of a filled ring prompts nothing
  EXPECT_EQ(Read(id, 10), std::make_pair(10, Pattern(10)));
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  EXPECT_EQ(Read(id, 100), std::make_pair(20, Pattern(20, 10)));
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kPrompt});
  // The host window gone: nothing is posted, and the read still reads.
  State().hostWindow = 0;
  EXPECT_EQ(Read(id, 100).first, 0);
  State().hostWindow = host_;
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  CloseLast(id);
}

// --- reads: lengths and refusals ---------------------------------------------------------

TEST_F(StreamTest, EveryReadLengthIsUsedModulo65536AfterTheNegativeTest) {
  const ChannelId id = OpenChannel(1, Ring(4096), 0x80);
  for (int i = 0; i < 4; ++i) port_.Receive(Packet(0x80, 2, Pattern(1024, 1024 * i)));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Receive(), Handled);
  struct Case {
    int32_t length;
    int32_t result;
  };
  std::size_t at = 0;
  for (const Case& c : {Case{-1, -9}, Case{INT32_MIN, -9}, Case{0, 0}, Case{65536, 0},
                        Case{65536 + 10, 10}, Case{0x7FFF0000 + 5, 5}, Case{65535, 4081}}) {
    SCOPED_TRACE(c.length);
    const auto [result, bytes] = Read(id, c.length);
    EXPECT_EQ(result, c.result);
    if (result > 0) {
      EXPECT_EQ(bytes, Pattern(static_cast<std::size_t>(result), at));
      at += static_cast<std::size_t>(result);
    }
  }
  // A waiting read of 0 bytes returns at once too.
  char byte = 0;
  EXPECT_EQ(ChannelRead(id, &byte, 0, 1, 0xFFFFFFFF), 0);
  EXPECT_EQ(ChannelRead(id, &byte, 65536, 1, 0xFFFFFFFF), 0);
  CloseLast(id);
}

TEST_F(StreamTest, BadIdsAndAChannelWithoutRingAreRefusedWithoutTouchingThePort) {
  const ChannelId id = OpenChannel(1, WithoutRing(2048, 1), 0x80);
  const std::size_t calls = port_.CallCount();
  char buffer[16] = {};
  // The negative length before the id, whatever the id.
  EXPECT_EQ(ChannelRead(0xFFFF, buffer, -1, 0, 0), -9);
  EXPECT_EQ(ChannelWrite(0xFFFF, buffer, -1, 0, 0), -9);
  for (uint32_t bad : {0x0081u, 0x0180u, 0x0380u, 0x007Fu, 0x0094u, 0x10081u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ChannelRead(bad, buffer, 16, 0, 0), -10);
    EXPECT_EQ(ChannelWrite(bad, buffer, 16, 0, 0), -10);
  }
  EXPECT_EQ(ChannelRead(id, buffer, 16, 0, 0), -11);
  EXPECT_EQ(ChannelRead(id, nullptr, 16, 0, 0), -11);
  EXPECT_EQ(ChannelRead(id, buffer, 16, 1, 0), -11);
  EXPECT_EQ(Stream(id).readerWaiting, 0u);
  EXPECT_EQ(port_.CallCount(), calls);
  CloseLast(id);
  // Closed: its id is stale.
  EXPECT_EQ(ChannelRead(id, buffer, 16, 0, 0), -10);
  EXPECT_EQ(ChannelWrite(id, buffer, 16, 0, 0), -10);
}

// A call with the wait flag that finds what it needs does not wait.
TEST_F(StreamTest, AWaitingCallThatNeedNotWaitDoesNot) {
  OpenSpec spec = Ring(1024);
  spec.maxSend = 400;
  spec.grant = 2;
  const ChannelId id = OpenChannel(1, spec, 0x80);
  char buffer[800] = {};
  port_.Write(Header(0x80, 2, 406)).Write(Bytes(400, 0));
  EXPECT_EQ(ChannelWrite(id, buffer, 400, 1, 0xFFFFFFFF), 400);
  port_.Receive(Packet(0x80, 2, Pattern(10)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(ChannelRead(id, buffer, 10, 1, 0xFFFFFFFF), 10);
  EXPECT_EQ(Bytes(buffer, buffer + 10), Pattern(10));
  CloseLast(id);
}

// --- writes --------------------------------------------------------------------------------

TEST_F(StreamTest, AWriteSendsWhatTheCreditAllowsThenAsksForCredit) {
  const ChannelId id = OpenChannel(1, WithoutRing(400, 2), 0x80);
  const Bytes data = Pattern(1000);
  port_.Write(Header(0x80, 2, 406, 0)).Write(Bytes(data.begin(), data.begin() + 400));
  port_.Write(Header(0x80, 2, 406, 0)).Write(Bytes(data.begin() + 400, data.begin() + 800));
  port_.Write(CreditRequestCommand(0x80, 2)).Receive(CreditRequestReply(0, 0));
  EXPECT_EQ(ChannelWrite(id, data.data(), 1000, 0, 0), 800);
  EXPECT_EQ(Stream(id).sendCredit, 0);
  CloseLast(id);
}

TEST_F(StreamTest, ALengthPast65535IsUsedModulo65536) {
  const ChannelId id = OpenChannel(1, WithoutRing(400, 2), 0x80);
  const Bytes data = Pattern(70000);
  port_.Write(Header(0x80, 2, 16, 0)).Write(Pattern(10));
  EXPECT_EQ(ChannelWrite(id, data.data(), 65536 + 10, 0, 0), 10);
  EXPECT_EQ(ChannelWrite(id, data.data(), 65536, 0, 0), 0);
  EXPECT_EQ(ChannelWrite(id, data.data(), 0, 0, 0), 0);
  EXPECT_EQ(Stream(id).sendCredit, 1);
  CloseLast(id);
}

struct QueryCase {
  uint16_t maxSend;
  uint16_t credit;
  int32_t result;
};
class WriteQueryTest : public DataFixture, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(WriteQueryTest, ASizeQueryIsThePayloadTimesTheCredit) {
  const ChannelId id = OpenChannel(1, WithoutRing(2048, 1), 0x80);
  const int entry = Stream(id).socketEntry;
  State().portLinks[0].sockets[entry].maxSendPayload = GetParam().maxSend;
  StreamRecord(id).sendCredit = GetParam().credit;
  EXPECT_EQ(ChannelWrite(id, nullptr, 0, 0, 0), GetParam().result);
  EXPECT_EQ(ChannelWrite(id, nullptr, 5000, 1, 0), GetParam().result);  // a query never waits
  CloseLast(id);
}

// The product of two 16-bit counts can pass the largest 32-bit result: it is kept there
// rather than turning into a negative code.
INSTANTIATE_TEST_SUITE_P(Products, WriteQueryTest,
                         ::testing::Values(QueryCase{400, 3, 1200}, QueryCase{2048, 1, 2048},
                                           QueryCase{32768, 65535, 2147450880},
                                           QueryCase{65529, 65535, INT32_MAX}));

struct FailureCase {
  const char* name;
  bool headerFails;  // else the payload write fails
};
class WriteFailureTest : public DataFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailureTest, APortFailureIsMinusSeventeenAndEarlierPacketsStaySent) {
  const ChannelId id = OpenChannel(1, WithoutRing(400, 3), 0x80);
  const Bytes data = Pattern(1000);
  port_.Write(Header(0x80, 2, 406)).Write(Bytes(data.begin(), data.begin() + 400));
  if (GetParam().headerFails) {
    port_.WriteResult(Header(0x80, 2, 406), 0, 0);
  } else {
    port_.Write(Header(0x80, 2, 406))
        .WriteResult(Bytes(data.begin() + 400, data.begin() + 800), 0, 100);
  }
  EXPECT_EQ(ChannelWrite(id, data.data(), 1000, 0, 0), -17);
  EXPECT_EQ(Stream(id).sendCredit, 2);  // the first packet's credit is spent
  CloseLast(id);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFailureTest,
                         ::testing::Values(FailureCase{"Header", true},
                                           FailureCase{"Payload", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- a close in progress -------------------------------------------------------------------

// The last channel's close retires the ring before the Exit exchange; a packet for the
// channel that comes in that wait is refused as one for a channel without ring.
TEST_F(StreamTest, APacketArrivingWhileTheLastCloseAwaitsExitIsRefused) {
  const ChannelId id = OpenChannel(1, Ring(2048), 0x80);
  ScriptClose(0x80, 2);
  port_.Write(ExitCommand()).Receive(Packet(0x80, 2, Pattern(100))).Write(ErrorPacket(1));
  ScriptLinkEnd(port_, false, false);
  EXPECT_EQ(ChannelClose(id), 1);
}

}  // namespace
}  // namespace tavmux::test
