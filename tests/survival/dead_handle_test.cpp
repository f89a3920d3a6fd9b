// On the wire of a scripted port: a port handle the library calls gone resets the link and
// the open starts again on a fresh one; a lock whose holder died repairs what the holder's
// operation left half done, and nothing else.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "channels/channel_fixture.h"

namespace tavmux::test {
namespace {

constexpr Posted kResetNotice{0x500, 42, MLC_EVENT_RESET};

class DeadHandleTest : public ChannelFixture {
 protected:
  // Channel 0x80 to peripheral socket 2, notices to the host window.
  void OpenFirst() {
    ScriptBringUp(port_);
    ScriptConfig(2);
    ScriptOpenChannel(0x80, 2, 0);
    const OpenResult first = Open(2, 1, std::nullopt, 0, 0, host_);
    ASSERT_EQ(first.result, 1);
    ASSERT_EQ(first.id, 0x80);
    HostMessages();
  }
  // What a reset of the link with one channel writes on a dead handle: the orderly end of its
  // last channel fails at once, and the handle is closed.
  void ScriptEndOnDeadHandle(uint32_t error) {
    port_.WriteResult(ExitCommand(), 0, 0, error).Escape(0, false, error).Close();
  }
  bool Contains(const std::vector<Posted>& messages, const Posted& wanted) {
    return std::find(messages.begin(), messages.end(), wanted) != messages.end();
  }
};

struct GoneCase {
  const char* name;
  bool newPeerSocket;  // the failing write is ConfigSocket (else OpenChannel)
  uint32_t lastError;
};
void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }

class GoneHandleTest : public DeadHandleTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GoneHandleTest, OpenResetsTheLinkAndSucceedsOnAFreshOne) {
  const GoneCase& c = GetParam();
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  const uint8_t peer = c.newPeerSocket ? 3 : 2;
  if (c.newPeerSocket) {
    port_.WriteResult(ConfigSocketCommand(3, 0), 0, 0, c.lastError);
  } else {
    port_.WriteResult(OpenChannelCommand(0x81, 2, 0), 0, 0, c.lastError);
  }
  ScriptEndOnDeadHandle(c.lastError);
  // The second start: a fresh link, on which the first host socket is free again.
  ScriptBringUp(port_);
  ScriptConfig(peer);
  ScriptOpenChannel(0x80, peer, 0);
  const OpenResult second = Open(peer, 1);
  EXPECT_EQ(second.result, 1);
  EXPECT_EQ(second.id, 0x80);
  EXPECT_EQ(Stream(second.id).peerSocket, peer);
  EXPECT_EQ(State().openChannelCount, 1);
  EXPECT_EQ(State().portLinks[0].channelCount, 1);
  // The first channel's owner was told that its link is gone.
  EXPECT_TRUE(Contains(HostMessages(), kResetNotice));

  ScriptClose(0x80, peer);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(second.id), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, GoneHandleTest,
    ::testing::Values(GoneCase{"OpenChannelOnAClosedHandle", false, VCOMM_ERROR_BAD_HANDLE},
                      GoneCase{"OpenChannelAfterThePeerWentAway", false, VCOMM_ERROR_DISCONNECTED},
                      GoneCase{"ConfigSocketOnAClosedHandle", true, VCOMM_ERROR_BAD_HANDLE},
                      GoneCase{"ConfigSocketAfterThePeerWentAway", true, VCOMM_ERROR_DISCONNECTED}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A write that fails for another reason leaves the link as it is, as before.
TEST_F(DeadHandleTest, OtherWriteFailureKeepsTheLink) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  port_.WriteResult(OpenChannelCommand(0x81, 2, 0), 0, 0, VCOMM_ERROR_IO);
  EXPECT_EQ(Open(2, 1).result, -12);
  EXPECT_EQ(State().portLinks[0].port, kScriptHandle);
  EXPECT_EQ(IsValidChannelIdLocked(0x80), 1);
  EXPECT_FALSE(Contains(HostMessages(), kResetNotice));
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(0x80), 1);
}

// Takes the state lock in a forked child, runs `cut` on the state and dies holding it.
template <typename Cut>
void DieHoldingTheLock(Cut cut) {
  const pid_t pid = fork();
  if (pid == 0) {
    LockState();
    cut(State());
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
}

TEST_F(DeadHandleTest, HolderDeadInAnExchangeLeavesALinkThatIsReset) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  DieHoldingTheLock([](SharedState& state) { state.portLinks[0].awaitedReply = wire::kConfigSocket; });
  // The repair resets the link: the channel closed, its owner told, the link ended.
  ScriptLinkEnd(port_);
  LockState();
  const PortLink link = State().portLinks[0];
  UnlockState();
  EXPECT_EQ(link.initialized, 0u);
  EXPECT_EQ(link.port, 0);
  EXPECT_EQ(link.awaitedReply, kNoReplyAwaited);
  EXPECT_EQ(link.channelMap[0], -1);
  EXPECT_TRUE(Contains(HostMessages(), kResetNotice));
}

// A holder died with a ConfigSocket marked awaited: its request went out and the reply still
// comes (taken by the next holder), or it died before writing it (no reply can come, and
// none is waited for). Either way the link goes on: the channel that was open stays, and
// nobody is told of a reset.
struct DeadRequestCase {
  const char* name;
  bool sent;
};
void PrintTo(const DeadRequestCase& c, std::ostream* out) { *out << c.name; }

class DeadRequestTest : public DeadHandleTest, public ::testing::WithParamInterface<DeadRequestCase> {};

TEST_P(DeadRequestTest, LeavesTheLinkUp) {
  const DeadRequestCase& c = GetParam();
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t now = port_.Now();
  const bool sent = c.sent;
  DieHoldingTheLock([now, sent](SharedState& state) {
    StateSegment& segment = *Process().segment;
    segment.packetsBeforeRequest[0] = segment.stats.ports[0].packetsOut - (sent ? 1 : 0);
    state.portLinks[0].awaitedReply = wire::kConfigSocket;
    state.portLinks[0].pendingSocketEntry = 3;
    segment.stats.ports[0].awaitSinceTick = now;
    segment.replyWaitSocket[0] = 0;
  });
  if (c.sent) port_.Receive(ConfigSocketReply(0, 0x0206, 0x0106, 0));
  LockState();
  const PortLink link = State().portLinks[0];
  const bool channelLive = IsValidChannelId(0x80) != 0;
  UnlockState();
  EXPECT_EQ(port_.Now(), now) << "no wait";
  EXPECT_EQ(link.initialized, 1u);
  EXPECT_EQ(link.awaitedReply, kNoReplyAwaited);
  EXPECT_EQ(link.sockets[3].maxSendPayload, c.sent ? 0x200 : 0);
  EXPECT_TRUE(channelLive);
  EXPECT_FALSE(Contains(HostMessages(), kResetNotice));
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(0x80), 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, DeadRequestTest,
                         ::testing::Values(DeadRequestCase{"SentAndItsReplyStillComes", true},
                                           DeadRequestCase{"NeverSent", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DeadHandleTest, HolderDeadInAResetHasTheResetDoneAgain) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  DieHoldingTheLock([](SharedState& state) { state.portLinks[0].resetting = 1; });
  ScriptLinkEnd(port_);
  LockState();
  const PortLink link = State().portLinks[0];
  UnlockState();
  EXPECT_EQ(link.resetting, 0u);
  EXPECT_EQ(link.initialized, 0u);
  EXPECT_EQ(link.port, 0);
}

TEST_F(DeadHandleTest, HolderDeadInAnOpenHasItsChannelReleasedAndTheOthersKept) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  // Allocated and filled in, its buffer made, the OpenChannel not yet written; and a second
  // record taken that no map names yet.
  const std::string ring = BufferName(MakeBufferId(0, 0x81, kRingSerial));
  // The buffer as the holder's open made it (made here: a forked child is not attached).
  platform::BufferHandle handle = 0;
  BufferId ringId = 0;
  LockState();
  ASSERT_NE(MakeSharedBuffer(&handle, 2048, 0, 0x81, kRingSerial, BufferMode::Create, &ringId), nullptr);
  CloseBufferHandle(&handle);
  UnlockState();
  DieHoldingTheLock([ringId](SharedState& state) {
    PortLink& link = state.portLinks[0];
    const int slot = AllocateChannel(link, 1);
    StreamChannel& channel = state.streamChannels[link.channelMap[slot]];
    channel = StreamChannel{};
    channel.inUse = 1;
    channel.channelId = 0x81;
    channel.peerSocket = 2;
    channel.bufBase = ringId;
    channel.bufSize = 2048;
    channel.bufEnd = 2048;
    channel.flags = 1;
    state.streamChannels[7].inUse = 1;
  });
  ASSERT_EQ(BufferObjects(sandbox_), std::vector<std::string>{ring});
  // No wire traffic: the half-open channel was never open on the link, and it was not the last.
  LockState();
  const SharedState& state = State();
  EXPECT_EQ(state.portLinks[0].channelMap[1], -1);
  EXPECT_EQ(state.portLinks[0].channelCount, 1);
  EXPECT_EQ(state.openChannelCount, 1);
  EXPECT_EQ(state.streamChannels[7].inUse, 0u);
  EXPECT_EQ(IsValidChannelId(0x80), 1);
  UnlockState();
  EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{});
  EXPECT_FALSE(Contains(HostMessages(), kResetNotice));
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(0x80), 1);
}

TEST_F(DeadHandleTest, ADataPacketIsOpenFromItsHeaderUntilItsPayloadHasGoneOut) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  port_.Write(Header(0x80, 2, 16)).Write(Bytes(payload, payload + 4)).Write(Bytes(payload + 4, payload + 10));
  LockState();
  EXPECT_EQ(WriteDataHeader(0x80, 2, 16, 0, 0), 1);
  EXPECT_EQ(Process().segment->payloadOwed[0], 10);
  EXPECT_EQ(WritePacket(0, payload, 4), 1);
  EXPECT_EQ(Process().segment->payloadOwed[0], 6);
  EXPECT_EQ(WritePacket(0, payload + 4, 6), 1);
  EXPECT_EQ(Process().segment->payloadOwed[0], 0);
  UnlockState();
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(0x80), 1);
}

// A holder killed while a data packet of channel 0x80 was on its way out: what of it the
// port can have had, and what the next holder writes for it.
struct CutPacketCase {
  const char* name;
  uint16_t owed;           // payload bytes booked as not yet out
  uint32_t inFlight;       // the port call under way (length, kWriteStartsPacket)
  std::vector<uint16_t> filler;  // the zero-byte writes that end the packet
  bool reset;              // where the packet ends cannot be known
};
void PrintTo(const CutPacketCase& c, std::ostream* out) { *out << c.name; }

class CutPacketTest : public DeadHandleTest, public ::testing::WithParamInterface<CutPacketCase> {};

TEST_P(CutPacketTest, TheNextHolderEndsThePacketExactlyOrResetsTheLink) {
  const CutPacketCase& c = GetParam();
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  DieHoldingTheLock([&c](SharedState&) {
    Process().segment->payloadOwed[0] = c.owed;
    Process().segment->writeInFlight[0] = c.inFlight;
  });
  // Filled up in pieces of at most 1024 bytes, never past the packet's own length.
  for (const uint16_t n : c.filler) port_.Write(Bytes(n, 0));
  if (c.reset) ScriptLinkEnd(port_);
  LockState();
  const PortLink link = State().portLinks[0];
  const uint16_t owed = Process().segment->payloadOwed[0];
  const uint32_t inFlight = Process().segment->writeInFlight[0];
  const bool channelLive = IsValidChannelId(0x80) != 0;
  UnlockState();
  EXPECT_EQ(owed, 0);
  EXPECT_EQ(inFlight, 0u);
  EXPECT_EQ(Contains(HostMessages(), kResetNotice), c.reset);
  EXPECT_EQ(channelLive, !c.reset);
  EXPECT_EQ(link.initialized, c.reset ? 0u : 1u);
  if (c.reset) return;
  // The link goes on where the packet ended.
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(0x80), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Points, CutPacketTest,
    ::testing::Values(
        // Between the header and the payload of a long packet: 1500 bytes known to be owed.
        CutPacketCase{"PayloadOwedByAKnownCount", 1500, 0, {1024, 476}, false},
        // Inside the one call of a whole packet: it went out whole or not at all.
        CutPacketCase{"InsideTheCallOfAWholePacket", 1006, 1006 | kWriteStartsPacket, {}, false},
        // After the call was booked, before its mark was taken off.
        CutPacketCase{"AfterTheCallWasBooked", 0, 500, {}, false},
        // Inside the header call of a long packet, or its payload call: the header may or may
        // not have gone out.
        CutPacketCase{"InsideTheHeaderCallOfALongPacket", 9006, 6 | kWriteStartsPacket, {}, true},
        CutPacketCase{"InsideThePayloadCallOfALongPacket", 9000, 9000, {}, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DeadHandleTest, HolderDeadBetweenOperationsChangesNothing) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  auto before = std::make_unique<SharedState>();
  std::memcpy(before.get(), &State(), sizeof(SharedState));
  DieHoldingTheLock([](SharedState&) {});
  LockState();
  EXPECT_EQ(std::memcmp(before.get(), &State(), sizeof(SharedState)), 0);
  UnlockState();
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(0x80), 1);
}

// The handle dies while an open waits for its OpenChannel reply: the reset tells the owner
// of the channel that was open, and not the owner of the one being opened, whose open then
// succeeds on a fresh link (a notice queued for it would call that live channel gone).
TEST_F(DeadHandleTest, AResetDuringAnOpenDoesNotTellItsOwnerThatTheChannelIsGone) {
  OpenFirst();
  ASSERT_FALSE(HasFatalFailure());
  port_.Write(OpenChannelCommand(0x81, 2, 0))
      .ReadFails(VCOMM_ERROR_DISCONNECTED)
      .WriteResult(ErrorPacket(6), 0, 0, VCOMM_ERROR_DISCONNECTED);
  ScriptEndOnDeadHandle(VCOMM_ERROR_DISCONNECTED);
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  const OpenResult second = Open(2, 1, std::nullopt, 0, 0, host_);
  ASSERT_EQ(second.result, 1);
  const std::vector<Posted> messages = HostMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kResetNotice), 1);

  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(second.id), 1);
}

}  // namespace
}  // namespace tavmux::test
