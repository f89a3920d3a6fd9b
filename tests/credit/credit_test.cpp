// Replenish, grant, request and the two kinds of request pacing, call for call against the
// scripted port.
#include <cstdint>

#include "channels/credit.h"
#include "channels/channels.h"
#include "mlc/data_paths.h"
#include "mlc/mlc_fixture.h"

namespace tavmux::test {
namespace {

constexpr uint8_t kPeer = 2;
constexpr uint8_t kHost = 0x80;

class CreditTest : public MlcFixture {
 protected:
  void SetUp() override {
    savedPaths_ = InstalledDataPaths();
    MlcFixture::SetUp();
  }
  void TearDown() override {
    InstallDataPaths(savedPaths_);
    if (ModuleAttached()) State().replenishBusy = 0;
    MlcFixture::TearDown();
  }

  // A stream channel on host socket 0x80 of an ordinary (or Trelmark) link, its socket
  // receiving `unit` bytes a packet.
  StreamChannel& Channel(uint16_t unit = 1024, bool trelmark = false) {
    BringUp(0, trelmark);
    Link().sockets[0] = SocketEntry{1, 1024, unit, kPeer, 0};
    StreamChannel& c = AddStream(0, 0, 3, kPeer);
    c.socketEntry = 0;
    return c;
  }

  void End() {
    ForgetChannels();
    ResetLink();
  }

  DataPaths savedPaths_{};
};

// --- ReplenishCredit --------------------------------------------------------------------

struct ReplenishCase {
  const char* name;
  uint16_t unit;
  uint16_t consumed;
  int granted;          // credit sent, -1 for nothing sent
  uint8_t replyResult;  // result byte of the Credit reply
  int result;
  uint16_t consumedAfter;
};

void PrintTo(const ReplenishCase& c, std::ostream* out) { *out << c.name; }

class ReplenishTest : public CreditTest, public ::testing::WithParamInterface<ReplenishCase> {};

TEST_P(ReplenishTest, GivesBackWholeUnitsAndKeepsTheRest) {
  const ReplenishCase& c = GetParam();
  StreamChannel& stream = Channel(c.unit);
  stream.bytesConsumed = c.consumed;
  if (c.granted >= 0) {
    port_.Write(CreditCommand(kHost, kPeer, static_cast<uint16_t>(c.granted)))
        .Receive(CreditReply(c.replyResult));
  }
  EXPECT_EQ(ReplenishCredit(stream), c.result);
  EXPECT_EQ(stream.bytesConsumed, c.consumedAfter);
  EXPECT_EQ(State().replenishBusy, 0u);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  port_.ExpectDone();
  End();
}

const ReplenishCase kReplenish[] = {
    {"TwoUnitsOf1024From2500", 1024, 2500, 2, 0, 0, 452},
    {"LessThanOneUnitSendsNothing", 1024, 1023, -1, 0, 0, 1023},
    {"ExactlyOneUnit", 1024, 1024, 1, 0, 0, 0},
    {"NothingConsumed", 1024, 0, -1, 0, 0, 0},
    {"ManySmallUnits", 6, 65535, 10922, 0, 0, 3},
    {"RefusedReplyKeepsEverything", 1024, 2500, 2, 1, 3, 2500},
    // A socket that receives nothing has no unit to divide by: nothing is due.
    {"ZeroUnitNeverDivides", 0, 500, -1, 0, 0, 500},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplenishTest, ::testing::ValuesIn(kReplenish),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(CreditTest, RefusedGrantIsAskedAgainAtTheNextReplenish) {
  StreamChannel& stream = Channel();
  stream.bytesConsumed = 2500;
  port_.Write(CreditCommand(kHost, kPeer, 2)).Receive(CreditReply(1));
  EXPECT_EQ(ReplenishCredit(stream), 3);
  EXPECT_EQ(stream.bytesConsumed, 2500);
  stream.bytesConsumed = 3100;  // a reader took more meanwhile
  port_.Write(CreditCommand(kHost, kPeer, 3)).Receive(CreditReply(0));
  EXPECT_EQ(ReplenishCredit(stream), 0);
  EXPECT_EQ(stream.bytesConsumed, 28);
  End();
}

TEST_F(CreditTest, UnansweredGrantKeepsConsumedAndLeavesTheReplyAwaited) {
  StreamChannel& stream = Channel();
  stream.bytesConsumed = 2048;
  port_.Write(CreditCommand(kHost, kPeer, 2));
  const uint32_t start = port_.Now();
  EXPECT_EQ(ReplenishCredit(stream), 3);
  EXPECT_GT(port_.Now() - start, kDefaultPacketTimeout);
  EXPECT_EQ(stream.bytesConsumed, 2048);
  EXPECT_EQ(Link().awaitedReply, wire::kCredit);
  EXPECT_EQ(State().replenishBusy, 0u);
  // The reply comes after all, at a poll, when the channel is gone: it is accepted and
  // changes nothing.
  ForgetChannels();
  port_.Receive(CreditReply(0));
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  EXPECT_EQ(Link().port, kScriptHandle);
  ResetLink();
}

TEST_F(CreditTest, LinkFailureDuringTheGrantWaitReleasesTheChannel) {
  StreamChannel& stream = Channel();
  stream.bytesConsumed = 2048;
  port_.Write(CreditCommand(kHost, kPeer, 2))
      .Receive(Header(0, 0, 6))  // an empty transaction packet
      .Write(ErrorPacket(wire::kErrorBadLength));
  ScriptLinkEnd(port_);  // the reset releases the last channel in order
  EXPECT_EQ(ReplenishCredit(stream), 3);
  EXPECT_EQ(stream.inUse, 0u);
  EXPECT_EQ(Link().initialized, 0u);
  EXPECT_EQ(State().replenishBusy, 0u);
  HostMessages();
}

TEST_F(CreditTest, BusyFlagMakesReplenishDoNothing) {
  StreamChannel& stream = Channel();
  stream.bytesConsumed = 4096;
  State().replenishBusy = 1;
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(ReplenishCredit(stream), 0);
  EXPECT_EQ(stream.bytesConsumed, 4096);
  EXPECT_EQ(State().replenishBusy, 1u) << "a replenish that did not take the flag leaves it";
  EXPECT_EQ(port_.CallCount(), calls) << "no port call";
  State().replenishBusy = 0;
  End();
}

// A stand-in for the stream arrival: stores nothing, but counts the unit the packet leaves
// empty, as the real arrival does, and tries a nested replenish of the same channel.
int nestedResults = 0;
int nestedCalls = 0;
ReceiveOutcome CountingArrival(int port, StreamChannel& channel, uint16_t payloadLength, uint8_t) {
  uint8_t scratch[64];
  uint16_t got = 0;
  (void)ReadExact(State().portLinks[port].port, scratch, payloadLength, &got, 5000);
  channel.bytesConsumed = static_cast<uint16_t>(channel.bytesConsumed + 1024);
  ++nestedCalls;
  nestedResults += ReplenishCredit(channel) == 0 ? 0 : 1;
  return Handled;
}

TEST_F(CreditTest, PacketsStoredDuringTheGrantWaitStayForTheNextGrant) {
  StreamChannel& stream = Channel();
  InstallDataPaths(DataPaths{CountingArrival, nullptr, nullptr});
  nestedResults = 0;
  nestedCalls = 0;
  stream.bytesConsumed = 2500;
  // Two data packets arrive before the Credit reply; the nested replenishes send nothing.
  port_.Write(CreditCommand(kHost, kPeer, 2))
      .Receive(Packet(kHost, kPeer, {1, 2, 3}))
      .Receive(Packet(kHost, kPeer, {4}))
      .Receive(CreditReply(0));
  EXPECT_EQ(ReplenishCredit(stream), 1);
  EXPECT_EQ(nestedCalls, 2);
  EXPECT_EQ(nestedResults, 0);
  // 2500 + 2048 during the wait, less the 2048 granted.
  EXPECT_EQ(stream.bytesConsumed, 2500);
  End();
}

// --- GrantCredit and RequestCredit ------------------------------------------------------

TEST_F(CreditTest, GrantSendsCreditWhateverReplyIsAwaited) {
  Channel();
  Link().awaitedReply = wire::kConfigSocket;  // left by a ConfigSocket wait that timed out
  port_.Write(CreditCommand(kHost, kPeer, 0x1234)).Receive(CreditReply(0));
  EXPECT_EQ(GrantCredit(MakeChannelId(0, kHost), kPeer, 0x1234), 1);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  End();
}

TEST_F(CreditTest, GrantWhoseWriteFailsSendsNothingMoreAndAwaitsNothing) {
  Channel();
  port_.WriteResult(CreditCommand(kHost, kPeer, 1), 0, 4);
  EXPECT_EQ(GrantCredit(MakeChannelId(0, kHost), kPeer, 1), 0);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  End();
}

TEST_F(CreditTest, GrantAndRequestForNoLiveChannelAreRefusedWithoutSending) {
  Channel();
  for (const uint32_t id : {uint32_t{MakeChannelId(0, 0x81)}, uint32_t{MakeChannelId(1, kHost)}, 0x380u, 0x7Fu}) {
    EXPECT_EQ(GrantCredit(id, kPeer, 1), 0) << id;
    EXPECT_EQ(RequestCredit(id, kPeer, 0xFFFF), 0) << id;
  }
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  End();
}

TEST_F(CreditTest, RequestAddsTheGrantedCreditThroughTheArrival) {
  StreamChannel& stream = Channel();
  const platform::WindowHandle owner = MakeWindow();
  stream.notifyWindow = owner;
  stream.notifyMessage = 0x610;
  stream.notifyParam = 9;
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(0, 6));
  EXPECT_EQ(RequestCredit(stream.channelId, kPeer, 0xFFFF), 1);
  EXPECT_EQ(stream.sendCredit, 6);
  EXPECT_EQ(Messages(owner), (std::vector<Posted>{{0x610, 9, MLC_EVENT_CREDIT}}));
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(1, 6));
  EXPECT_EQ(RequestCredit(stream.channelId, kPeer, 0xFFFF), 0) << "refused";
  EXPECT_EQ(stream.sendCredit, 6);
  End();
}

TEST_F(CreditTest, RequestWhileAConfigSocketReplyIsStillAwaitedSendsNothingAndFailsTheWrite) {
  StreamChannel& stream = Channel();
  // A ConfigSocket whose reply never comes leaves awaitedReply at 7.
  port_.Write(ConfigSocketCommand(5, 0));
  EXPECT_EQ(ConfigureSocket(0, 5, 0), MLC_ERR_CONFIG_SOCKET);
  ASSERT_EQ(Link().awaitedReply, wire::kConfigSocket);
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(RequestCredit(stream.channelId, kPeer, 0xFFFF), 0);
  EXPECT_EQ(PaceCreditRequest(stream), MLC_ERR_LINK);
  EXPECT_EQ(port_.CallCount(), calls) << "no port call at all";
  EXPECT_EQ(Link().awaitedReply, wire::kConfigSocket);
  EXPECT_EQ(stream.creditRequests, 0);
  End();
}

// --- pacing on an ordinary link -----------------------------------------------------------

TEST_F(CreditTest, OrdinaryLinkAsksAtOnceAndNotAgainUntilCreditComes) {
  StreamChannel& stream = Channel();
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(0, 0));
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(stream.creditRequests, 1);
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(port_.CallCount(), calls) << "no request while one brought nothing";
  EXPECT_EQ(stream.creditRequests, 3);

  // The peripheral grants credit of its own accord: that clears the count.
  port_.Receive(PeerCredit(kHost, kPeer, 2)).Write(CreditAnswer(0));
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(stream.sendCredit, 2);
  EXPECT_EQ(stream.creditRequests, 0);

  // Spent again: the next spell without credit asks at once, and this time gets some.
  stream.sendCredit = 0;
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(0, 4));
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(stream.sendCredit, 4);
  EXPECT_EQ(stream.creditRequests, 0);
  End();
}

TEST_F(CreditTest, OrdinaryLinkRequestThatFailsIsMinus6) {
  StreamChannel& stream = Channel();
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(1, 0));
  EXPECT_EQ(PaceCreditRequest(stream), MLC_ERR_LINK);
  EXPECT_EQ(stream.creditRequests, 0) << "a failed request is not counted";
  End();
}

// --- pacing on a Trelmark link ----------------------------------------------------------

class TrelmarkPacingTest : public CreditTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TrelmarkPacingTest, AsksOnlyAfterMoreThan5000MsAndThenWaitsAgain) {
  // The clock starts at the parameter, so that one run crosses the wrap of the tick count.
  port_.AdvanceClock(GetParam() - port_.Now());
  StreamChannel& stream = Channel(1024, true);
  std::size_t calls = port_.CallCount();
  auto NothingSent = [&] { return port_.CallCount() == calls; };

  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(stream.creditWaitStarted, 1u);
  const uint32_t since = stream.creditWaitSince;
  EXPECT_EQ(since, port_.Now());
  port_.AdvanceClock(5000);
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_TRUE(NothingSent()) << "5000 ms is not more than 5000 ms";
  EXPECT_EQ(stream.creditWaitSince, since) << "the wait keeps its start";

  port_.AdvanceClock(1);
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(0, 0));
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(stream.creditRequests, 1);
  EXPECT_EQ(stream.creditWaitStarted, 0u);
  calls = port_.CallCount();

  // The next call only clears the pacing.
  port_.AdvanceClock(10000);
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_TRUE(NothingSent());
  EXPECT_EQ(stream.creditRequests, 0);
  EXPECT_EQ(stream.creditWaitStarted, 0u);

  // The following call starts a new wait of its own.
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(stream.creditWaitStarted, 1u);
  EXPECT_EQ(stream.creditWaitSince, port_.Now());
  port_.AdvanceClock(4999);
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_TRUE(NothingSent());
  port_.AdvanceClock(2);
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(0, 3));
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  EXPECT_EQ(stream.sendCredit, 3);
  EXPECT_EQ(stream.creditRequests, 1) << "set after the request, even when it brought credit";
  End();
}

INSTANTIATE_TEST_SUITE_P(Clock, TrelmarkPacingTest, ::testing::Values(1000u, 0xFFFFE000u));

TEST_F(CreditTest, TrelmarkRequestThatFailsIsMinus6AndStartsTheWaitAgain) {
  StreamChannel& stream = Channel(1024, true);
  EXPECT_EQ(PaceCreditRequest(stream), 0);
  port_.AdvanceClock(5001);
  port_.Write(CreditRequestCommand(kHost, kPeer)).Receive(CreditRequestReply(2, 0));
  EXPECT_EQ(PaceCreditRequest(stream), MLC_ERR_LINK);
  EXPECT_EQ(stream.creditRequests, 0);
  EXPECT_EQ(stream.creditWaitStarted, 0u);
  End();
}

}  // namespace
}  // namespace tavmux::test
