// Channel open: ring sizing, buffers and their names, and every way an open fails with
// what it leaves behind, on the wire of a scripted port.
#include <sys/stat.h>

#include <cstring>

#include "channel_fixture.h"

namespace tavmux::test {
namespace {

using OpenTest = ChannelFixture;

// Gives the size of a shared-memory object through its file path in the sandbox. A missing object
// gives -1, so a lower-bound check on the size fails for it instead of passing by accident.
off_t ObjectSize(const Sandbox& sandbox, const std::string& name) {
  struct stat st {};
  const std::string path = sandbox.ObjectPath(name);
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct RingCase {
  std::optional<uint16_t> asked;
  uint16_t size;  // ring made, 0 for none
  // One credit for each 1024-byte unit of the ring, so it must equal size / 1024; a case without a
  // ring grants 0.
  uint16_t credit;
};

class RingSizingTest : public ChannelFixture, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingSizingTest, RingHoldsWholeUnitsOfTheReceivePayloadAndGrantsOneCreditEach) {
  const RingCase& c = GetParam();
  // The script has to be complete before Open runs, and in wire order: bring-up, socket
  // configuration, then OpenChannel carrying the expected credit. A wrong credit therefore shows
  // up as a mismatch on the port, not in a field check below.
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, c.credit);
  const OpenResult r = Open(2, 1, c.asked);
  ASSERT_EQ(r.result, 1);
  const StreamChannel& channel = Stream(r.id);
  EXPECT_EQ(channel.open, 1u);
  EXPECT_EQ(channel.bufSize, c.size);
  if (c.size == 0) {
    // With no ring there is nothing to report back, so the size stays as passed in; a case that
    // asks for no size compares against 0.
    EXPECT_EQ(r.size, c.asked.value_or(0));  // left alone
    EXPECT_EQ(channel.flags & 1, 0);
    EXPECT_EQ(channel.bufBase, 0u);
    EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{});
  } else {
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(channel.flags & 1, 1);
    // The ring offsets run from 0 to bufEnd, and equal read and write offsets of 0 mean it starts
    // empty.
    EXPECT_EQ(channel.bufEnd, c.size);
    EXPECT_EQ(channel.readPtr, 0u);
    EXPECT_EQ(channel.writePtr, 0u);
    EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{"TAVMUX_BUF_8001"});
    EXPECT_GE(ObjectSize(sandbox_, "TAVMUX_BUF_8001"), c.size);
    // The view is looked up and written under the state lock, since ResolveBuffer works on the
    // shared buffer bookkeeping.
    LockState();
    auto* ring = static_cast<unsigned char*>(ResolveBuffer(channel.bufBase, c.size));
    ASSERT_NE(ring, nullptr);
    ring[c.size - 1] = 0x5A;  // the whole ring is this process's to use
    UnlockState();
  }
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
}

// The size is rounded down to whole 1024-byte units but never below one: 3000 gives 2 units
// (2048), 100 is raised to 1024, and 65535 gives 63 units (64512), the largest multiple that fits
// in 16 bits. Both 0 and an absent size mean no ring.
INSTANTIATE_TEST_SUITE_P(Sizes, RingSizingTest,
                         ::testing::Values(RingCase{3000, 2048, 2}, RingCase{100, 1024, 1},
                                           RingCase{65535, 64512, 63}, RingCase{1024, 1024, 1},
                                           RingCase{0, 0, 0}, RingCase{std::nullopt, 0, 0}));

struct PacketCase {
  std::optional<uint16_t> asked;
  std::vector<std::string> names;
  uint16_t credit;
  // Counts receive buffers only; the staging buffer is not included, so a count of 2 goes with
  // three object names.
  uint8_t bufferCount;
};
class PacketBuffersTest : public ChannelFixture,
                          public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketBuffersTest, ReceiveBuffersAndTheStagingBufferOfTheOpener) {
  const PacketCase& c = GetParam();
  ScriptBringUp(port_);
  ScriptConfig(5);
  ScriptOpenChannel(0x8A, 5, c.credit);
  const OpenResult r = Open(5, 2, c.asked);
  ASSERT_EQ(r.result, 1);
  // Any non-zero request is answered with the full receive payload: 500 asked comes back as 1024.
  // The cases with a single buffer do not check the reported size.
  if (c.bufferCount == 2) {
    EXPECT_EQ(r.size, 1024);
  }
  const PacketChannel& channel = Packets(r.id);
  EXPECT_EQ(channel.bufferCount, c.bufferCount);
  // The next serial is 4 even when only one receive buffer was made: serial 2 is then skipped, and
  // the staging buffer keeps serial 3 either way.
  EXPECT_EQ(channel.mappingSerial, 4);
  EXPECT_EQ(channel.nextRead, -1);
  EXPECT_EQ(BufferObjects(sandbox_), c.names);
  EXPECT_GE(ObjectSize(sandbox_, "TAVMUX_BUF_8a01"), 1024);
  EXPECT_GE(ObjectSize(sandbox_, "TAVMUX_BUF_8a03"), 2048 + 8);
  // The channel map is indexed by the low bits of the channel number, so 0x8A is entry 10. The
  // value found there is the record index, which also selects this process's buffer set.
  const int index = State().portLinks[0].channelMap[10];
  // Held by reference on purpose: the same slot is read again after the close to see that its view
  // was cleared.
  const PacketBufferSet& set = Process().buffers.packetSets[index];
  EXPECT_NE(set.stagingView, nullptr);
  EXPECT_NE(set.stagingHandle, 0);
  EXPECT_EQ(StagingBufferId(index), 0x8A03u);
  // Touches all 2056 bytes, so a view mapped too short can fault here rather than in a later send.
  std::memset(set.stagingView, 0xEE, 2048 + 8);  // maxSendPayload + 8 bytes are usable
  ScriptClose(0x8A, 5);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  EXPECT_EQ(set.stagingView, nullptr);  // unmapped with its handle
}

// Asking for 500 gives two receive buffers and a credit of 1. No size and a size of 0 behave
// alike: one receive buffer and no credit, but the staging buffer is still made.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PacketBuffersTest,
    ::testing::Values(
        PacketCase{500, {"TAVMUX_BUF_8a01", "TAVMUX_BUF_8a02", "TAVMUX_BUF_8a03"}, 1, 2},
        PacketCase{std::nullopt, {"TAVMUX_BUF_8a01", "TAVMUX_BUF_8a03"}, 0, 1},
        PacketCase{0, {"TAVMUX_BUF_8a01", "TAVMUX_BUF_8a03"}, 0, 1}));

TEST_F(OpenTest, AnotherPortGetsNamesOfItsOwn) {
  ScriptBringUp(port_, 1);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1);
  const OpenResult r = Open(2, 1, 1024, 0, 1);
  ASSERT_EQ(r.result, 1);
  // The port number sits above the channel byte, in the id and in the buffer name: port 1 with
  // channel 0x80 gives 0x0180, and adding serial 01 gives 18001. On port 0 the same channel has
  // the name 8001, so the two cannot collide.
  EXPECT_EQ(r.id, 0x0180);
  EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{"TAVMUX_BUF_18001"});
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
}

// An object left under a buffer's name (by a process that died half-way) is never reused:
// not with another size, and not with its old content either.
TEST_F(OpenTest, AnObjectLeftUnderTheNameIsNeverReused) {
  // The second size is exactly what the open itself would create, so a check on size alone would
  // accept the old object; only the content checks below tell the two apart.
  for (std::size_t leftSize : {std::size_t{100}, BufferObjectSize(1024)}) {
    SCOPED_TRACE(leftSize);
    bool created = false;
    const platform::BufferHandle left =
        platform::OpenOrCreateBuffer("TAVMUX_BUF_8001", leftSize, &created);
    ASSERT_NE(left, 0);
    auto* leftView = static_cast<unsigned char*>(platform::MapBuffer(left));
    ASSERT_NE(leftView, nullptr);
    std::memset(leftView, 0xAB, leftSize);

    ScriptBringUp(port_);
    ScriptConfig(2);
    ScriptOpenChannel(0x80, 2, 1);
    const OpenResult r = Open(2, 1, 1024);
    ASSERT_EQ(r.result, 1);
    LockState();
    auto* ring = static_cast<unsigned char*>(ResolveBuffer(Stream(r.id).bufBase, 1024));
    ASSERT_NE(ring, nullptr);
    // A new object starts zeroed, so 0xAB at either end of the ring would mean that the left
    // object was mapped again.
    EXPECT_EQ(ring[0], 0);
    EXPECT_EQ(ring[1023], 0);
    UnlockState();
    ScriptClose(0x80, 2);
    ScriptLinkEnd(port_);
    EXPECT_EQ(ChannelClose(r.id), 1);
    EXPECT_EQ(leftView[0], 0xAB);  // the old object was left alone, only its name went
    platform::UnmapBuffer(leftView, leftSize);
    platform::CloseBuffer(left);
  }
}

TEST_F(OpenTest, ATrelmarkPeripheralBringsTheLinkUpInItsOwnModes) {
  // The name has to be set before the open, which picks the link modes from it; the bring-up and
  // the link end are both scripted in the Trelmark form to match.
  PeripheralName() = "Model Trelmark 7";
  ScriptBringUp(port_, 0, true);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  const OpenResult r = Open(2, 1);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(State().portLinks[0].trelmarkPeripheral, 1u);
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_, true);
  EXPECT_EQ(ChannelClose(r.id), 1);
}

TEST_F(OpenTest, ACallbackWithoutWindowGetsACallbackWindowUntilClose) {
  const auto callback = reinterpret_cast<uintptr_t>(&HostProc);
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  ScriptOpenChannel(0x81, 2, 0);
  const OpenResult withCallback = Open(2, 1, std::nullopt, 0, 0, 0, callback);
  // When the caller supplies a window as well, notices can go there, so no callback window is made
  // for this channel.
  const OpenResult withBoth = Open(2, 1, std::nullopt, 0, 0, host_, callback);
  ASSERT_EQ(withCallback.result, 1);
  ASSERT_EQ(withBoth.result, 1);
  const WindowHandle window = Stream(withCallback.id).callbackWindow;
  EXPECT_NE(window, 0u);
  EXPECT_TRUE(platform::IsWindow(window));
  EXPECT_TRUE(platform::FindWindowClass(kCallbackWindowClass, Process().moduleInstance));
  EXPECT_EQ(Stream(withBoth.id).callbackWindow, 0u);
  EXPECT_EQ(Stream(withBoth.id).notifyWindow, host_);
  EXPECT_EQ(Stream(withCallback.id).callback, callback);
  // No link end is scripted for this close, because the second channel still holds the link up; it
  // belongs to the last close only.
  ScriptClose(0x80, 2);
  EXPECT_EQ(ChannelClose(withCallback.id), 1);
  EXPECT_FALSE(platform::IsWindow(window));
  ScriptClose(0x81, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(withBoth.id), 1);
}

// Failures before anything is allocated: nothing on the wire, nothing loaded, and with no
// channel open anywhere the host window is asked to close.
TEST_F(OpenTest, ArgumentFailuresTouchNothing) {
  // A handle that was once valid but whose window is gone, which the open must reject with -3.
  const WindowHandle gone = platform::CreateHiddenWindow("ChannelTestHost", instance_);
  ASSERT_TRUE(platform::DestroyWindow(gone));
  struct Case {
    uint32_t port;
    uint32_t kind;
    WindowHandle notify;
    int expected;
  };
  for (const Case& c : {Case{3, 1, 0, -1}, Case{0x103, 1, 0, -1}, Case{0, 3, 0, -2},
                        Case{0, 0x203, 0, -2}, Case{0, 1, gone, -3}}) {
    // Recognisable starting values: the id must come back untouched, and 3000 must not have been
    // rounded to 2048, which shows that the arguments are checked before any result is written.
    uint16_t id = 0x1234;
    uint16_t size = 3000;
    EXPECT_EQ(ChannelOpen(7, c.port, 2, c.kind, &size, &id, c.notify, 0, 0, 0, nullptr),
              c.expected);
    EXPECT_EQ(id, 0x1234);
    EXPECT_EQ(size, 3000);
    EXPECT_EQ(HostMessages(), std::vector<Posted>{kCloseMsg});
  }
  EXPECT_EQ(port_.CallCount(), 0u);
  EXPECT_EQ(State().configLoaded, 0u);
}

TEST_F(OpenTest, TheFirstOpenLoadsTheTimingValues) {
  // Written before the open, because the values are read on the first one. The dword 0xfa0 is
  // 4000, which must turn up as the last field of the poll start message.
  sandbox_.WriteRegistry(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet "
      "Manager\\Applets\\Transport\\MLC]\n\"MinPollInterval\"=dword:00000fa0\n");
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  const OpenResult r = Open(2, 1);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(State().configLoaded, 1u);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_START, 4000}}));
  ScriptClose(0x80, 2);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(r.id), 1);
  // The interval belongs to the process, not to the fixture's port script, so it is put back for
  // the tests that follow.
  Process().minPollInterval = kDefaultMinPollInterval;
}

struct BringUpCase {
  const char* name;
  int expected;
};
class BringUpFailureTest : public ChannelFixture,
                           public ::testing::WithParamInterface<BringUpCase> {
 protected:
  // One bring-up attempt that fails as the case says, and the reset after it.
  void ScriptAttempt() {
    // The case name selects the script as well as naming the test. A name that matches none of the
    // comparisons acts like InitUnanswered, so a new case needs its own branch here.
    const std::string name = GetParam().name;
    if (name == "PortWillNotOpen") {
      port_.Open("LPT1", -1);  // nothing to close afterwards
      return;
    }
    port_.Open("LPT1");
    if (name == "PrepareFails") {
      // The first escape fails, so nothing is written, but the port was opened and must still be
      // closed.
      port_.Escape(0, false);
    } else {
      port_.Escape(0).Write({0x00}).Escape(77).Write(InitCommand());
      if (name == "InitRefused") port_.Receive(InitReply(1));
      // "InitUnanswered": the reply wait runs out.
    }
    port_.Close();
  }
};

TEST_P(BringUpFailureTest, TwoAttemptsWithTheirResetsThenTheSecondCode) {
  // Both attempts are scripted up front because a single Open call makes them both.
  ScriptAttempt();
  ScriptAttempt();
  const OpenResult r = Open(2, 1, 3000);
  EXPECT_EQ(r.result, GetParam().expected);
  // No channel was allocated, unlike in the OpenChannel failures below, where the id is already
  // 0x008A. The poll start message is missing for the same reason: the link never came up.
  EXPECT_EQ(r.id, 0xFFFF);
  const PortLink& link = State().portLinks[0];
  EXPECT_EQ(link.initialized, 0u);
  EXPECT_EQ(link.port, 0);
  // The second reset closes the host window (nothing is open), and so does the open.
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kCloseMsg, kCloseMsg}));
}

INSTANTIATE_TEST_SUITE_P(Failures, BringUpFailureTest,
                         ::testing::Values(BringUpCase{"PortWillNotOpen", -1},
                                           BringUpCase{"PrepareFails", -6},
                                           BringUpCase{"InitRefused", -7},
                                           BringUpCase{"InitUnanswered", -7}),
                         [](const auto& p) { return std::string(p.param.name); });

// The OpenChannel exchange fails: the channel is closed without CloseChannel, its buffers
// go, and as the only channel its release ends the link.
struct ExchangeCase {
  const char* name;
};
class OpenChannelFailureTest : public ChannelFixture,
                               public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(OpenChannelFailureTest, FailsWithMinusTwelveAndLeavesNothing) {
  const std::string name = GetParam().name;
  ScriptBringUp(port_);
  ScriptConfig(5);
  // The last argument is the credit: a packet channel asked for with a non-zero size grants 1, as
  // in the 500 case above.
  const Bytes request = OpenChannelCommand(0x8A, 5, 1);
  // Bring-up starts the poll; releasing the only channel stops it and asks the host window to
  // close.
  std::vector<Posted> expected = {kPollStartMsg, kPollStopMsg, kCloseMsg};
  if (name == "Unwritable") {
    port_.WriteResult(request, 0, 0);
  } else if (name == "Refused") {
    port_.Write(request).Receive(OpenChannelReply(1, 0));
  } else if (name == "Unanswered") {
    port_.Write(request);
  } else {  // "LinkFails": the peripheral sends Error; the reset releases the channel
    port_.Write(request).Receive(PeerError(1));
    // One more close request than in the other cases: the reset makes one, and the failing open
    // makes its own.
    expected = {kPollStartMsg, kPollStopMsg, kCloseMsg, kCloseMsg};
  }
  ScriptLinkEnd(port_);
  const OpenResult r = Open(5, 2, 700);
  EXPECT_EQ(r.result, -12);
  EXPECT_EQ(r.id, 0x008A);  // written at allocation; names nothing any more
  EXPECT_EQ(IsValidChannelIdLocked(r.id), 0);
  EXPECT_EQ(HostMessages(), expected);
  EXPECT_EQ(State().portLinks[0].port, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, OpenChannelFailureTest,
                         ::testing::Values(ExchangeCase{"Unwritable"}, ExchangeCase{"Refused"},
                                           ExchangeCase{"Unanswered"}, ExchangeCase{"LinkFails"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OpenTest, ABufferSlotStillHoldingAHandleFailsWithMinusEight) {
  // A handle of a live object in the slot of record 0 (a handle of a retired one is let go
  // by the open; see the data tests).
  LockState();
  // Made under port 1 and channel 0x85, so its name differs from the one the open would use; the
  // failure then comes from the occupied slot and not from a clash of names.
  ASSERT_NE(MakeSharedBuffer(&Process().buffers.ringHandle[0], 64, 1, 0x85, kRingSerial,
                             BufferMode::Create),
            nullptr);
  UnlockState();
  const platform::BufferHandle held = Process().buffers.ringHandle[0];
  ScriptBringUp(port_);
  ScriptConfig(2);
  // The link end follows the configuration directly: the open fails while making its ring, before
  // any OpenChannel is sent, and releasing the channel takes the link down.
  ScriptLinkEnd(port_);
  const OpenResult r = Open(2, 1, 3000);
  EXPECT_EQ(r.result, -8);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStartMsg, kPollStopMsg, kCloseMsg}));
  EXPECT_EQ(Process().buffers.ringHandle[0], held);  // the slot keeps its handle
  CloseBufferHandle(&Process().buffers.ringHandle[0]);
  platform::RemoveBufferName(BufferName(MakeBufferId(1, 0x85, kRingSerial)).c_str());
}

TEST_F(OpenTest, ACallbackWindowThatCannotBeMadeIsMinusNineteen) {
  // Fill this process's class table so that the callback class cannot be registered.
  std::vector<std::string> filler;
  // Classes registered earlier already take up entries, so some of these calls are expected to
  // fail. Only the names that were accepted are kept, since only those may be unregistered at the
  // end.
  for (int i = 0; i < platform::kMaxWindowClasses; ++i) {
    const std::string name = "Filler" + std::to_string(i);
    if (platform::RegisterWindowClass(name.c_str(), instance_, HostProc, 0, 0)) {
      filler.push_back(name);
    }
  }
  // Confirms that the table is full; otherwise the open below could register its class and the
  // test would prove nothing.
  ASSERT_FALSE(platform::RegisterWindowClass("OneMore", instance_, HostProc, 0, 0));
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptLinkEnd(port_);
  const OpenResult r = Open(2, 1, 3000, 0, 0, 0, reinterpret_cast<uintptr_t>(&HostProc));
  EXPECT_EQ(r.result, -19);
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{kPollStartMsg, kPollStopMsg, kCloseMsg}));
  // The class table is shared by the whole process, so the filler must go or later tests could not
  // register their own classes.
  for (const std::string& name : filler) platform::UnregisterWindowClass(name.c_str(), instance_);
}

}  // namespace
}  // namespace tavmux::test
