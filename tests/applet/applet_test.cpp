// The applet exports against the simulated peripheral: the info record, opens and their
// refusals, socket-1 sharing, reads and writes, the offline state and its recheck, polls
// and the transport bracket.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <tavmux/host.h>

#include "applet_fixture.h"

namespace tavmux::test {
namespace {

TEST(AppletInfoTest, RecordByteForByte) {
  unsigned char expected[100] = {};
  expected[0] = 100;
  std::memcpy(expected + 4, "TAVMUX.QAP", 10);
  std::memcpy(expected + 20, "MLC", 3);
  expected[84] = 3;
  expected[92] = 0x20;
  expected[95] = 0x40;
  expected[96] = 2;
  unsigned char got[104];
  std::memset(got, 0xAA, sizeof(got));
  EXPECT_EQ(AppletInfo(2, 0, got), 1u);
  EXPECT_EQ(std::memcmp(got, expected, 100), 0);
  for (int i = 100; i < 104; ++i) EXPECT_EQ(got[i], 0xAA) << i;
}

TEST(AppletInfoTest, QueriesThatWriteNothing) {
  struct Case {
    uint32_t query, index, answer;
  };
  for (const Case c : {Case{1, 0, 1}, Case{1, 77, 1}, Case{2, 1, 0}, Case{2, 0xFFFFFFFF, 0},
                       Case{3, 0, 0}, Case{0, 0, 0}}) {
    unsigned char got[100];
    std::memset(got, 0xAA, sizeof(got));
    EXPECT_EQ(AppletInfo(c.query, c.index, got), c.answer) << c.query << " " << c.index;
    for (unsigned char b : got) ASSERT_EQ(b, 0xAA) << c.query << " " << c.index;
  }
  EXPECT_EQ(AppletInfo(1, 0, nullptr), 1u);
  EXPECT_EQ(AppletInfo(2, 0, nullptr), 0u);
}

TEST(PortIndexTest, Names) {
  struct Case {
    const char* name;
    int index;
  };
  for (const Case c : {Case{"LPT1", 0}, Case{"lpt2", 1}, Case{"LpT3", 2}, Case{"lpt3:", 2},
                       Case{"LPT1:", 0}, Case{"LPT4", -1}, Case{"LPT0", -1}, Case{"COM1", -1},
                       Case{"LPT1:x", -1}, Case{"LPT1::", -1}, Case{"LPT", -1},
                       Case{"LPT12", -1}, Case{"", -1}, Case{" LPT1", -1}, Case{nullptr, -1}}) {
    EXPECT_EQ(PortIndexFromName(c.name), c.index) << (c.name ? c.name : "(null)");
  }
}

using AppletTest = AppletFixture;

TEST_F(AppletTest, OpenRefusesMissingAddresses) {
  ChannelOpenParams params = Params(1);
  EXPECT_EQ(AppletOpenChannel(1, 2, 0, &params, nullptr), 14u);
  EXPECT_EQ(params.result, 12345);
  auto* handle = reinterpret_cast<ChannelHandle*>(0x1234);
  EXPECT_EQ(AppletOpenChannel(1, 2, 0, nullptr, &handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(LoggedWith("DBGetLocalPort"), std::vector<std::string>{});
}

TEST_F(AppletTest, DatabasePortNames) {
  StartSim(1);
  struct Case {
    const char* port;
    int index;  // -1: refused
  };
  for (const Case c : {Case{"lpt2", 1}, Case{"LPT2:", 1}, Case{"LPT4", -1}, Case{"COM1", -1},
                       Case{"LPT1:x", -1}}) {
    const uint32_t entry = AddPeripheral(c.port);
    ChannelOpenParams params = Params(1);
    auto* handle = reinterpret_cast<ChannelHandle*>(0x1234);
    const uint32_t result = AppletOpenChannel(entry, 2, 0, &params, &handle);
    if (c.index < 0) {
      EXPECT_EQ(result, 0xFFFFu) << c.port;
      EXPECT_EQ(handle, nullptr) << c.port;
      EXPECT_EQ(params.result, 12345) << c.port;  // the open was never reached
      continue;
    }
    ASSERT_EQ(result, 0u) << c.port;
    EXPECT_EQ(params.result, 1);
    const ChannelHandle fields = Fields(handle);
    EXPECT_EQ(fields.portIndex, c.index);
    EXPECT_EQ(fields.peripheral, entry);
    EXPECT_EQ(fields.peerSocket, 2);
    EXPECT_EQ(ChannelPort(fields.channelId), c.index);
    EXPECT_TRUE(ChannelLive(fields.channelId));
    EXPECT_EQ(AppletCloseChannel(handle), 0u);
    EXPECT_FALSE(ChannelLive(fields.channelId));
  }
  // An entry the database does not know.
  ChannelOpenParams params = Params(1);
  ChannelHandle* handle = nullptr;
  EXPECT_EQ(AppletOpenChannel(0xDEAD, 2, 0, &params, &handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(params.result, 12345);
}

TEST_F(AppletTest, OpenFailureKeepsItsCodeAndGivesNoHandle) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(9);  // neither stream nor packet
  auto* handle = reinterpret_cast<ChannelHandle*>(0x1234);
  EXPECT_EQ(AppletOpenChannel(entry, 2, 0, &params, &handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(params.result, MLC_ERR_BAD_KIND);
  EXPECT_EQ(LiveChannelHandleCount(), 0);
}

TEST_F(AppletTest, SocketOneIsSharedAndOutlivesItsHandles) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  ASSERT_EQ(AppletTransportBegin("MLC"), 0u);
  ChannelOpenParams first = Params(1);
  ChannelHandle* a = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &first, &a), 0u);
  EXPECT_EQ(first.result, 1);
  ChannelOpenParams second = Params(2);
  uint8_t level = 9;
  second.statusLevel = &level;
  ChannelOpenParams untouched = second;
  ChannelHandle* b = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &second, &b), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(Fields(a).channelId, Fields(b).channelId);
  EXPECT_EQ(std::memcmp(&second, &untouched, sizeof(second)), 0);
  EXPECT_EQ(level, 9);
  const ChannelId id = Fields(a).channelId;
  const PeripheralSlot& slot = State().peripheralSlots[1];
  EXPECT_EQ(slot.sharedOpen, 1u);
  EXPECT_EQ(slot.sharedChannelId, id);

  // releasePort 0: the shared channel stays after every handle is closed.
  EXPECT_EQ(AppletCloseChannel(a), 0u);
  EXPECT_EQ(AppletCloseChannel(b), 0u);
  EXPECT_TRUE(ChannelLive(id));
  EXPECT_EQ(slot.sharedOpen, 1u);
  // A later open shares it too.
  ChannelOpenParams third = Params(1);
  ChannelHandle* c = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &third, &c), 0u);
  EXPECT_EQ(Fields(c).channelId, id);
  EXPECT_EQ(third.result, 12345);
  EXPECT_EQ(AppletCloseChannel(c), 0u);
  EXPECT_TRUE(ChannelLive(id));
  // The last end closes it.
  EXPECT_EQ(AppletTransportEnd("MLC"), 0u);
  EXPECT_FALSE(ChannelLive(id));
  EXPECT_EQ(slot.sharedOpen, 0u);
  EXPECT_EQ(slot.sharedChannelId, 0);
}

TEST_F(AppletTest, SharedChannelGoneWithALinkResetIsOpenedAnew) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams first = Params(1);
  ChannelHandle* a = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &first, &a), 0u);
  const ChannelId id = Fields(a).channelId;
  ChannelCloseAll(1);  // what a link reset does to every channel of the port
  ASSERT_FALSE(ChannelLive(id));
  ASSERT_EQ(State().peripheralSlots[1].sharedOpen, 1u);
  ChannelOpenParams second = Params(1);
  ChannelHandle* b = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &second, &b), 0u);
  EXPECT_EQ(second.result, 1);
  const ChannelId renewed = Fields(b).channelId;
  EXPECT_TRUE(ChannelLive(renewed));
  EXPECT_EQ(State().peripheralSlots[1].sharedOpen, 1u);
  EXPECT_EQ(State().peripheralSlots[1].sharedChannelId, renewed);
  EXPECT_EQ(AppletCloseChannel(a), 0u);
  EXPECT_EQ(AppletCloseChannel(b), 0u);
}

TEST_F(AppletTest, FullHandleTableGivesNoHandleAndLeavesNoChannel) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  std::vector<ChannelHandle*> handles;
  while (LiveChannelHandleCount() < kMaxChannelHandles) {
    ChannelOpenParams params = Params(1);
    ChannelHandle* handle = nullptr;
    ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &params, &handle), 0u);  // shared: attaches only
    handles.push_back(handle);
  }
  const ChannelId shared = State().peripheralSlots[1].sharedChannelId;
  // A shared open and a new channel both find no room for a handle.
  ChannelOpenParams params = Params(1);
  auto* handle = reinterpret_cast<ChannelHandle*>(0x1234);
  EXPECT_EQ(AppletOpenChannel(entry, 1, 0, &params, &handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  const uint16_t openBefore = State().openChannelCount;
  handle = reinterpret_cast<ChannelHandle*>(0x1234);
  EXPECT_EQ(AppletOpenChannel(entry, 2, 0, &params, &handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(params.result, 1);  // the channel had opened; it is closed again
  EXPECT_EQ(State().openChannelCount, openBefore);
  for (ChannelHandle* h : handles) EXPECT_EQ(AppletCloseChannel(h), 0u);
  EXPECT_TRUE(ChannelLive(shared));
  // Freed records are handed out again.
  ChannelOpenParams again = Params(1);
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &again, &handle), 0u);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

TEST_F(AppletTest, ReleasePortClosesTheSharedChannelAtTheFirstClose) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  State().releasePort = 1;
  ChannelOpenParams p1 = Params(1), p2 = Params(1);
  ChannelHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &p1, &a), 0u);
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &p2, &b), 0u);
  const ChannelId id = Fields(a).channelId;
  EXPECT_EQ(AppletCloseChannel(a), 0u);
  EXPECT_FALSE(ChannelLive(id));
  EXPECT_EQ(State().peripheralSlots[1].sharedOpen, 0u);
  // The other handle still names the gone channel: its read fails. The port stays online: a
  // channel that has gone is no port failure, and taking the port offline would close what
  // others have opened on it since.
  char buffer[16];
  int32_t length = 16;
  TransferOptions options{99, 0, 0};
  EXPECT_EQ(AppletReadChannel(b, buffer, &length, &options), 0xFFFFu);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(options.result, MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  length = 4;
  EXPECT_EQ(AppletWriteChannel(b, "abcd", &length, &options), 0xFFFFu);
  EXPECT_EQ(options.result, MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  EXPECT_EQ(AppletCloseChannel(b), 0u);
}

TEST_F(AppletTest, PacketReadWithNothingHeldIsNoFailure) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(2);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &params, &handle), 0u);
  char buffer[64];
  int32_t length = 64;
  TransferOptions options{99, 0, 0};
  EXPECT_EQ(AppletReadChannel(handle, buffer, &length, &options), 0u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(options.result, MLC_ERR_NO_PACKET);
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  // Without options: the same, and the defaults ask for no wait.
  length = 64;
  EXPECT_EQ(AppletReadChannel(handle, buffer, &length, nullptr), 0u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

TEST_F(AppletTest, EchoThroughTheExports) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(2);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &params, &handle), 0u);
  const char text[] = "hello over the packet channel";
  int32_t length = sizeof(text);
  TransferOptions options{0, 1, 5000};
  ASSERT_EQ(AppletWriteChannel(handle, text, &length, &options), 0u);
  EXPECT_EQ(length, static_cast<int32_t>(sizeof(text)));
  EXPECT_EQ(options.result, static_cast<int32_t>(sizeof(text)));
  // Nothing takes packets off the port but the polls, as a host's timer drives them.
  char back[64] = {};
  length = 0;
  for (int i = 0; i < 500 && length == 0; ++i) {
    EXPECT_EQ(AppletPollChannels(handle), 0u);
    length = sizeof(back);
    options = TransferOptions{0, 0, 0};
    ASSERT_EQ(AppletReadChannel(handle, back, &length, &options), 0u);
    if (length == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(length, static_cast<int32_t>(sizeof(text)));
  EXPECT_STREQ(back, text);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

// The time-out a host sleeps with is the handed interval counted from the last poll of
// its last handling, whatever the handlings before it did.
TEST_F(AppletTest, SleepTimeOutCountsFromTheLastHandlingsPolls) {
  platform::SetTickSource(FakeTicks);
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(1);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &params, &handle), 0u);
  TavmuxPollDescriptors fds{};
  ASSERT_EQ(TavmuxGetPollDescriptors(&fds), 1);
  (void)TavmuxHandleEvents();
  const uint32_t interval = State().pollState == kPollActive ? Process().maxPollInterval : Process().minPollInterval;
  ASSERT_GT(interval, 3000u);
  struct Step {
    uint32_t before;  // ticks that pass before the handling
    uint32_t after;   // ticks that pass between the handling and the look
  };
  for (const Step step : {Step{0, 0}, Step{5000, 1}, Step{1, 2500}, Step{0, interval - 1}}) {
    FakeNow() += step.before;
    (void)TavmuxHandleEvents();
    FakeNow() += step.after;
    EXPECT_EQ(TavmuxPrepareSleep(), static_cast<int>(interval - step.after)) << step.before << " " << step.after;
  }
  FakeNow() += interval;
  EXPECT_EQ(TavmuxPrepareSleep(), 0);  // overdue: poll at once
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

TEST_F(AppletTest, TimedOutReadTakesThePortOffline) {
  StartSim(1, {"--socket-mode", "4=sink"});
  const uint32_t entry = AddPeripheral("LPT2");
  std::snprintf(State().peripheralSlots[1].model, 128, "%s", kSimModel);
  ChannelOpenParams params = Params(1);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 4, 0, &params, &handle), 0u);
  const ChannelId id = Fields(handle).channelId;
  char buffer[16];
  int32_t length = 16;
  TransferOptions options{0, 1, 100};
  EXPECT_EQ(AppletReadChannel(handle, buffer, &length, &options), 0xFFFFu);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(options.result, MLC_ERR_TIMEOUT);
  const PeripheralSlot& slot = State().peripheralSlots[1];
  EXPECT_EQ(slot.offline, 1u);
  // The wait runs on the real clock; the failure is stamped at its end.
  EXPECT_LE(platform::TickCount() - slot.offlineSince, 5000u);
  EXPECT_STREQ(slot.expectedModel, kSimModel);
  EXPECT_STREQ(slot.model, "");
  EXPECT_FALSE(ChannelLive(id));
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

// A packet write with the wait flag and no credit is refused without touching the port:
// flow control, not a failure, so the port and everything on it stay.
TEST_F(AppletTest, AWriteThatWouldWaitLeavesThePortOnline) {
  StartSim(1, {"--open-credit", "0"});
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(2);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 3, 0, &params, &handle), 0u);
  const ChannelId id = Fields(handle).channelId;
  int32_t length = 1;
  TransferOptions options{0, 1, 0};
  EXPECT_EQ(AppletWriteChannel(handle, "x", &length, &options), 0xFFFFu);
  EXPECT_EQ(options.result, MLC_ERR_WOULD_WAIT);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  EXPECT_TRUE(ChannelLive(id));
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

TEST_F(AppletTest, FailedWriteRefusesEverythingOnThePortAtOnce) {
  platform::SetTickSource(FakeTicks);
  StartSim(0, {"--socket-mode", "3=produce", "--produce-bytes", "100"});
  StartSim(1);
  const uint32_t lpt1 = AddPeripheral("LPT1");
  const uint32_t lpt2 = AddPeripheral("LPT2");
  ChannelOpenParams p1 = Params(1), p2 = Params(1), p3 = Params(2);
  ChannelHandle *stream = nullptr, *packet = nullptr, *other = nullptr;
  ASSERT_EQ(AppletOpenChannel(lpt2, 2, 0, &p1, &stream), 0u);
  ASSERT_EQ(AppletOpenChannel(lpt2, 3, 0, &p3, &packet), 0u);
  const ChannelId streamId = Fields(stream).channelId;
  const ChannelId packetId = Fields(packet).channelId;

  int32_t length = -1;  // the write fails (negative length)
  TransferOptions options{0, 0, 0};
  EXPECT_EQ(AppletWriteChannel(stream, "x", &length, &options), 38u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(options.result, MLC_ERR_LENGTH);
  const PeripheralSlot& slot = State().peripheralSlots[1];
  EXPECT_EQ(slot.offline, 1u);
  EXPECT_EQ(slot.offlineSince, FakeNow());
  EXPECT_FALSE(ChannelLive(streamId));
  EXPECT_FALSE(ChannelLive(packetId));

  // Every read and write through any handle of the port is refused at once, untouched.
  for (ChannelHandle* h : {stream, packet}) {
    char buffer[8];
    length = 8;
    options = TransferOptions{77, 1, 0xFFFFFFFF};
    EXPECT_EQ(AppletReadChannel(h, buffer, &length, &options), 0xFFFFu);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(options.result, 77);
    EXPECT_EQ(AppletWriteChannel(h, buffer, &length, &options), 0xFFFFu);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(options.result, 77);
  }

  // A poll through an offline handle polls nothing: the data LPT1 produces stays on the port.
  ASSERT_EQ(AppletOpenChannel(lpt1, 3, 0, &p2, &other), 0u);
  const StreamChannel& produced =
      State().streamChannels[State().portLinks[0].channelMap[ChannelSlot(Fields(other).channelId)]];
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint16_t before = produced.bytesAvailable;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AppletPollChannels(stream), 0u);
  EXPECT_EQ(produced.bytesAvailable, before);
  for (int i = 0; i < 200 && produced.bytesAvailable == before; ++i) {
    EXPECT_EQ(AppletPollChannels(other), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(produced.bytesAvailable, before);

  EXPECT_EQ(AppletCloseChannel(stream), 0u);
  EXPECT_EQ(AppletCloseChannel(packet), 0u);
  EXPECT_EQ(AppletCloseChannel(other), 0u);
}

// Going offline closes every buffer handle of this process, those of other ports' channels
// too; those channels go on through views opened again by name.
TEST_F(AppletTest, ChannelsOfOtherPortsWorkOnAfterAPortGoesOffline) {
  StartSim(0);
  StartSim(1);
  const uint32_t lpt1 = AddPeripheral("LPT1");
  const uint32_t lpt2 = AddPeripheral("LPT2");
  ChannelOpenParams p1 = Params(2), p2 = Params(1), p3 = Params(1);
  ChannelHandle *packet = nullptr, *stream = nullptr, *failing = nullptr;
  ASSERT_EQ(AppletOpenChannel(lpt1, 2, 0, &p1, &packet), 0u);
  ASSERT_EQ(AppletOpenChannel(lpt1, 4, 0, &p3, &stream), 0u);  // an echo socket
  ASSERT_EQ(AppletOpenChannel(lpt2, 2, 0, &p2, &failing), 0u);
  int32_t length = -1;
  ASSERT_EQ(AppletWriteChannel(failing, "x", &length, nullptr), 38u);
  ASSERT_EQ(State().peripheralSlots[1].offline, 1u);
  EXPECT_EQ(State().peripheralSlots[0].offline, 0u);

  for (ChannelHandle* h : {packet, stream}) {
    const char text[] = "still here";
    length = sizeof(text);
    ASSERT_EQ(AppletWriteChannel(h, text, &length, nullptr), 0u);
    EXPECT_EQ(length, static_cast<int32_t>(sizeof(text)));
    char back[64] = {};
    int32_t got = 0;
    for (int i = 0; i < 500 && got < static_cast<int32_t>(sizeof(text)); ++i) {
      EXPECT_EQ(AppletPollChannels(h), 0u);
      length = static_cast<int32_t>(sizeof(text)) - got;
      ASSERT_EQ(AppletReadChannel(h, back + got, &length, nullptr), 0u);
      got += length;
      if (length == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got, static_cast<int32_t>(sizeof(text)));
    EXPECT_STREQ(back, text);
  }
  EXPECT_EQ(State().peripheralSlots[0].offline, 0u);
  for (ChannelHandle* h : {packet, stream, failing}) EXPECT_EQ(AppletCloseChannel(h), 0u);
}

class RecheckTest : public AppletFixture {
 protected:
  // Finds the sim's peripheral on LPT2 by a scan, opens a stream channel, fails a write.
  void GoOffline() {
    platform::SetTickSource(FakeTicks);
    StartSim(1);
    ASSERT_EQ(AppletEnumPeripherals(kPeripheralClassMask, nullptr, nullptr, 1), 0u);
    entry_ = DBGetPeripheralByPort("LPT2");
    ASSERT_NE(entry_, 0u);
    ASSERT_STREQ(State().peripheralSlots[1].model, kSimModel);
    ChannelOpenParams params = Params(1);
    ASSERT_EQ(AppletOpenChannel(entry_, 2, 0, &params, &handle_), 0u);
    int32_t length = -5;
    ASSERT_EQ(AppletWriteChannel(handle_, "x", &length, nullptr), 38u);
    ASSERT_EQ(State().peripheralSlots[1].offline, 1u);
    ASSERT_STREQ(State().peripheralSlots[1].expectedModel, kSimModel);
    CallLog().clear();
  }
  uint32_t TryOpen(ChannelHandle** handle) {
    ChannelOpenParams params = Params(1);
    return AppletOpenChannel(entry_, 2, 0, &params, handle);
  }
  uint32_t entry_ = 0;
  ChannelHandle* handle_ = nullptr;
};

TEST_F(RecheckTest, SameModelComesBackAfter30000Ms) {
  GoOffline();
  ChannelHandle* handle = nullptr;
  FakeNow() += 29999;
  EXPECT_EQ(TryOpen(&handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(LoggedWith("open "), std::vector<std::string>{});  // the port was not touched
  EXPECT_EQ(State().peripheralSlots[1].offline, 1u);

  FakeNow() += 1;
  CallLog().clear();
  ASSERT_EQ(TryOpen(&handle), 0u);
  const PeripheralSlot& slot = State().peripheralSlots[1];
  EXPECT_EQ(slot.offline, 0u);
  EXPECT_STREQ(slot.expectedModel, "");
  EXPECT_STREQ(slot.model, kSimModel);
  EXPECT_EQ(slot.mlcCapable, 1u);
  const std::string e = std::to_string(entry_);
  // The probe, the database refreshed in this order, then the open's own model lookup.
  const std::vector<std::string> expected = {
      "DBGetLocalPort " + e,         "open LPT2",
      "DBSetDeviceID " + e + " 255", "DBSetDeviceClass " + e + " 0",
      "DBSetNameEx " + e + " 2 " + kSimModel, "DBGetNameEx " + e + " 2",
      "open LPT2"};
  EXPECT_EQ(CallLog(), expected);
  KestraEntryInfo info[4];
  ASSERT_EQ(KestraAdminList(info, 4), 1);
  EXPECT_EQ(info[0].deviceId, 255u);
  EXPECT_EQ(info[0].deviceClass, 0u);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
  EXPECT_EQ(AppletCloseChannel(handle_), 0u);
}

TEST_F(RecheckTest, AnotherModelLeavesThePortOffline) {
  GoOffline();
  StartSim(1, {"--device-id", "MFG:X;CMD:MLC;MDL:Trelmark Other;"});
  FakeNow() += 30000;
  ChannelHandle* handle = nullptr;
  EXPECT_EQ(TryOpen(&handle), 0xFFFFu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(LoggedWith("open "), std::vector<std::string>{"open LPT2"});
  EXPECT_EQ(LoggedWith("DBSet"), std::vector<std::string>{});
  const PeripheralSlot& slot = State().peripheralSlots[1];
  EXPECT_EQ(slot.offline, 1u);
  EXPECT_EQ(slot.offlineSince, FakeNow());
  EXPECT_STREQ(slot.expectedModel, kSimModel);
  // The next probe comes only 30000 ms after this one.
  CallLog().clear();
  FakeNow() += 10000;
  EXPECT_EQ(TryOpen(&handle), 0xFFFFu);
  EXPECT_EQ(LoggedWith("open "), std::vector<std::string>{});
  // The close of a handle of an offline port frees it and touches nothing else.
  EXPECT_EQ(AppletCloseChannel(handle_), 0u);
  ChannelHandle copy{};
  EXPECT_FALSE(FindChannelHandle(handle_, &copy));
}

TEST_F(RecheckTest, TickCountWrapsAround) {
  FakeNow() = 0xFFFFF000u;
  GoOffline();
  FakeNow() += 30000;  // wraps past zero
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(TryOpen(&handle), 0u);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
  EXPECT_EQ(AppletCloseChannel(handle_), 0u);
}

TEST_F(RecheckTest, SecondFailureKeepsTheRememberedModel) {
  GoOffline();
  MarkPortOffline(1);  // a second reader failing at the same moment
  EXPECT_STREQ(State().peripheralSlots[1].expectedModel, kSimModel);
  FakeNow() += 30000;
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(TryOpen(&handle), 0u);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
  EXPECT_EQ(AppletCloseChannel(handle_), 0u);
}

// Ports whose peripheral no scan ever probed: the database alone knows it, and the module
// learns its model from there, at the open or at a walk of the database. Taken offline, the
// port comes back on the first open 30000 ms later, when that model answers; a peripheral
// whose model nobody knows comes back when its device ID names any model.
TEST_F(RecheckTest, PortKnownOnlyFromTheDatabaseComesBack) {
  struct Case {
    const char* name;
    const char* databaseModel;
    bool walk;
    const char* expected;  // the model the offline slot waits for
  };
  const Case cases[] = {
      {"model learned at the open", kSimModel, false, kSimModel},
      {"model learned by the walk", kSimModel, true, kSimModel},
      {"no model known anywhere", "", false, ""},
  };
  platform::SetTickSource(FakeTicks);
  StartSim(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry_ = AddPeripheral("LPT2", 0x20, c.databaseModel);
    PeripheralSlot& slot = State().peripheralSlots[1];
    slot = PeripheralSlot{};
    CallLog().clear();
    if (c.walk) {
      ASSERT_EQ(AppletEnumPeripherals(kPeripheralClassMask, nullptr, nullptr, 0), 0u);
      EXPECT_EQ(LoggedWith("open "), std::vector<std::string>{});
      EXPECT_STREQ(slot.model, c.databaseModel);
    }
    ChannelHandle* failed = nullptr;
    ASSERT_EQ(TryOpen(&failed), 0u);
    int32_t length = -1;
    ASSERT_EQ(AppletWriteChannel(failed, "x", &length, nullptr), 38u);
    ASSERT_EQ(slot.offline, 1u);
    EXPECT_STREQ(slot.expectedModel, c.expected);

    FakeNow() += 29999;
    ChannelHandle* handle = nullptr;
    EXPECT_EQ(TryOpen(&handle), 0xFFFFu);
    FakeNow() += 1;
    EXPECT_EQ(TryOpen(&handle), 0u) << "the port did not come back";
    EXPECT_EQ(slot.offline, 0u);
    EXPECT_STREQ(slot.model, kSimModel);
    EXPECT_STREQ(slot.expectedModel, "");
    char name[128] = "";
    EXPECT_EQ(DBGetNameEx(entry_, KESTRA_NAME_MODEL, name), 1);
    EXPECT_STREQ(name, kSimModel);
    if (handle != nullptr) {
      EXPECT_EQ(AppletCloseChannel(handle), 0u);
    }
    EXPECT_EQ(AppletCloseChannel(failed), 0u);
    EXPECT_EQ(KestraAdminRemove(entry_), 1);
  }
}

TEST_F(AppletTest, TransportBracketInOneProcess) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  EXPECT_EQ(AppletTransportBegin("MLC"), 0u);
  EXPECT_EQ(AppletTransportBegin("mlc"), 0u);
  ChannelOpenParams params = Params(1);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &params, &handle), 0u);
  const ChannelId id = Fields(handle).channelId;
  EXPECT_EQ(AppletTransportEnd("MLC"), 0u);
  EXPECT_TRUE(ChannelLive(id));
  EXPECT_EQ(AppletTransportEnd("Mlc"), 0u);
  EXPECT_FALSE(ChannelLive(id));
  EXPECT_EQ(State().transportUsers, 0);
  // The handle outlives its channel; a read through it fails, and leaves the port online.
  char buffer[4];
  int32_t length = 4;
  EXPECT_EQ(AppletReadChannel(handle, buffer, &length, nullptr), 0xFFFFu);
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);

  // Wrong names are counted; the end that reaches 0 with one answers 7 and closes nothing.
  EXPECT_EQ(AppletTransportBegin("MLCX"), 7u);
  EXPECT_EQ(AppletTransportBegin(nullptr), 7u);
  EXPECT_EQ(State().transportUsers, 2);
  EXPECT_EQ(AppletTransportEnd(nullptr), 0u);
  EXPECT_EQ(AppletTransportEnd("ML"), 7u);
  EXPECT_EQ(State().transportUsers, 0);
  EXPECT_EQ(AppletModifyAccess(), 3u);
}

}  // namespace
}  // namespace tavmux::test
