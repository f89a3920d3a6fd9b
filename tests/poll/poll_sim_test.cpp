// The poll against the simulated peripheral over libmorven's virtual port: consumed ring
// space goes back as credit so the peripheral keeps sending, an idle poll through a port
// table that cannot look without reading is one read, and through libmorven the idle polls
// after one that found nothing take neither the lock nor a read, without
// losing what a poll owes (credit a reader in another process freed, the idle notice after
// an active turn, a peripheral that died).
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>

#include "applet/attach.h"
#include "channels/channel_fixture.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "imports/port_io.h"
#include "support/command_peer.h"
#include "support/simulator.h"

namespace tavmux::test {
namespace {

// Counts the read attempts that go through the module's port table to libmorven.
uint64_t reads = 0;
uint64_t waits = 0;
PortIo counting{};
const PortIo* morven = nullptr;

// A second process of the namespace (poll_child), driven by lines on a FIFO.
class Peer : public CommandPeer {
 public:
  explicit Peer(const Sandbox& sandbox) : CommandPeer(sandbox, "tests/poll/poll_child") {}
};

std::string Hex(uint32_t value) {
  char out[16];
  std::snprintf(out, sizeof(out), "%x", value);
  return out;
}
int32_t CountedRead(int32_t port, void* buffer, uint32_t count, uint32_t* received) {
  ++reads;
  return morven->readComm(port, buffer, count, received);
}
int32_t CountedWait(int32_t port, uint32_t timeoutMs) {
  ++waits;
  return morven->waitForInput(port, timeoutMs);
}

// How many times any process has taken the state lock.
uint64_t LockGeneration() {
  return std::atomic_ref<uint64_t>(Process().segment->lockGeneration).load();
}

// The poll codes (wParam) of the WM_MLC_POLL notices in the window's queue, taken off it.
std::vector<uintptr_t> PollNotices(platform::WindowHandle window) {
  std::vector<uintptr_t> codes;
  platform::Message m{};
  while (platform::PeekMessage(&m, window, true)) {
    if (m.message == WM_MLC_POLL) codes.push_back(m.wParam);
  }
  return codes;
}

class PollSimTest : public ::testing::Test {
 protected:
  void StartSim(const std::vector<std::string>& args, bool rings = true) {
    const std::string socket = sandbox_.Directory() + "/lpt1-" + std::to_string(++starts_) + ".sock";
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = socket, .rings = rings, .extra = args, .mapAs = "LPT1"}));
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kFakeDb);
    ASSERT_TRUE(platform::RegisterWindowClass("PollSimHost", instance_, HostProc, 0, 0));
    host_ = platform::CreateHiddenWindow("PollSimHost", instance_);
    State().hostWindow = host_;
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    SetPortIo(nullptr);
    State().hostWindow = 0;
    platform::DestroyWindow(host_);
    platform::UnregisterWindowClass("PollSimHost", instance_);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    if (!simKilled_) {
      EXPECT_EQ(test::StopSim(sim_), 0);
    }
    unsetenv("TAVMUX_PORTS");
  }

  Sandbox sandbox_;
  Child sim_;
  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
  bool started_ = false;
  bool simKilled_ = false;
  int starts_ = 0;
};

TEST_F(PollSimTest, ReaderThatConsumesGetsFreshCreditFromThePollAndThePeripheralKeepsSending) {
  constexpr int kTotal = 40000;
  StartSim({"--socket-mode", "3=produce", "--produce-bytes", std::to_string(kTotal)});
  uint16_t ring = 3000;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 3, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  // The ring holds two packets: without credit given back the peripheral stops after 2048.
  ASSERT_EQ(ring, 2048);

  std::vector<uint8_t> got;
  std::vector<uint8_t> chunk(4096);
  for (int turn = 0; turn < 200000 && got.size() < static_cast<std::size_t>(kTotal); ++turn) {
    ASSERT_EQ(PollChannels(), 1);
    const int32_t n = ChannelRead(id, chunk.data(), static_cast<int32_t>(chunk.size()), 0, 0);
    ASSERT_GE(n, 0);
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    if (n == 0) (void)platform::WaitMessage(host_, 1);  // the peripheral is still on its way
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(got[k], static_cast<uint8_t>(k % 251)) << "byte " << k;
  }
  EXPECT_EQ(ChannelClose(id), 1);
}

TEST_F(PollSimTest, TenThousandIdlePollsMakeExactlyTenThousandReadAttempts) {
  StartSim({"--socket-mode", "2=sink"});
  uint16_t ring = 2048;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  morven = &Port();
  counting = *morven;
  counting.readComm = CountedRead;
  counting.waitForInput = CountedWait;
  reads = 0;
  waits = 0;
  SetPortIo(&counting);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(PollChannels(), 1);
  EXPECT_EQ(reads, 10000u);
  EXPECT_EQ(waits, 0u) << "an idle poll never waits";
  EXPECT_EQ(State().pollState, kPollIdle);
  SetPortIo(nullptr);
  EXPECT_EQ(ChannelClose(id), 1);
}

// Polls until one of them takes no lock (at most `polls`); whether one did.
bool PollUntilLockFree(int polls) {
  for (int i = 0; i < polls; ++i) {
    const uint64_t before = LockGeneration();
    EXPECT_EQ(PollChannels(), 1);
    if (LockGeneration() == before) return true;
  }
  return false;
}

TEST_F(PollSimTest, IdlePollsAfterOneThatFoundNothingTakeNeitherTheLockNorARead) {
  StartSim({"--socket-mode", "2=sink"});
  uint16_t ring = 2048;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  ASSERT_TRUE(PollUntilLockFree(100));
  const uint64_t generation = LockGeneration();
  const uint64_t bytesIn = Process().segment->stats.ports[0].bytesIn;
  int lockFree = 0;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t before = LockGeneration();
    ASSERT_EQ(PollChannels(), 1);
    if (LockGeneration() == before) ++lockFree;
  }
  // The port library asks for a read now and then (it checks the peripheral's side that
  // often), and such a poll takes the lock; nearly all do not.
  EXPECT_GT(lockFree, 9000);
  EXPECT_LT(LockGeneration() - generation, 1000u);
  EXPECT_EQ(Process().segment->stats.ports[0].bytesIn, bytesIn);
  EXPECT_EQ(PollNotices(host_), (std::vector<uintptr_t>{MLC_POLL_START, MLC_POLL_IDLE}));

  // Any holder of the lock in between, and the next poll takes it again.
  LockState();
  UnlockState();
  const uint64_t held = LockGeneration();
  ASSERT_EQ(PollChannels(), 1);
  EXPECT_EQ(LockGeneration(), held + 1);
  EXPECT_EQ(ChannelClose(id), 1);
}

// Without shared rings the port library cannot tell without a read: every poll reads.
TEST_F(PollSimTest, WithoutSharedRingsEveryIdlePollTakesTheLockAndReads) {
  StartSim({"--socket-mode", "2=sink"}, /*rings=*/false);
  uint16_t ring = 2048;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  ASSERT_EQ(PollChannels(), 1);
  const uint64_t generation = LockGeneration();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(PollChannels(), 1);
  EXPECT_EQ(LockGeneration(), generation + 200);
  EXPECT_EQ(ChannelClose(id), 1);
}

// The ring fills and the peripheral runs out of credit; the polls go idle and take no lock.
// A reader in another process then empties the ring: the very next poll gives the credit
// back, the peripheral sends again, and the host hears of the active turn and of the idle
// one after it. Round after round, until the peripheral has sent all it had.
TEST_F(PollSimTest, CreditAReaderInAnotherProcessFreedGoesBackInTheNextPoll) {
  constexpr int kRounds = 4;
  StartSim({"--socket-mode", "3=produce", "--produce-bytes", std::to_string(kRounds * 2048)});
  uint16_t ring = 2048;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 3, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  ASSERT_EQ(ring, 2048);
  LockState();
  StreamChannel& channel = *LiveStreamChannel(id);
  UnlockState();
  const auto available = [&channel] {
    LockState();
    const uint16_t n = channel.bytesAvailable;
    UnlockState();
    return n;
  };
  Peer reader(sandbox_);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int turn = 0; turn < 20000 && available() < 2048; ++turn) {
      ASSERT_EQ(PollChannels(), 1);
      if (available() < 2048) (void)platform::WaitMessage(host_, 1);
    }
    ASSERT_EQ(available(), 2048) << "the peripheral sent on the credit";
    ASSERT_TRUE(PollUntilLockFree(100));
    ASSERT_TRUE(PollUntilLockFree(1)) << "idle polls take no lock";
    // The first packets came while the turn was still the initial active one.
    const std::vector<uintptr_t> expected =
        round == 0 ? std::vector<uintptr_t>{MLC_POLL_START, MLC_POLL_IDLE}
                   : std::vector<uintptr_t>{MLC_POLL_ACTIVE, MLC_POLL_IDLE};
    EXPECT_EQ(PollNotices(host_), expected);

    EXPECT_EQ(reader.Ask("consume " + Hex(id)), "consume 2048");
    const uint64_t packetsOut = Process().segment->stats.ports[0].packetsOut;
    ASSERT_EQ(PollChannels(), 1);
    EXPECT_EQ(Process().segment->stats.ports[0].packetsOut, packetsOut + 1) << "the Credit command";
  }
  EXPECT_EQ(ChannelClose(id), 1);
}

// A peripheral that dies while the polls take no lock is still found by a poll, which resets
// the link: killed (its socket hangs up) or ended in order.
TEST_F(PollSimTest, APeripheralThatDiesWhileThePollsAreIdleIsFoundByThem) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    if (started_) TearDown();
    started_ = false;
    simKilled_ = false;
    StartSim({"--socket-mode", "2=sink"});
    uint16_t ring = 2048;
    uint16_t id = 0;
    uint8_t level = 0;
    ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
    ASSERT_TRUE(PollUntilLockFree(100));
    Kill(sim_, signal);
    (void)WaitExit(sim_, 10000);
    simKilled_ = true;
    bool reset = false;
    for (int turn = 0; turn < 5000 && !reset; ++turn) {
      ASSERT_EQ(PollChannels(), 1);
      // Looked at without the lock, which would make the next poll take it anyway.
      reset = std::atomic_ref<uint32_t>(State().portLinks[0].initialized).load() == 0;
      if (!reset) usleep(1000);
    }
    EXPECT_TRUE(reset) << "the link of a dead peripheral is still up";
    EXPECT_LT(ChannelClose(id), 0) << "the reset closed the channel";
  }
}

// A writer in another process awaits the reply to its CreditRequest without the state lock,
// and dies waiting. The polls here leave the exchange to it while it lives, find it dead
// afterwards and take its late reply for it; then the polls go idle again.
TEST_F(PollSimTest, ARequesterThatDiesAwaitingItsCreditIsFoundByThePolls) {
  StartSim({"--socket-mode", "2=sink", "--open-credit", "0", "--late", "creditrequest#1=1500"});
  Child victim = Spawn({BuiltProgram("tests/survival/survival_child"), "open", "write", "hold"});
  ASSERT_EQ(ReadLine(victim, 10000), "attached");
  std::string line;
  do {
    line = ReadLine(victim, 10000);
    ASSERT_FALSE(line.empty()) << "the writer ended before its write";
  } while (line != "writing");
  const uint8_t& awaited = Process().segment->exchanges[0].active;
  const auto requesterWaits = [&awaited] { return std::atomic_ref<const uint8_t>(awaited).load() != 0; };
  for (int i = 0; i < 2000 && !requesterWaits(); ++i) usleep(1000);
  ASSERT_TRUE(requesterWaits()) << "the CreditRequest never went out";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(PollChannels(), 1);
  EXPECT_TRUE(requesterWaits()) << "a poll took the exchange from a requester that lives";
  Kill(victim, SIGKILL);
  EXPECT_EQ(WaitExit(victim, 10000), -SIGKILL);
  for (int turn = 0; turn < 5000 && requesterWaits(); ++turn) {
    ASSERT_EQ(PollChannels(), 1);
    if (requesterWaits()) usleep(1000);
  }
  EXPECT_FALSE(requesterWaits()) << "the dead requester's exchange was never settled";
  EXPECT_NE(std::atomic_ref<const uint32_t>(State().portLinks[0].initialized).load(), 0u)
      << "its reply came: the link owes nothing";
  EXPECT_TRUE(PollUntilLockFree(100));
}

}  // namespace
}  // namespace tavmux::test
