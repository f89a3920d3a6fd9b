// Blocking calls across real processes: the test's process waits in a blocking read or
// write on a channel to tavmux-sim, and a second process (wait_poller) runs the polls that
// deliver the data or the credit.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "../channels/channel_fixture.h"
#include "applet/attach.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "channels/wait.h"
#include "support/simulator.h"

namespace tavmux::test {
namespace {

constexpr uint32_t kForever = 0xFFFFFFFF;

Bytes ProducedPattern(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

class CrossProcessWaitTest : public ::testing::Test {
 protected:
  // Starts the simulator with `args` and joins the module with the wait window class.
  void Start(const std::vector<std::string>& args, const char* peripheralName) {
    PeripheralName() = peripheralName;
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = sandbox_.Directory() + "/lpt1.sock", .extra = args, .mapAs = "LPT1"}));
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kFakeDb);
    // The host's set-up registers the wait window class.
    ASSERT_EQ(SetupHost(0), 1);
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    StopPoller();
    EXPECT_EQ(platform::OwnedWindowCount(), 0);
    EXPECT_EQ(CleanupHost(), 1);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    EXPECT_EQ(test::StopSim(sim_), 0);
    unsetenv("TAVMUX_PORTS");
  }

  ChannelId OpenStream(uint16_t ring) {
    uint16_t size = ring;
    uint16_t id = 0;
    uint8_t level = 0;
    EXPECT_EQ(ChannelOpen(7, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level), 1);
    return id;
  }

  static WindowHandle WaitWindowOf(ChannelId id) {
    LockState();
    const WindowHandle w =
        IsValidChannelId(id) == 0
            ? 0
            : State()
                  .streamChannels[State().portLinks[ChannelPort(id)].channelMap[ChannelSlot(id)]]
                  .waitWindow;
    UnlockState();
    return w;
  }

  void StartPoller(const std::string& mode) {
    stopFile_ = sandbox_.Directory() + "/stop";
    poller_ = Spawn({BuiltProgram("tests/wait/wait_poller"), mode, stopFile_});
    ASSERT_EQ(ReadLine(poller_, 10000), "ready");
    pollerRunning_ = true;
  }
  void StopPoller() {
    if (!pollerRunning_) return;
    std::ofstream(stopFile_).put('x');
    EXPECT_EQ(ReadLine(poller_, 10000), "done");
    EXPECT_EQ(WaitExit(poller_, 10000), 0);
    pollerRunning_ = false;
  }

  Sandbox sandbox_;
  Child sim_;
  Child poller_;
  std::string stopFile_;
  bool pollerRunning_ = false;
  bool started_ = false;
  platform::ModuleInstance instance_ = 0;
};

TEST_F(CrossProcessWaitTest, ABlockingReadIsCompletedByThePollsOfAnotherProcess) {
  Start({"--socket-mode", "2=produce", "--produce-bytes", "20000", "--produce-chunk", "1000"},
        "Generic Printer");
  const ChannelId id = OpenStream(4096);
  ASSERT_NE(id, 0);
  // Nothing of this process polls: without the other process the read would time out.
  StartPoller("poll");
  Bytes got(20000);
  // Five times the ring: the reads inside the wait free space that the polls give back as credit.
  EXPECT_EQ(ChannelRead(id, got.data(), 20000, 1, 20000), 20000);
  EXPECT_EQ(got, ProducedPattern(20000));
  StopPoller();
  EXPECT_EQ(ChannelClose(id), 1);
}

TEST_F(CrossProcessWaitTest, EveryEchoDeliveredByAnotherProcessIsReadOnceAndInOrder) {
  // One byte per turn: the other process writes it and polls until its echo has come in,
  // while this one waits for it in a blocking read. Every read frees a unit that a poll
  // gives back by a Credit exchange, whose reply that poll awaits without the lock, so the
  // echo it takes in meanwhile is often read here before the poll ends.
  Start({"--socket-mode", "2=echo"}, "Generic Printer");
  const ChannelId id = OpenStream(4096);
  ASSERT_NE(id, 0);
  constexpr uint32_t kTurns = 600;
  char hexId[16];
  std::snprintf(hexId, sizeof(hexId), "%x", id);
  Child echo = Spawn({BuiltProgram("tests/wait/wait_poller"), "echo", std::to_string(kTurns), hexId});
  ASSERT_EQ(ReadLine(echo, 10000), "ready");
  Bytes got;
  for (uint32_t turn = 1; turn <= kTurns; ++turn) {
    uint8_t byte = 0;
    if (ChannelRead(id, &byte, 1, 1, 10000) != 1) break;
    got.push_back(byte);
  }
  Bytes expected(kTurns);
  for (uint32_t turn = 1; turn <= kTurns; ++turn) expected[turn - 1] = static_cast<uint8_t>(turn);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ReadLine(echo, 10000), "echoed");
  EXPECT_EQ(WaitExit(echo, 10000), 0);
  // Nothing more came than was sent.
  uint8_t extra = 0;
  EXPECT_EQ(ChannelRead(id, &extra, 1, 0, 0), 0);
  EXPECT_EQ(ChannelClose(id), 1);
}

TEST_F(CrossProcessWaitTest, ABlockingWriteCompletesAsCreditComesThroughAnotherProcess) {
  // A Trelmark link asks for credit only after 5 s without: the credit comes by the
  // peripheral's Credit commands, which only the other process receives.
  const std::string saved = sandbox_.Directory() + "/saved";
  ASSERT_EQ(mkdir(saved.c_str(), 0700), 0);
  Start({"--socket-mode", "2=sink", "--save", saved, "--grant", "2"}, "Trelmark Sim 1");
  const ChannelId id = OpenStream(4096);
  ASSERT_NE(id, 0);
  StartPoller("poll");
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7) % 253);
  EXPECT_EQ(ChannelWrite(id, data.data(), 20000, 1, 20000), 20000);
  StopPoller();
  EXPECT_EQ(ChannelClose(id), 1);
  // What the peripheral received, byte for byte.
  std::vector<std::string> files;
  if (DIR* dir = opendir(saved.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') files.push_back(saved + "/" + entry->d_name);
    }
    closedir(dir);
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const Bytes received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(received, data);
  for (const std::string& f : files) std::remove(f.c_str());
  rmdir(saved.c_str());
}

// Another process closes the channel while this one waits on it: the close tells nobody,
// but the wait sees at its next quiet check that its channel is gone, and ends.
TEST_F(CrossProcessWaitTest, AWaitOnAChannelClosedByAnotherProcessEnds) {
  Start({"--socket-mode", "2=sink"}, "Generic Printer");
  const ChannelId id = OpenStream(4096);
  ASSERT_NE(id, 0);
  const std::string go = sandbox_.Directory() + "/go";
  char hex[8];
  std::snprintf(hex, sizeof(hex), "%x", id);
  Child closer = Spawn({BuiltProgram("tests/wait/wait_poller"), "close", go, hex});
  ASSERT_EQ(ReadLine(closer, 10000), "ready");
  std::string closed;
  std::thread other([&] {
    // Once the read waits.
    for (int i = 0; i < 10000 && WaitWindowOf(id) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ofstream(go).put('x');
    closed = ReadLine(closer, 10000);
  });
  Bytes got(10);
  EXPECT_EQ(ChannelRead(id, got.data(), 10, 1, kForever), -16);
  other.join();
  EXPECT_EQ(closed, "closed 1");
  EXPECT_EQ(WaitExit(closer, 10000), 0);
  std::remove(go.c_str());
  LockState();
  EXPECT_EQ(IsValidChannelId(id), 0);
  UnlockState();
}

// The other process dies holding the lock in the middle of a poll, while the read waits:
// the lock passes on from the dead holder and the wait ends at its time-out.
TEST_F(CrossProcessWaitTest, APollerKilledInTheMiddleOfAPollDoesNotHoldTheWaitPastItsTimeout) {
  Start({"--socket-mode", "2=sink"}, "Generic Printer");
  const ChannelId id = OpenStream(4096);
  ASSERT_NE(id, 0);
  const std::string go = sandbox_.Directory() + "/go";
  Child holder = Spawn({BuiltProgram("tests/wait/wait_poller"), "hold", go});
  ASSERT_EQ(ReadLine(holder, 10000), "ready");
  std::string holding;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(go).put('x');
    holding = ReadLine(holder, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Kill(holder, SIGKILL);
  });
  Bytes got(10);
  EXPECT_EQ(ChannelRead(id, got.data(), 10, 1, 1000), -16);
  other.join();
  EXPECT_EQ(holding, "holding");
  EXPECT_EQ(WaitExit(holder, 10000), -SIGKILL);
  std::remove(go.c_str());
  EXPECT_EQ(ChannelClose(id), 1);
}

}  // namespace
}  // namespace tavmux::test
