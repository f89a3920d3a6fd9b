// The poll step on the scripted port: replenish before the read, one read attempt per idle
// port, the pollState machine and its notices to the host window; the host's setup and
// cleanup; the initial image of the shared state.
#include <cstring>
#include <future>
#include <string>

#include "channels/channels.h"
#include "channels/credit.h"
#include "channels/poll.h"
#include "mlc/mlc_fixture.h"

namespace tavmux::test {
namespace {

// Runs the poll step against a port that plays back a script and checks its outcome, pollState,
// the number of port calls and the messages the host window received. A test brings the link up,
// adds channels, scripts the packets it expects and calls PollStep. PollStep runs under the state
// lock that the fixture holds, while PollChannels is tested with the lock given up first. The
// setup tests at the end call SetupHost and CleanupHost in different orders and check the recorded
// window, setupDone and the registered window classes.
constexpr uint32_t kMin = 1111;
constexpr uint32_t kMax = 2222;
// The idle notice carries minPollInterval and the active one maxPollInterval, so a swapped pair
// shows up as 2222 against 1111.
constexpr Posted kIdle{WM_MLC_POLL, MLC_POLL_IDLE, kMin};
constexpr Posted kActive{WM_MLC_POLL, MLC_POLL_ACTIVE, kMax};

class PollTest : public MlcFixture {
 protected:
  void SetUp() override {
    MlcFixture::SetUp();
    // Two different intervals show which one each notice carries.
    Process().minPollInterval = kMin;
    Process().maxPollInterval = kMax;
  }
  // The defaults go back before the base teardown, so the test values do not reach a later test.
  // Process() is touched only while the module is attached.
  void TearDown() override {
    if (ModuleAttached()) {
      Process().minPollInterval = kDefaultMinPollInterval;
      Process().maxPollInterval = kDefaultMaxPollInterval;
    }
    MlcFixture::TearDown();
  }

  // A stream channel on port 0's host socket 0x80, its socket receiving 1024 bytes a packet.
  StreamChannel& Stream(int slot = 0, int record = 0) {
    Link().sockets[slot] = SocketEntry{1, 1024, 1024, static_cast<uint8_t>(2 + slot), 0};
    StreamChannel& c = AddStream(0, slot, record, static_cast<uint8_t>(2 + slot));
    c.socketEntry = slot;
    return c;
  }
  // For tests that end with the link still up. Where the step returned Failed, the reset has
  // already released the channel and ended the link, so those tests leave this out.
  void End() {
    ForgetChannels();
    ResetLink();
  }
};

// --- the pollState machine -----------------------------------------------------------------

TEST_F(PollTest, WithNoChannelTheFirstPollPostsIdleOnceAndNoPortIsRead) {
  ASSERT_EQ(State().pollState, kPollActive);
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(State().pollState, kPollIdle);
  // The state is already idle, so these two polls change nothing and the list below holds one
  // notice, not three.
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kIdle});
  EXPECT_EQ(port_.CallCount(), 0u);
}

TEST_F(PollTest, LinkUpWithoutChannelsIsNotPolled) {
  BringUp();
  // Counted after BringUp, so that only calls made by the poll step itself can move the number.
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(port_.CallCount(), calls);
  HostMessages();
  ResetLink();
}

TEST_F(PollTest, IdlePortCostsExactlyOneReadAttempt) {
  BringUp();
  Stream();
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(PollStep(), Nothing);
  ASSERT_EQ(port_.CallCount(), calls + 1);
  // rfind with position 0 matches only at the start of the string, so this asks whether the last
  // logged call begins with "read".
  EXPECT_EQ(port_.Log().back().rfind("read", 0), 0u) << port_.Log().back();
  End();
  HostMessages();
}

// One poll step: what is set before it, and the outcome, state and notices expected after it.
struct TurnCase {
  const char* name;
  uint16_t stateBefore;
  Bytes input;           // what the peripheral sent before the poll
  uint8_t awaited;       // awaitedReply before the poll
  ReceiveOutcome outcome;
  uint16_t stateAfter;
  std::vector<Posted> notices;  // WM_MLC_POLL messages only
};

// GoogleTest finds this by its name and signature, and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

class TurnTest : public PollTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnTest, PostsOnlyWhenTheTurnChanges) {
  const TurnCase& c = GetParam();
  BringUp();
  Stream();
  State().pollState = c.stateBefore;
  Link().awaitedReply = c.awaited;
  if (!c.input.empty()) port_.Receive(c.input);
  // Byte 6 is the first after the six-byte header, which holds the command. Only a credit request
  // is answered; a late Credit reply is also Handled but gets no answer. The outcome is tested
  // first because the failing inputs are a bare header and have no byte 6.
  if (c.outcome == Handled && c.input[6] == wire::kCreditRequest) port_.Write(CreditRequestAnswer());
  if (c.outcome == Failed) {
    port_.Write(ErrorPacket(wire::kErrorBadLength));
    ScriptLinkEnd(port_);  // the reset releases the port's last channel in order
  }
  EXPECT_EQ(PollStep(), c.outcome);
  EXPECT_EQ(State().pollState, c.stateAfter);
  std::vector<Posted> notices;
  for (const Posted& p : HostMessages()) {
    // A link reset that releases the last open channel can post other messages to the host, so
    // only the idle and active notices are compared.
    if (p.message == WM_MLC_POLL && (p.wParam == MLC_POLL_IDLE || p.wParam == MLC_POLL_ACTIVE)) {
      notices.push_back(p);
    }
  }
  EXPECT_EQ(notices, c.notices);
  if (c.outcome != Failed) End();
}

// Nothing turns the state idle, Handled and Refused turn it active, and Failed leaves it as it
// was. A notice goes out only when the state really changes: the same credit request posts kActive
// from idle and nothing from active. A Credit reply counts as a refusal or a late success only
// because awaitedReply names kCredit in those rows.
const TurnCase kTurns[] = {
    {"ActiveFindsNothing", kPollActive, {}, 255, Nothing, kPollIdle, {kIdle}},
    {"IdleFindsNothing", kPollIdle, {}, 255, Nothing, kPollIdle, {}},
    {"IdleHandlesAPacket", kPollIdle, PeerCreditRequest(0x80, 2, 1), 255, Handled, kPollActive,
     {kActive}},
    {"ActiveHandlesAPacket", kPollActive, PeerCreditRequest(0x80, 2, 1), 255, Handled,
     kPollActive, {}},
    {"IdleRefusedReplyCountsAsActive", kPollIdle, CreditReply(1), wire::kCredit, Refused,
     kPollActive, {kActive}},
    {"IdleAcceptedLateReply", kPollIdle, CreditReply(0), wire::kCredit, Handled, kPollActive,
     {kActive}},
    {"IdleFailureKeepsTheState", kPollIdle, Header(0, 0, 6), 255, Failed, kPollIdle, {}},
    {"ActiveFailureKeepsTheState", kPollActive, Header(0, 0, 6), 255, Failed, kPollActive, {}},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TurnTest, ::testing::ValuesIn(kTurns),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(PollTest, WithoutALiveHostWindowTheStateStillTurnsAndNothingIsPosted) {
  BringUp();
  Stream();
  // The first pass has no window handle at all, the second a handle whose window has been
  // destroyed.
  for (const bool destroyed : {false, true}) {
    State().hostWindow = destroyed ? MakeWindow() : 0;
    if (destroyed) platform::DestroyWindow(State().hostWindow);
    State().pollState = kPollActive;
    EXPECT_EQ(PollStep(), Nothing);
    EXPECT_EQ(State().pollState, kPollIdle);
    port_.Receive(PeerCreditRequest(0x80, 2, 1)).Write(CreditRequestAnswer());
    EXPECT_EQ(PollStep(), Handled);
    EXPECT_EQ(State().pollState, kPollActive);
  }
  // The loop leaves the state active. With the real window back the list must still be empty, and
  // the next empty poll makes a fresh turn to idle, which is posted.
  State().hostWindow = host_;
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  // The turns are not reported later either.
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{kIdle});
  End();
  HostMessages();
}

TEST_F(PollTest, PollChannelsReleasesTheLockAndReturnsOneWhateverTheOutcome) {
  BringUp();
  Stream();
  // PollChannels takes the state lock itself, so the fixture's hold is given up first, and locked_
  // is kept in step so the fixture knows it.
  UnlockState();
  locked_ = false;
  // The attempt is made on another thread, so a lock still held by this one makes the wait time
  // out instead of passing unnoticed.
  auto LockIsFree = [] {
    auto other = std::async(std::launch::async, [] {
      LockState();
      UnlockState();
    });
    return other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  EXPECT_EQ(PollChannels(), 1);  // Nothing
  EXPECT_TRUE(LockIsFree());
  port_.Receive(PeerCreditRequest(0x80, 2, 1)).Write(CreditRequestAnswer());
  EXPECT_EQ(PollChannels(), 1);  // Handled
  EXPECT_TRUE(LockIsFree());
  port_.Receive(Header(0, 0, 6)).Write(ErrorPacket(wire::kErrorBadLength));
  ScriptLinkEnd(port_);
  EXPECT_EQ(PollChannels(), 1);  // Failed
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(Link().initialized, 0u);
  // The fixture expects to hold the lock again before the remaining calls and the teardown.
  LockState();
  locked_ = true;
  HostMessages();
}

// --- replenish inside the poll -----------------------------------------------------------

TEST_F(PollTest, PollGivesBackConsumedSpaceBeforeItReads) {
  BringUp();
  StreamChannel& stream = Stream();
  // 2500 / 1024 gives 2 whole packets, so the command grants 2 credits and 2500 - 2 * 1024 = 452
  // bytes stay counted for later.
  stream.bytesConsumed = 2500;
  // The Credit exchange first, then the poll's one read, which finds the peripheral's
  // CreditRequest that came after the reply.
  port_.Write(CreditCommand(0x80, 2, 2))
      .Receive(Concat({CreditReply(0), PeerCreditRequest(0x80, 2, 1)}))
      .Write(CreditRequestAnswer());
  EXPECT_EQ(PollStep(), Handled);
  EXPECT_EQ(stream.bytesConsumed, 452);
  // 452 is less than a unit: the next poll sends nothing and just reads.
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(port_.CallCount(), calls + 1);
  End();
  HostMessages();
}

TEST_F(PollTest, RefusedCreditIsAskedForAgainAtTheNextPoll) {
  BringUp();
  StreamChannel& stream = Stream();
  stream.bytesConsumed = 2500;
  port_.Write(CreditCommand(0x80, 2, 2)).Receive(CreditReply(1));
  // The credit exchange does not count as a handled packet: the outcome comes from the read after
  // it, which finds nothing. The consumed bytes are reduced only once the peripheral accepts, so
  // after the refusal all 2500 remain and the next poll sends the same command for 2 credits.
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(stream.bytesConsumed, 2500);
  port_.Write(CreditCommand(0x80, 2, 2)).Receive(CreditReply(0));
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(stream.bytesConsumed, 452);
  End();
  HostMessages();
}

TEST_F(PollTest, StreamSlotsAreReplenishedInSlotOrderAndPacketSlotsNever) {
  BringUp();
  // Records in the reverse order of the slots: the slot decides the order.
  StreamChannel& third = Stream(7, 0);
  StreamChannel& first = Stream(1, 6);
  StreamChannel& second = Stream(4, 3);
  // Exactly one unit each, so each stream is due one credit and ends at 0.
  for (StreamChannel* c : {&first, &second, &third}) c->bytesConsumed = 1024;
  AddPacket(0, 12, 2, 9);  // its credit comes with every packet the host sends
  // The script fixes the order of the calls: slots 1, 4 and 7, although their records are 6, 3 and
  // 0. Nothing is scripted for the packet channel in slot 12, so a Credit command for it would not
  // match.
  port_.Write(CreditCommand(0x81, 3, 1)).Receive(CreditReply(0));
  port_.Write(CreditCommand(0x84, 6, 1)).Receive(CreditReply(0));
  port_.Write(CreditCommand(0x87, 9, 1)).Receive(CreditReply(0));
  EXPECT_EQ(PollStep(), Nothing);
  for (StreamChannel* c : {&first, &second, &third}) EXPECT_EQ(c->bytesConsumed, 0);
  End();
  HostMessages();
}

TEST_F(PollTest, CreditExchangeThatFailsTheLinkEndsThePortsTurnWithoutAReadOnAClosedPort) {
  BringUp();
  StreamChannel& stream = Stream();
  stream.bytesConsumed = 1024;
  // Starting from idle makes a failure that is wrongly counted as activity visible, both in the
  // state and as an active notice.
  State().pollState = kPollIdle;
  // In place of the Credit reply comes a packet that is only a header, which is answered with an
  // Error and resets the link. The poll must then stop before its own read, since the port is
  // closed.
  port_.Write(CreditCommand(0x80, 2, 1))
      .Receive(Header(0, 0, 6))
      .Write(ErrorPacket(wire::kErrorBadLength));
  ScriptLinkEnd(port_);
  EXPECT_EQ(PollStep(), Failed);
  EXPECT_EQ(Link().initialized, 0u);
  EXPECT_EQ(State().pollState, kPollIdle);
  port_.ExpectDone();  // and no call with the closed port's handle 0 came after
  for (const Posted& p : HostMessages()) EXPECT_NE(p.wParam, MLC_POLL_ACTIVE);
}

TEST_F(PollTest, ZeroReceivePayloadReachingTheReplenishDividesNothing) {
  BringUp();
  StreamChannel& stream = Stream();
  // maxRecvPayload is the divisor of the replenish, so a zero has to be caught before the
  // division. No credit is sent then, and the 700 bytes stay counted.
  Link().sockets[0].maxRecvPayload = 0;
  stream.bytesConsumed = 700;
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(PollStep(), Nothing);
  EXPECT_EQ(port_.CallCount(), calls + 1) << "only the read";
  EXPECT_EQ(stream.bytesConsumed, 700);
  End();
  HostMessages();
}

// --- setup and cleanup ---------------------------------------------------------------------

class SetupTest : public PollTest {
 protected:
  // The wait windows go first, because a class that still has windows is not unregistered. The
  // check then proves that no class is left over for the next test.
  void TearDown() override {
    if (ModuleAttached()) {
      for (platform::WindowHandle w : waitWindows_) platform::DestroyWindow(w);
      CleanupHost();
      EXPECT_FALSE(platform::FindWindowClass(kWaitWindowClass, instance_));
    }
    PollTest::TearDown();
  }
  bool ClassFound() { return platform::FindWindowClass(kWaitWindowClass, instance_); }
  // Wait windows a test has made; they must be recorded here to be destroyed before the cleanup.
  std::vector<platform::WindowHandle> waitWindows_;
};

TEST_F(SetupTest, SetupRecordsTheWindowAndRegistersTheWaitWindowClass) {
  const platform::WindowHandle w = MakeWindow();
  // Cleared so that the window found afterwards can only come from SetupHost.
  State().hostWindow = 0;
  EXPECT_EQ(SetupHost(w), 1);
  EXPECT_EQ(State().hostWindow, w);
  EXPECT_EQ(State().setupDone, 1u);
  ASSERT_TRUE(ClassFound());
  // The class makes windows with room for a wait's state in their extra bytes.
  const platform::WindowHandle wait = platform::CreateHiddenWindow(kWaitWindowClass, instance_);
  ASSERT_NE(wait, 0u);
  waitWindows_.push_back(wait);
  // A word takes two bytes, so this is the last offset that fits. The same write at
  // kWaitWindowExtraBytes lies past the end and is refused.
  EXPECT_TRUE(platform::SetWindowWord(wait, kWaitWindowExtraBytes - 2, 0xBEEF));
  EXPECT_EQ(platform::GetWindowWord(wait, kWaitWindowExtraBytes - 2), 0xBEEF);
  EXPECT_FALSE(platform::SetWindowWord(wait, kWaitWindowExtraBytes, 1));
}

TEST_F(SetupTest, SecondSetupReturnsZeroAndKeepsTheFirstWindow) {
  const platform::WindowHandle first = MakeWindow();
  const platform::WindowHandle second = MakeWindow();
  EXPECT_EQ(SetupHost(first), 1);
  // setupDone from the first call blocks this one before it can replace the recorded window.
  EXPECT_EQ(SetupHost(second), 0);
  EXPECT_EQ(State().hostWindow, first);
  EXPECT_EQ(State().setupDone, 1u);
}

TEST_F(SetupTest, ClassAlreadyRegisteredIsTakenAsItIs) {
  // The test registers the class itself, so SetupHost finds it present and must count that as
  // success, not as a failed registration.
  ASSERT_TRUE(platform::RegisterWindowClass(kWaitWindowClass, instance_, MlcTestWindowProc,
                                            kWaitWindowExtraBytes, platform::kClassStyleGlobal));
  const platform::WindowHandle w = MakeWindow();
  EXPECT_EQ(SetupHost(w), 1);
  EXPECT_EQ(State().hostWindow, w);
  EXPECT_EQ(State().setupDone, 1u);
}

TEST_F(SetupTest, CleanupUndoesTheSetupAndLeavesPollStateAndChannels) {
  BringUp();
  Stream();
  State().pollState = kPollIdle;
  const platform::WindowHandle w = MakeWindow();
  State().hostWindow = 0;
  ASSERT_EQ(SetupHost(w), 1);
  // SetupHost does not register this class here, yet CleanupHost has to remove it along with the
  // wait window class.
  ASSERT_TRUE(platform::RegisterWindowClass(kCallbackWindowClass, instance_, MlcTestWindowProc, 0,
                                            platform::kClassStyleGlobal));
  EXPECT_EQ(CleanupHost(), 1);
  EXPECT_EQ(State().hostWindow, 0u);
  EXPECT_EQ(State().setupDone, 0u);
  EXPECT_FALSE(ClassFound());
  EXPECT_FALSE(platform::FindWindowClass(kCallbackWindowClass, instance_));
  EXPECT_EQ(State().pollState, kPollIdle);
  // The cleanup releases no channel: the one opened above still counts, and End takes it away
  // later.
  EXPECT_EQ(Link().channelCount, 1);
  EXPECT_EQ(CleanupHost(), 1) << "again, with nothing to undo";

  // A later setup records its window and registers the class again.
  const platform::WindowHandle again = MakeWindow();
  EXPECT_EQ(SetupHost(again), 1);
  EXPECT_EQ(State().hostWindow, again);
  EXPECT_TRUE(ClassFound());
  State().hostWindow = host_;
  End();
  HostMessages();
}

TEST_F(SetupTest, ClassWhoseWindowsOutliveTheCleanupIsFoundByTheNextSetup) {
  State().hostWindow = 0;
  ASSERT_EQ(SetupHost(MakeWindow()), 1);
  const platform::WindowHandle wait = platform::CreateHiddenWindow(kWaitWindowClass, instance_);
  ASSERT_NE(wait, 0u);
  waitWindows_.push_back(wait);
  // The cleanup returns 1 even though the open window keeps the class registered. setupDone is
  // cleared all the same, so the next setup runs and accepts the class it finds.
  EXPECT_EQ(CleanupHost(), 1);
  EXPECT_TRUE(ClassFound()) << "a class with windows stays";
  EXPECT_EQ(State().setupDone, 0u);
  const platform::WindowHandle w = MakeWindow();
  EXPECT_EQ(SetupHost(w), 1);
  EXPECT_EQ(State().hostWindow, w);
}

TEST_F(SetupTest, FailedRegistrationReturnsZeroButTheWindowIsReplaced) {
  // Fill this process's class table, so that registering one more fails.
  std::vector<std::string> names;
  // Registers until the table refuses. The refused name is popped, so the list holds exactly the
  // classes to unregister below, and the limit of 64 keeps a table that never fills from looping
  // forever.
  for (int i = 0;; ++i) {
    names.push_back("Filler" + std::to_string(i));
    if (!platform::RegisterWindowClass(names.back().c_str(), instance_, MlcTestWindowProc, 0, 0)) {
      names.pop_back();
      break;
    }
    ASSERT_LT(i, 64);
  }
  const platform::WindowHandle w = MakeWindow();
  // The window is recorded even though the registration fails, while setupDone stays 0. That lets
  // the same call succeed once the filler classes are gone.
  EXPECT_EQ(SetupHost(w), 0);
  EXPECT_EQ(State().hostWindow, w);
  EXPECT_EQ(State().setupDone, 0u);
  EXPECT_FALSE(ClassFound());
  for (const std::string& name : names) platform::UnregisterWindowClass(name.c_str(), instance_);
  EXPECT_EQ(SetupHost(w), 1) << "with room again";
}

}  // namespace
}  // namespace tavmux::test
