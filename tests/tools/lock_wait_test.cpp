// A process stopped while it holds the module's state lock keeps every other process of the
// namespace waiting. The tools say whom they wait for, and that it is stopped, and go on once
// it is continued and lets go.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

struct WaitCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program; "JOB" stands for a small job file
  bool backend;                        // the CUPS backend, else tavmux
};

class LockWaitTest : public ::testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override { sandbox.WriteRegistry(EnumeratingRegistry()); }
  void TearDown() override {
    StopSimulator(sim);
    unsetenv("TAVMUX_PORTS");
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  Sandbox sandbox;
  Simulator sim;
};

// Waits up to timeoutMs for `text` to appear in the file; what the file holds then.
std::string AwaitInFile(const std::string& path, const std::string& text, int timeoutMs) {
  std::string content;
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    content = ReadWholeFile(path);
    if (content.find(text) != std::string::npos) break;
    SleepMs(50);
  }
  return content;
}

TEST_P(LockWaitTest, ToolNamesTheStoppedHolderAndGoesOnOnceItIsContinued) {
  const WaitCase& c = GetParam();
  const std::string dir = sandbox.Directory();
  sim = StartSimulator(dir + "/lpt1.sock", {"--socket-mode", "2=sink"});
  const std::string job = dir + "/job";
  WriteWholeFile(job, "a job\n");

  // Holds the lock 1 s of the clock: by the time it is continued that has passed, and it lets
  // go at once. It stops itself right after it took the lock.
  Child holder = Spawn({BuiltProgram("tests/tools/lock_holder"), "1000", "stop"});
  ASSERT_EQ(ReadLine(holder, 10000), "locked");

  std::vector<std::string> argv{c.backend ? BackendPath() : TavmuxPath()};
  for (const std::string& argument : c.arguments) argv.push_back(argument == "JOB" ? job : argument);
  std::vector<std::string> environment;
  if (c.backend) environment.push_back("DEVICE_URI=tavmux://LPT1");
  Started tool = StartTool(argv, dir, "/dev/null", environment);

  const std::string said = "waiting for pid " + std::to_string(holder.pid) + ", which is stopped";
  const std::string expected = c.backend ? "INFO: " + said : "tavmux: " + said;
  const std::string before = AwaitInFile(tool.errPath, expected, 15000);
  EXPECT_NE(before.find(expected + "\n"), std::string::npos) << before;
  if (c.backend) {
    EXPECT_NE(before.find("STATE: +tavmux-lock-holder-stopped-warning\n"), std::string::npos) << before;
  }
  // Still waiting: the tool has not got the lock, so it has not finished.
  EXPECT_EQ(ReadWholeFile(tool.outPath), "");

  Kill(holder, SIGCONT);
  EXPECT_EQ(ReadLine(holder, 10000), "unlocked");
  EXPECT_EQ(WaitExit(holder, 10000), 0);
  const ToolResult result = FinishTool(tool, 30000);
  EXPECT_EQ(result.code, 0) << result.err;
  // Said once, not at every look while the holder stayed stopped.
  size_t count = 0;
  for (const std::string& line : Lines(result.err)) count += line == expected ? 1 : 0;
  EXPECT_EQ(count, 1u) << result.err;
  if (c.backend) {
    EXPECT_NE(result.err.find("STATE: -tavmux-lock-holder-stopped-warning\n"), std::string::npos) << result.err;
  } else {
    EXPECT_NE(result.err.find("tavmux: going on\n"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, LockWaitTest,
    ::testing::Values(WaitCase{"Status", {"status", "--port", "LPT1"}, false},
                      WaitCase{"Send", {"send", "--port", "LPT1", "--socket", "2", "--quiet", "JOB"}, false},
                      WaitCase{"Recv", {"recv", "--port", "LPT1", "--socket", "3", "-n", "100", "-t", "10000"}, false},
                      WaitCase{"CupsBackend", {"1", "user", "title", "1", "", "JOB"}, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
