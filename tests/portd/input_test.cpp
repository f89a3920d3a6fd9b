// How tavmux-portd learns that the device has input: by poll where the device offers a
// descriptor (the USB node; the parallel port's interrupt descriptor), otherwise by looking
// on a tick. What it did is read off the fake device's own counts, not off the clock.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_counts.h"
#include "portd_fixture.h"

namespace tavmux::test {
namespace {

struct InputCase {
  const char* name;
  const char* device;
  const char* faults;
  bool byPoll;  // the device offers an input descriptor
};

class InputTest : public PortdTest, public ::testing::WithParamInterface<InputCase> {
 protected:
  void TearDown() override {
    UnmapFakeCounts(counts_);
    PortdTest::TearDown();
  }

  template <typename Done>
  static bool WaitFor(Done done, int timeoutMs) {
    for (int waited = 0; !done(); waited += 5) {
      if (waited >= timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string Trace() const {
    std::ifstream in(tracePath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeCounts* counts_ = nullptr;
  std::string tracePath_ = sandbox.Directory() + "/portd.trace";
};

// A link in mode 77 with nothing to say: the daemon does not look at the device at all, its
// watch sleeps in one poll, and an answer the peripheral then has still comes through.
TEST_P(InputTest, AnIdleLinkIsNotLookedAtAndAnAnswerStillComesThrough) {
  const InputCase& c = GetParam();
  const std::string countsPath = sandbox.Directory() + "/counts";
  counts_ = MapFakeCounts(countsPath);
  ASSERT_NE(counts_, nullptr);
  setenv("TAVMUX_FAKE_COUNTS", countsPath.c_str(), 1);
  setenv("TAVMUX_FAKE_TRACE", tracePath_.c_str(), 1);
  SetFaults(c.faults);
  MapPort(c.device);
  ASSERT_NO_FATAL_FAILURE(Open());  // libmorven starts the daemon, which leaves the foreground
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_GT(OpenChannel(host, 0x80, 2, 1024 + 6, 4), 0) << host.failure;
  EXPECT_NE(Trace().find(c.byPoll ? "dev:  input by poll on the device" : "dev:  input looked for on a tick"),
            std::string::npos)
      << Trace();

  if (c.byPoll) {
    ASSERT_TRUE(WaitFor([&] { return counts_->waiting.load() == 1; }, 5000)) << "the watch never slept";
  }
  const uint64_t reads = counts_->reads.load();
  const uint64_t waits = counts_->inputWaits.load();
  // Long enough for a daemon on a 1-16 ms tick to look dozens of times; the checks below do
  // not depend on how long it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (c.byPoll) {
    EXPECT_EQ(counts_->reads.load(), reads) << "the daemon read an idle device";
    EXPECT_EQ(counts_->inputWaits.load(), waits) << "the watch left its poll with nothing to read";
    EXPECT_EQ(counts_->waiting.load(), 1u);
  } else {
    EXPECT_GT(counts_->reads.load(), reads) << "nothing looked at a device without an input descriptor";
  }

  const Bytes payload = Pattern(300);
  const uint64_t before = counts_->reads.load();
  ASSERT_TRUE(WriteAll(host, DataPacket(0x80, 2, payload))) << host.failure;
  const Bytes echo = NextPacket(host, 5000);
  ASSERT_EQ(echo.size(), payload.size() + 6) << host.failure;
  EXPECT_EQ(echo[0], 0x80);
  EXPECT_EQ(echo[1], 2);
  EXPECT_EQ(Bytes(echo.begin() + 6, echo.end()), payload);
  // Read when it came, not found by a run of looks: the answer, and one look that finds the
  // device empty again.
  if (c.byPoll) {
    EXPECT_LE(counts_->reads.load() - before, 3u);
  }
  ASSERT_TRUE(Release(host)) << host.failure;
}

INSTANTIATE_TEST_SUITE_P(Devices, InputTest,
                         ::testing::Values(InputCase{"Usb", "usb:/dev/fake/lp0", "", true},
                                           InputCase{"ParportWithInterrupts", "parport:/dev/fake/parport0", "irq", true},
                                           InputCase{"ParportWithout", "parport:/dev/fake/parport0", "", false}),
                         [](const ::testing::TestParamInfo<InputCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tavmux::test
