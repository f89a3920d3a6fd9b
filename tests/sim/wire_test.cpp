// The simulator's paced wire (--wire), on a clock the test moves: when each transfer is done,
// that the peripheral sees the host's bytes only once they have crossed, and that a transfer
// sleeps once, until the wire is free, instead of looking at the clock over and over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"

namespace tavmux::sim {
namespace {

TEST(WirePace, ParsesRateAndTurnaround) {
  struct Case {
    const char* text;
    bool valid;
    double rate;
    int64_t turnaroundNs;
  };
  const std::vector<Case> cases = {
      {"40MB/s,200us", true, 40e6, 200000},
      {"2.5MB/s,50us", true, 2.5e6, 50000},
      {"1MiB/s", true, 1048576, 0},
      {"512KiB/s,1ms", true, 524288, 1000000},
      {"100B/s,2s", true, 100, 2000000000},
      {"1GB/s,10ns", true, 1e9, 10},
      {"3kB/s,0.5ms", true, 3000, 500000},
      {"", false, 0, 0},
      {"40MB", false, 0, 0},
      {"40Mb/s", false, 0, 0},
      {"40 MB/s", false, 0, 0},
      {"0MB/s", false, 0, 0},
      {"-1MB/s", false, 0, 0},
      {"1e3MB/s", false, 0, 0},
      {"MB/s", false, 0, 0},
      {"40MB/s,", false, 0, 0},
      {"40MB/s,200", false, 0, 0},
      {"40MB/s,-5us", false, 0, 0},
      {"40MB/s,11s", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WirePace pace;
    ASSERT_EQ(ParseWirePace(c.text, &pace), c.valid);
    if (!c.valid) continue;
    EXPECT_DOUBLE_EQ(pace.bytesPerSecond, c.rate);
    EXPECT_EQ(pace.turnaroundNs, c.turnaroundNs);
  }
}

TEST(WirePace, TransfersQueueBehindEachOtherAndPayTheTurnaroundOnEachChangeOfDirection) {
  const WirePace pace{1e9, 100};  // a byte a nanosecond
  Wire wire;
  struct Step {
    WireDirection direction;
    size_t bytes;
    int64_t nowNs;
    int64_t doneNs;
  };
  const std::vector<Step> steps = {
      {WireDirection::ToPeripheral, 10, 0, 10},    // the wire starts facing the peripheral
      {WireDirection::ToPeripheral, 5, 3, 15},     // behind the first, no turnaround
      {WireDirection::ToHost, 4, 0, 119},          // behind both, then the turn
      {WireDirection::ToHost, 1, 500, 501},        // an idle wire starts at once
      {WireDirection::ToPeripheral, 2, 600, 702},  // an idle wire still has to turn
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    EXPECT_EQ(WireCross(pace, wire, s.direction, s.bytes, s.nowNs), s.doneNs);
  }
  EXPECT_EQ(wire.bytes[0], 17u);
  EXPECT_EQ(wire.bytes[1], 5u);
  EXPECT_EQ(wire.turnarounds, 2u);
  EXPECT_EQ(wire.busyNs, 22 + 200);

  // The rates of the examples, to the nanosecond: a 2054-byte packet on each.
  Wire usb;
  EXPECT_EQ(WireCross(WirePace{40e6, 200000}, usb, WireDirection::ToPeripheral, 2054, 0), 51350);
  Wire ecp;
  EXPECT_EQ(WireCross(WirePace{2.5e6, 50000}, ecp, WireDirection::ToPeripheral, 2054, 0), 821600);
  // An ideal wire books nothing.
  Wire ideal;
  EXPECT_EQ(WireCross(WirePace{}, ideal, WireDirection::ToHost, 1000, 77), 77);
  EXPECT_EQ(ideal.bytes[1], 0u);
  EXPECT_EQ(ideal.turnarounds, 0u);
}

// A clock that moves when the wire sleeps on it (and, when `stepPerRead` is set, by that
// much at every look), and remembers every sleep with what the peripheral had for the host
// at that moment.
struct FakeClock {
  int64_t nowNs = 0;
  int64_t stepPerRead = 0;
  int reads = 0;
  std::vector<int64_t> sleeps;
  std::vector<size_t> readableWhileAsleep;
  const Session* session = nullptr;
};

int64_t FakeNow(void* context) {
  auto& clock = *static_cast<FakeClock*>(context);
  ++clock.reads;
  const int64_t now = clock.nowNs;
  clock.nowNs += clock.stepPerRead;
  return now;
}

void FakeSleep(void* context, int64_t ns) {
  auto& clock = *static_cast<FakeClock*>(context);
  clock.sleeps.push_back(ns);
  clock.readableWhileAsleep.push_back(PendingOutput(*clock.session));
  clock.nowNs = std::max(clock.nowNs, ns);
}

class PacedPeripheral : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"tavmux-sim", "--socket", "unused"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    std::string error;
    ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), sim_.options, &error), 0) << error;
    sim_.traceFd = -1;
    clock_.session = &session_;
    wireClock_ = {FakeNow, FakeSleep, &clock_};
    sim_.wire.clock = &wireClock_;
    OnSessionOpen(sim_, session_);
    ASSERT_EQ(OnSetMode(sim_, session_, kModeMlc, 0), 0);
  }

  void TearDown() override { OnSessionEnd(sim_, session_, "test over"); }

  void HostWrites(const std::vector<uint8_t>& bytes) {
    WireHostBytes(sim_, session_, bytes.data(), bytes.size(), clock_.nowNs / 1000000);
  }

  std::vector<uint8_t> HostReads() {
    std::vector<uint8_t> buffer(65535);
    bool apart = false;
    buffer.resize(WireTakeForHost(sim_, session_, buffer.data(), buffer.size(), clock_.nowNs / 1000000, &apart));
    return buffer;
  }

  Sim sim_;
  Session session_;
  FakeClock clock_;
  WireClock wireClock_{};
};

const std::vector<uint8_t> kInit = {0, 0, 0, 8, 0, 0, 0x00, 0x03};
const std::vector<uint8_t> kInitReply = {0, 0, 0, 9, 0, 0, 0x80, 0x00, 0x03};
const std::vector<uint8_t> kConfig = {0, 0, 0, 13, 0, 0, 0x07, 2, 0x08, 0x06, 0x04, 0x06, 0};

TEST_F(PacedPeripheral, TheHostsBytesArriveOnlyOnceTheyHaveCrossedAndTheAnswerTakesItsOwnCrossing) {
  ASSERT_NO_FATAL_FAILURE(Start({"--wire", "1MB/s,50us"}));  // a byte a microsecond
  HostWrites(kInit);
  ASSERT_EQ(clock_.sleeps, std::vector<int64_t>({8000}));
  // Asleep while the Init crossed, the peripheral had nothing to answer yet.
  EXPECT_EQ(clock_.readableWhileAsleep, std::vector<size_t>({0}));
  EXPECT_EQ(PendingOutput(session_), kInitReply.size());

  EXPECT_EQ(HostReads(), kInitReply);
  EXPECT_EQ(clock_.sleeps.back(), 8000 + 50000 + 9000);  // the turn, then 9 bytes
  // Nothing more to hand over: no crossing, no sleep.
  EXPECT_TRUE(HostReads().empty());
  EXPECT_EQ(clock_.sleeps.size(), 2u);

  // Long after, on an idle wire: the turn back, then the 13 bytes.
  clock_.nowNs = 1000000;
  HostWrites(kConfig);
  EXPECT_EQ(clock_.sleeps.back(), 1000000 + 50000 + 13000);
  EXPECT_EQ(HostReads().size(), 13u);
  EXPECT_EQ(sim_.wire.bytes[0], kInit.size() + kConfig.size());
  EXPECT_EQ(sim_.wire.bytes[1], kInitReply.size() + 13);
  EXPECT_EQ(sim_.wire.turnarounds, 3u);
  // One look at the clock and at most one sleep per transfer: the wire never spins.
  EXPECT_EQ(clock_.reads, 4);
  EXPECT_EQ(clock_.sleeps.size(), 4u);
  EXPECT_EQ(sim_.wire.sleeps, 4u);
  EXPECT_EQ(sim_.wire.sleptNs, 8000 + 59000 + 63000 + 63000);
}

TEST_F(PacedPeripheral, ASpinningPeripheralWatchesTheClockUntilTheBytesHaveCrossedAndNeverSleeps) {
  ASSERT_NO_FATAL_FAILURE(Start({"--wire", "1MB/s,50us", "--spin"}));
  clock_.stepPerRead = 1000;
  HostWrites(kInit);  // 8 bytes: 8 us on the wire
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(sim_.wire.sleeps, 0u);
  // One look to book the transfer, then looks until the clock has passed its end: the
  // 8000 ns are waited out in full, and not much longer.
  EXPECT_EQ(clock_.reads, 1 + 8);
  EXPECT_EQ(PendingOutput(session_), kInitReply.size());
  const int64_t readsBefore = clock_.reads;
  EXPECT_EQ(HostReads(), kInitReply);  // the turn and 9 bytes: done at 68 us, looked at from 10 us on
  EXPECT_EQ(clock_.reads - readsBefore, 1 + 59);
  EXPECT_EQ(sim_.wire.busyNs, 8000 + 50000 + 9000);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(PacedPeripheral, WithoutTheSwitchTheWireNeitherLooksAtTheClockNorSleeps) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  HostWrites(kInit);
  EXPECT_EQ(HostReads(), kInitReply);
  EXPECT_EQ(clock_.reads, 0);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(sim_.wire.bytes[0] + sim_.wire.bytes[1], 0u);
}

}  // namespace
}  // namespace tavmux::sim
