// Whole link flows against tavmux-sim through libmorven's virtual-port back-end: bring-up,
// a reset provoked by each kind of misbehaviour, and a clean bring-up again afterwards.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <tavmux/mlc.h>

#include "applet/attach.h"
#include "imports/port_io.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "support/simulator.h"
#include "support/sandbox.h"

namespace tavmux::test {
namespace {

class SimLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (locked_) {
      if (State().portLinks[0].port != 0) LinkReset(0, false);
      UnlockState();
    }
    if (ModuleAttached()) ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    if (sim_.pid > 0) {
      EXPECT_EQ(test::StopSim(sim_), 0);
    }
    if (HasFailure() || std::getenv("MLC_SIM_TRACE") != nullptr) std::cerr << "simulator trace:\n" << Trace();
  }

  // Starts the simulator with `options`, attaches the module and takes the lock, as the
  // entry points would around the link engine.
  void Start(const std::vector<std::string>& options) {
    socketPath_ = sandbox_.Directory() + "/lpt1.sock";
    tracePath_ = sandbox_.Directory() + "/trace.txt";
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = socketPath_, .tracePath = tracePath_, .extra = options, .mapAs = "LPT1"}));
    ASSERT_TRUE(ModuleAttach(0));
    // Short reply waits keep the stalling cases quick; the simulator gives packets the same
    // time before it complains.
    Process().packetTimeout = 1000;
    LockState();
    locked_ = true;
  }

  std::string Trace() const {
    std::ifstream in(tracePath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The trace once it holds `text` (the simulator writes it a moment after the bytes came),
  // or as it stands after `ms`.
  std::string TraceWith(const std::string& text, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string trace = Trace();
    while (trace.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      ::usleep(10000);
      trace = Trace();
    }
    return trace;
  }

  // Polls port 0 as the poll would until a receive step fails or `ms` pass.
  ReceiveOutcome PollUntilFailure(uint32_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const int32_t handle = State().portLinks[0].port;
      if (handle == 0) return Failed;
      uint8_t code = 0;
      const ReceiveOutcome outcome = ReceivePacket(0, &code, 0);
      if (outcome == Failed) return Failed;
      if (outcome == Nothing) (void)Port().waitForInput(handle, 50);
    }
    return Nothing;
  }

  Sandbox sandbox_;
  Child sim_;
  std::string socketPath_;
  std::string tracePath_;
  bool locked_ = false;
};

TEST_F(SimLinkTest, BringUpAndOrderlyEnd) {
  Start({"--revision", "7", "--pieces", "3", "--piece-delay", "2"});
  ASSERT_EQ(LinkBringUp(0), 1);
  PortLink& link = State().portLinks[0];
  EXPECT_EQ(link.initialized, 1u);
  EXPECT_EQ(link.peerRevision, 7);
  EXPECT_NE(link.port, 0);
  // A channel record by hand, released as the port's last: Exit, idle mode, close.
  StreamChannel& channel = State().streamChannels[0];
  channel = StreamChannel{};
  channel.inUse = 1;
  channel.channelId = MakeChannelId(0, 0x80);
  link.channelMap[0] = 0;
  link.channelCount = 1;
  State().openChannelCount = 1;
  ReleaseChannel(0x0080);
  EXPECT_EQ(link.port, 0);
  EXPECT_EQ(link.initialized, 0u);
  EXPECT_EQ(link.awaitedReply, kNoReplyAwaited) << "the Exit reply came";
  EXPECT_EQ(State().openChannelCount, 0);
}

struct Misbehaviour {
  const char* name;
  std::vector<std::string> options;
  int bringUp;  // LinkBringUp's result
};

void PrintTo(const Misbehaviour& c, std::ostream* out) { *out << c.name; }

class SimBringUpTest : public SimLinkTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(SimBringUpTest, ResultThenACleanBringUp) {
  const Misbehaviour& c = GetParam();
  Start(c.options);
  const int result = LinkBringUp(0);
  EXPECT_EQ(result, c.bringUp);
  EXPECT_EQ(State().portLinks[0].initialized, result == 1 ? 1u : 0u);
  LinkReset(0, false);  // as the opener does after a failed bring-up
  EXPECT_EQ(State().portLinks[0].port, 0);
  // The misbehaviour named the first Init only: the next bring-up is clean.
  EXPECT_EQ(LinkBringUp(0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimBringUpTest,
    ::testing::Values(Misbehaviour{"Pieces", {"--pieces", "1"}, 1},
                      Misbehaviour{"LateInit", {"--late", "init#1=300"}, 1},
                      Misbehaviour{"RefusedInit", {"--refuse", "init#1"}, MLC_ERR_INIT},
                      Misbehaviour{"UnansweredInit", {"--never", "init#1"}, MLC_ERR_INIT},
                      Misbehaviour{"TooLateInit", {"--late", "init#1=1500"}, MLC_ERR_INIT},
                      Misbehaviour{"ErrorInsteadOfInitReply",
                                   {"--fault", "error=2", "--on", "init#1"}, MLC_ERR_INIT},
                      Misbehaviour{"MalformedInitReply",
                                   {"--fault", "malformed", "--on", "init#1"}, MLC_ERR_INIT}),
    [](const auto& test) { return std::string(test.param.name); });

struct Fault {
  const char* name;
  std::vector<std::string> options;
  int error;  // the Error code the module sends; -1: it sends none (it may not, or cannot)
};

void PrintTo(const Fault& c, std::ostream* out) { *out << c.name; }

class SimFaultTest : public SimLinkTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(SimFaultTest, ResetsTheLinkThenBringsItUpCleanly) {
  const Fault& c = GetParam();
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"--after", "1"});  // once the Init reply is out
  Start(options);
  ASSERT_EQ(LinkBringUp(0), 1);
  EXPECT_EQ(PollUntilFailure(5000), Failed);
  EXPECT_EQ(State().portLinks[0].port, 0) << "the failure reset the link";
  if (c.error >= 0) {
    const std::string line = "host> Error code=" + std::to_string(c.error) + "\n";
    EXPECT_NE(TraceWith(line, 3000).find(line), std::string::npos);
  } else {
    EXPECT_EQ(TraceWith("host> Error", 200).find("host> Error"), std::string::npos);
  }
  EXPECT_EQ(State().portLinks[0].initialized, 0u);
  ASSERT_EQ(LinkBringUp(0), 1);
  EXPECT_EQ(State().portLinks[0].initialized, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimFaultTest,
    ::testing::Values(Fault{"PeripheralError", {"--fault", "error=4"}, -1},
                      Fault{"UnexpectedReply", {"--fault", "unexpected"}, 2},
                      Fault{"StrayData", {"--fault", "stray-data"}, 7},
                      Fault{"OversizedTransaction", {"--fault", "big-transaction"}, 5},
                      Fault{"LengthBelowSix", {"--fault", "short-length"}, 5},
                      Fault{"EmptyTransaction", {"--fault", "empty"}, 0},
                      Fault{"MalformedCredit", {"--fault", "malformed"}, 0},
                      // The peripheral hangs up: the Error 6 cannot reach it.
                      Fault{"DropMidPacket", {"--fault", "drop"}, -1},
                      Fault{"StallMidPacket", {"--fault", "stall"}, 6},
                      Fault{"TruncatedDebit", {"--fault", "raw=0000000B0000050080"}, 6}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavmux::test
