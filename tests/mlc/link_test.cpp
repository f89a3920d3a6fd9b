// Link bring-up, reset and release, call for call against the scripted port.
#include <cstring>
#include <functional>

#include <tavmux/morven.h>

#include "mlc_fixture.h"

namespace tavmux::test {
namespace {

// Each test lists on port_ the calls it expects, in order, and then runs the link function under
// test. The fixture's TearDown demands that the script is used up, the ports are closed and no
// channel is left, so a test that ends with its port open must call ResetLink, which scripts the
// one Close and runs LinkReset.
class LinkTest : public MlcFixture {};

// Noise whose values run from 0x80 to 0x86 and start over: index 6 gives 0x86, index 7 gives 0x80
// again. No byte of it is zero.
Bytes Junk(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(0x80 + i % 7);
  return bytes;
}

// --- bring-up ---------------------------------------------------------------------------

TEST_F(LinkTest, OrdinaryPeripheralDrainsInIdleModeBeforeMlcMode) {
  // Marked in use beforehand so that the zeros checked after the bring-up prove the socket table
  // was cleared, not that it was empty from the start.
  for (SocketEntry& entry : Link().sockets) entry.inUse = 1;
  port_.Open("LPT1")
      .Escape(0)
      .Write({0x00})
      // Bytes still coming in after the switch to idle mode, in two bursts 3 ms apart: the
      // drain reads on until the port stays quiet.
      .Receive(Junk(300))
      .Receive(Junk(50), 3)
      .ExpectAllRead()
      .Escape(77)
      .Write(InitCommand())
      .Receive(InitReply(0, 5));
  EXPECT_EQ(LinkBringUp(0), 1);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(Link().initialized, 1u);
  EXPECT_EQ(Link().peerRevision, 5);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  for (const SocketEntry& entry : Link().sockets) EXPECT_EQ(entry.inUse, 0u);
  ResetLink();
}

TEST_F(LinkTest, TrelmarkPeripheralDrainsAfterTheSwitchToMlcMode) {
  port_.Open("LPT2")
      .Escape(78)
      .Write({0x00})
      .Escape(77)
      .Receive(Junk(256))  // a Trelmark peripheral chatters once in MLC mode
      .ExpectAllRead()
      .Write(InitCommand())
      .Receive(InitReply(0, 3));
  // This flag selects the order scripted above (escape 78 first, the drain only after 77), so it
  // has to be set before LinkBringUp runs.
  Link(1).trelmarkPeripheral = 1;
  EXPECT_EQ(LinkBringUp(1), 1);
  EXPECT_EQ(Link(1).initialized, 1u);
  ResetLink(1);
}

TEST_F(LinkTest, BytesWaitingBeforeBringUpAreThrownAway) {
  port_.Open("LPT3").Receive(Junk(700));  // waiting since before the module came
  // The open is scripted just above, so the last argument is true; PreparedPortIsNotOpenedAgain
  // passes the same after opening by hand.
  ScriptBringUp(port_, 2, false, true);
  EXPECT_EQ(LinkBringUp(2), 1);
  ResetLink(2);
}

TEST_F(LinkTest, InitialisedLinkReturnsOneWithoutAnyPortCallAndPumpsMessages) {
  ASSERT_TRUE(platform::PostMessage(platform::DesktopWindow(), 0x4321, 1, 2));
  Link().initialized = 1;
  EXPECT_EQ(LinkBringUp(0), 1);
  EXPECT_EQ(port_.CallCount(), 0u);
  platform::Message message{};
  EXPECT_FALSE(platform::PeekMessage(&message, platform::DesktopWindow(), false))
      << "the desktop window's messages were pumped";
  // The flag was set by hand with no port open, so it is cleared by hand too. ResetLink would
  // script a Close for a port that was not opened.
  Link().initialized = 0;
}

TEST_F(LinkTest, PreparedPortIsNotOpenedAgain) {
  // OpenByHand uses up the script's one Open and leaves the handle in the link. A second open by
  // LinkBringUp would find no matching call in the script.
  OpenByHand();
  ScriptBringUp(port_, 0, false, true);
  EXPECT_EQ(LinkBringUp(0), 1);
  ResetLink();
}

TEST_F(LinkTest, PortThatDoesNotOpenGivesMinusOneAndStaysClosed) {
  // 0 is no handle either: taking it would leave a link in use that looks closed.
  for (int32_t result : {-1, -5, 0}) {
    SCOPED_TRACE(::testing::Message() << "open returns " << result);
    port_.Open("LPT1", result);
    EXPECT_EQ(LinkBringUp(0), MLC_ERR_BAD_PORT);
    // The link keeps 0, not the -1 or -5 that open returned, so the next pass starts from a closed
    // port and no ResetLink is needed.
    EXPECT_EQ(Link().port, 0);
    EXPECT_EQ(Link().initialized, 0u);
  }
}

// One way for the preparation between open and Init to fail. A script stops at the failing call,
// so anything the bring-up did after it, such as writing Init, would be a call the script does not
// hold.
struct PrepareFailure {
  const char* name;
  bool trelmark;
  std::function<void(ScriptedPort&)> script;  // the calls after open
};

// GoogleTest finds this by overload and prints the case's name in a failure; without it the
// parameter would be shown as raw bytes.
void PrintTo(const PrepareFailure& c, std::ostream* out) { *out << c.name; }

class PrepareFailureTest : public LinkTest,
                           public ::testing::WithParamInterface<PrepareFailure> {};

TEST_P(PrepareFailureTest, GivesMinusSixAndLeavesThePortOpen) {
  const PrepareFailure& c = GetParam();
  Link().trelmarkPeripheral = c.trelmark ? 1 : 0;
  port_.Open("LPT1");
  c.script(port_);
  EXPECT_EQ(LinkBringUp(0), MLC_ERR_LINK);
  EXPECT_EQ(Link().port, kScriptHandle) << "the caller's reset closes the port";
  EXPECT_EQ(Link().initialized, 0u);
  ResetLink();
}

// ZeroByteWriteReportedFailed writes its one byte but returns 0, and that is a failure here.
// WritePacket differs: it goes by the count written alone, so a change that shares code between
// the two would break one of these rules.
const PrepareFailure kPrepareFailures[] = {
    {"IdleModeFails", false, [](ScriptedPort& p) { p.Escape(0, false); }},
    {"TrelmarkIdleModeFails", true, [](ScriptedPort& p) { p.Escape(78, false); }},
    {"ZeroByteWriteReportedFailed", false,
     [](ScriptedPort& p) { p.Escape(0).WriteResult({0x00}, 0, 1); }},
    {"FirstDrainReadFails", false, [](ScriptedPort& p) { p.Escape(0).Write({0x00}).ReadFails(3); }},
    {"LaterDrainReadFails", false,
     [](ScriptedPort& p) { p.Escape(0).Write({0x00}).Receive(Junk(10)).ReadFails(3); }},
    {"MlcModeFails", false, [](ScriptedPort& p) { p.Escape(0).Write({0x00}).Escape(77, false); }},
    {"TrelmarkDrainReadFails", true,
     [](ScriptedPort& p) { p.Escape(78).Write({0x00}).Escape(77).ReadFails(3); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrepareFailureTest, ::testing::ValuesIn(kPrepareFailures),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LinkTest, RefusedInitGivesMinusSevenWithThePortLeftOpen) {
  port_.Open("LPT1").Escape(0).Write({0x00}).Escape(77).Write(InitCommand()).Receive(InitReply(1));
  EXPECT_EQ(LinkBringUp(0), MLC_ERR_INIT);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(Link().initialized, 0u);
  // The refusal is still an answer, so nothing stays awaited, unlike the time-out in the next
  // test.
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  ResetLink();
}

TEST_F(LinkTest, UnansweredInitGivesMinusSevenAfterPacketTimeout) {
  port_.Open("LPT1").Escape(0).Write({0x00}).Escape(77).Write(InitCommand());
  const uint32_t start = port_.Now();
  EXPECT_EQ(LinkBringUp(0), MLC_ERR_INIT);
  EXPECT_GT(port_.Now() - start, Process().packetTimeout);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(Link().awaitedReply, 0) << "a wait that timed out leaves Init awaited";
  ResetLink();
}

TEST_F(LinkTest, UnwritableInitGivesMinusSeven) {
  // The write reports success (1) but only 5 bytes went out, fewer than the 6 of a packet header
  // alone, so it counts as failed.
  port_.Open("LPT1").Escape(0).Write({0x00}).Escape(77).WriteResult(InitCommand(), 1, 5);
  EXPECT_EQ(LinkBringUp(0), MLC_ERR_INIT);
  EXPECT_EQ(Link().port, kScriptHandle);
  ResetLink();
}

TEST_F(LinkTest, LinkFailureDuringInitWaitHasAlreadyResetTheLink) {
  port_.Open("LPT1").Escape(0).Write({0x00}).Escape(77).Write(InitCommand());
  // The peripheral's Error makes the wait itself reset the link, hence the Close inside the
  // bring-up and no ResetLink at the end. The result is the same MLC_ERR_INIT as in the tests
  // above, where the port stays open; Link().port tells the two apart.
  port_.Receive(PeerError(0)).Close();
  EXPECT_EQ(LinkBringUp(0), MLC_ERR_INIT);
  EXPECT_EQ(Link().port, 0);
}

TEST_F(LinkTest, PeripheralThatNeverStopsSendingDoesNotHoldTheDrainForever) {
  // A port whose every read brings 256 more bytes; each read costs the clock 1 ms.
  static ScriptedPort* clock;
  // The PortIo table holds plain function pointers, so its lambdas cannot capture, and their
  // counters have to be static. They are set again below because statics keep their values if the
  // test is repeated in one process.
  static int escapes;
  static int readsBeforeMlcMode;
  static int reads;
  clock = &port_;
  escapes = 0;
  reads = 0;
  // Stays -1 if MLC mode is never reached, which then fails the lower bound below.
  readsBeforeMlcMode = -1;
  static const PortIo chatty = {
      [](const char*, int32_t) -> int32_t { return 7; },
      [](int32_t) -> int32_t { return 1; },
      [](int32_t, void* buffer, uint32_t count, uint32_t* received) -> int32_t {
        clock->AdvanceClock(1);
        ++reads;
        *received = count < 256 ? count : 256;
        std::memset(buffer, 0xAA, *received);
        return 1;
      },
      [](int32_t, const void*, uint32_t count, uint32_t* written) -> int32_t {
        *written = count;
        return 1;
      },
      [](int32_t, uint32_t, void* in, void*) -> int32_t {
        // The first input byte of an escape is the mode. At 77 the drain is over, so the reads
        // counted so far are those of the drain.
        if (*static_cast<uint8_t*>(in) == 77) readsBeforeMlcMode = reads;
        ++escapes;
        return 1;
      },
      [](int32_t) -> uint32_t { return 0; },
      [](int32_t, uint32_t) -> int32_t { return 1; },
  };
  const PortIo* scripted = &Port();
  // The port table is shared by the whole process, so the scripted one is put back right after the
  // call, before the checks and the TearDown.
  SetPortIo(&chatty);
  const int result = LinkBringUp(0);
  SetPortIo(scripted);
  // The Init reply drowns in the noise; the link is refused and reset.
  EXPECT_EQ(result, MLC_ERR_INIT);
  EXPECT_EQ(Link().port, 0);
  // Idle mode and MLC mode. The reset that follows adds no third escape, since no channel was open
  // to be released.
  EXPECT_EQ(escapes, 2);
  // Each read costs 1 ms, so the number of reads is the drain's length in ms: a packetTimeout of
  // 1000 would allow 1000 to 1003 reads. The upper bound shows that the drain gives up although
  // bytes keep coming.
  EXPECT_GE(readsBeforeMlcMode, static_cast<int>(Process().packetTimeout));
  EXPECT_LE(readsBeforeMlcMode, static_cast<int>(Process().packetTimeout) + 3);
  HostMessages();
}

// --- release ----------------------------------------------------------------------------

struct ReleaseCase {
  bool trelmark;
  bool errorSent;
  // Whether the release is expected to write the Exit command.
  bool exitSent;
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << (c.trelmark ? "Trelmark" : "Ordinary") << (c.errorSent ? " after an Error" : ""); }

class LastReleaseTest : public LinkTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LastReleaseTest, EndsTheLinkInOrder) {
  const ReleaseCase& c = GetParam();
  BringUp(0, c.trelmark);
  Link().sockets[3].inUse = 1;
  StreamChannel& stream = AddStream(0, 4, 7, 2);
  Link().errorSent = c.errorSent ? 1 : 0;
  ScriptLinkEnd(port_, c.trelmark, c.exitSent);
  // The channel id has the port in its high byte and the host socket, 0x80 plus the slot, in its
  // low byte: 0x0084 is port 0, slot 4, which AddStream mapped to record 7.
  ReleaseChannel(0x0084);
  EXPECT_EQ(Link().port, 0);
  EXPECT_EQ(Link().initialized, 0u);
  EXPECT_EQ(Link().errorSent, 0u);
  EXPECT_EQ(Link().sockets[3].inUse, 0u);
  EXPECT_EQ(Link().channelMap[4], -1);
  EXPECT_EQ(stream.inUse, 0u);
  EXPECT_EQ(Link().channelCount, 0);
  EXPECT_EQ(State().openChannelCount, 0);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_STOP, 0}}));
}

// Exit is left out only for a Trelmark peripheral after an Error; an ordinary one still gets it.
INSTANTIATE_TEST_SUITE_P(Cases, LastReleaseTest,
                         ::testing::Values(ReleaseCase{false, false, true},
                                           ReleaseCase{false, true, true},
                                           ReleaseCase{true, false, true},
                                           ReleaseCase{true, true, false}),
                         [](const auto& test) {
                           return std::string(test.param.trelmark ? "Trelmark" : "Ordinary") +
                                  (test.param.errorSent ? "AfterError" : "");
                         });

TEST_F(LinkTest, LastReleaseWithoutExitReplyOrModeStillClosesThePort) {
  BringUp();
  AddStream(0, 0, 0, 2);
  // No Exit reply: the wait costs packetTimeout; the idle mode fails: no zero byte.
  port_.Write(ExitCommand()).Escape(0, false).Close();
  const uint32_t start = port_.Now();
  ReleaseChannel(0x0080);
  EXPECT_GT(port_.Now() - start, Process().packetTimeout);
  EXPECT_EQ(Link().port, 0);
  EXPECT_EQ(Link().awaitedReply, 8) << "left at 8 until the next bring-up";
  HostMessages();
  // The next bring-up starts afresh.
  BringUp();
  // The bring-up reuses the same link record, so it has to clear the 8 left by the unanswered
  // Exit.
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  ResetLink();
}

TEST_F(LinkTest, ReleaseOfAChannelThatIsNotTheLastChangesOnlyItsSlotAndCounters) {
  BringUp();
  StreamChannel& first = AddStream(0, 0, 0, 2);
  PacketChannel& second = AddPacket(0, 10, 0, 2);
  AddStream(1, 3, 5, 2);  // a channel on another port
  const std::size_t calls = port_.CallCount();
  ReleaseChannel(0x008A);
  EXPECT_EQ(port_.CallCount(), calls);
  EXPECT_EQ(second.inUse, 0u);
  EXPECT_EQ(first.inUse, 1u);
  EXPECT_EQ(Link().channelMap[10], -1);
  EXPECT_EQ(Link().channelMap[0], 0);
  EXPECT_EQ(Link().channelCount, 1);
  // Three channels were added and one released: one remains on port 0 and one on port 1, so the
  // module's count is 2 while the link's is 1.
  EXPECT_EQ(State().openChannelCount, 2);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  // Release on a link that is not initialised changes nothing at all.
  ReleaseChannel(0x0183);
  EXPECT_EQ(State().openChannelCount, 2);
  EXPECT_EQ(Link(1).channelMap[3], 5);
  ForgetChannels(1);
  // Has to come before ResetLink: with a channel still open the reset would release it as the last
  // one and write Exit, while ResetLink scripts nothing but the Close.
  ForgetChannels(0);
  ResetLink();
}

// --- reset ------------------------------------------------------------------------------

intptr_t SomeCallback(platform::WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

TEST_F(LinkTest, ResetTellsEveryOwnerAndClosesEveryChannelAndThePort) {
  BringUp(1);
  const platform::WindowHandle waitWindow = MakeWindow();
  const platform::WindowHandle notifyWindow = MakeWindow();
  const platform::WindowHandle gone = MakeWindow();
  const platform::WindowHandle callbackWindow = MakeWindow();  // the close destroys it
  ASSERT_TRUE(platform::DestroyWindow(gone));

  StreamChannel& waiting = AddStream(1, 0, 0, 2);
  waiting.waitWindow = waitWindow;
  waiting.notifyWindow = notifyWindow;  // the wait window takes precedence
  waiting.notifyParam = 11;
  StreamChannel& notified = AddStream(1, 5, 1, 2);
  notified.notifyWindow = notifyWindow;
  notified.notifyMessage = 0x700;
  notified.notifyParam = 12;
  PacketChannel& lost = AddPacket(1, 10, 0, 3);
  lost.notifyWindow = gone;  // a window that is gone gets nothing, and nobody else does
  lost.notifyMessage = 0x701;
  lost.callback = reinterpret_cast<uintptr_t>(&SomeCallback);
  lost.callbackWindow = callbackWindow;

  ScriptLinkEnd(port_);  // the release of the last channel still ends the link with Exit
  LinkReset(1, true);
  EXPECT_EQ(Messages(waitWindow), (std::vector<Posted>{{WM_MLC_WAIT, 11, MLC_EVENT_RESET}}));
  // Exactly one message, with parameter 12: the stream that names this window but also has a wait
  // window sent its notice, with 11, to the wait window alone.
  EXPECT_EQ(Messages(notifyWindow), (std::vector<Posted>{{0x700, 12, MLC_EVENT_RESET}}));
  EXPECT_EQ(Link(1).port, 0);
  EXPECT_EQ(Link(1).initialized, 0u);
  EXPECT_EQ(Link(1).awaitedReply, kNoReplyAwaited);
  EXPECT_EQ(Link(1).resetting, 0u);
  EXPECT_EQ(State().openChannelCount, 0);
  // The release of the last channel posts the poll stop first; the request to close follows
  // because the flag was true.
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_STOP, 0},
                                                 {TAVMUX_WM_CLOSE, 0, 0}}));
}

TEST_F(LinkTest, ResetNoticeForACallbackOwnerGoesToItsCallbackWindow) {
  // Observed on a record whose open has not yet written its ChannelId: the close leaves
  // such a record alone (it would otherwise destroy the callback window, and the notice
  // queued for it with it).
  OpenByHand(2);
  ScriptBringUp(port_, 2, false, true);
  ASSERT_EQ(LinkBringUp(2), 1);
  const platform::WindowHandle callbackWindow = MakeWindow();
  PacketChannel& opening = AddPacket(2, 13, 4, 3);
  opening.channelId = 0;
  opening.notifyParam = 9;
  opening.callback = reinterpret_cast<uintptr_t>(&SomeCallback);
  opening.callbackWindow = callbackWindow;
  port_.Close();
  LinkReset(2, false);
  // The port number is added to the message (port 2 gives WM_MLC_LINKRESET + 2), and the
  // callback's address travels as the last parameter.
  EXPECT_EQ(Messages(callbackWindow),
            (std::vector<Posted>{{WM_MLC_LINKRESET + 2, 9,
                                  static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&SomeCallback))}}));
  EXPECT_EQ(HostMessages(), std::vector<Posted>{}) << "flag clear: no WM_CLOSE";
  // The close passed over this record, so what AddPacket set is undone by hand.
  // Link(2).channelCount is not touched here, so TearDown's check for 0 relies on the reset having
  // cleared it.
  opening.inUse = 0;
  Link(2).channelMap[13] = -1;
  --State().openChannelCount;
}

TEST_F(LinkTest, ResetIsNeverEnteredTwiceForOnePort) {
  BringUp();
  Link().resetting = 1;
  const std::size_t calls = port_.CallCount();
  LinkReset(0, true);
  EXPECT_EQ(port_.CallCount(), calls);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(Link().initialized, 1u);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  // Cleared before ResetLink, whose LinkReset would otherwise return at once and leave the port
  // open and its Close unused.
  Link().resetting = 0;
  ResetLink();
}

TEST_F(LinkTest, FailureDuringTheResetsOwnExitWaitDoesNotResetAgain) {
  BringUp();
  AddStream(0, 0, 0, 2);
  // The header of length 6 has no payload, so it cannot carry an Exit reply. The failure it causes
  // asks for a reset while the first is still running; the resetting flag turns that away and the
  // first reset goes on to idle mode and the single Close.
  port_.Receive(PeerError(1))          // the peripheral gives up: reset
      .Write(ExitCommand())            // the reset's release of the last channel
      .Receive(Header(0, 0, 6))        // garbage instead of the Exit reply
      .Write(ErrorPacket(0))
      .Escape(0)
      .Write({0x00})
      .Close();                        // closed once
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Failed);
  EXPECT_EQ(Link().port, 0);
  EXPECT_EQ(Link().errorSent, 0u);
  HostMessages();
}

TEST_F(LinkTest, ResetAsksTheHostToCloseOnlyWithItsFlagAndNoChannelOpen) {
  struct Case {
    bool flag;
    bool otherPortHasChannel;
    bool closes;
  };
  // The third case has the flag set but a channel open on port 1, so the count that matters is the
  // whole module's, not that of the port being reset.
  for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "flag " << c.flag << ", other port busy "
                                      << c.otherPortHasChannel);
    BringUp();
    if (c.otherPortHasChannel) AddStream(1, 0, 0, 1);
    port_.Close();
    LinkReset(0, c.flag);
    const std::vector<Posted> expected =
        c.closes ? std::vector<Posted>{{TAVMUX_WM_CLOSE, 0, 0}} : std::vector<Posted>{};
    EXPECT_EQ(HostMessages(), expected);
    ForgetChannels(1);
  }
}

TEST_F(LinkTest, CloseHostWindowPostsOnlyToALiveHostWindow) {
  const platform::WindowHandle other = MakeWindow();
  CloseHostWindow();
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{TAVMUX_WM_CLOSE, 0, 0}}));
  EXPECT_EQ(Messages(other), std::vector<Posted>{});
  // The window itself still exists; only the module's record of it is gone, so its queue has to
  // stay empty.
  State().hostWindow = 0;
  CloseHostWindow();
  State().hostWindow = host_;
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
}

}  // namespace
}  // namespace tavmux::test
