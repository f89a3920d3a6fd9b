// Runs the host program and the simulator as real processes for the tests.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/simulator.h"

namespace tavmux::test {

struct ToolResult {
  int code = -1;  // exit code, -signal, or -1000 on time-out
  std::string out;
  std::string err;
};

// A started program whose stdout and stderr go to files.
struct Started {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

std::string TavmuxPath();         // the built host program
std::string BackendPath();        // the built CUPS backend
Started StartTool(const std::vector<std::string>& argv, const std::string& directory,
                  const std::string& stdinPath = "/dev/null",
                  const std::vector<std::string>& environment = {});
ToolResult FinishTool(Started& started, int timeoutMs = 90000);
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& directory,
                   const std::string& stdinPath = "/dev/null",
                   const std::vector<std::string>& environment = {});

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text);

// A simulator serving `socketPath`, mapped to LPT1 through TAVMUX_PORTS for this process and
// its children; started with `arguments` added.
struct Simulator {
  Child child;
  std::string socketPath;
};
Simulator StartSimulator(const std::string& socketPath, const std::vector<std::string>& arguments);
void StopSimulator(Simulator& sim);

// The registry text with enumeration on and short poll intervals.
std::string EnumeratingRegistry();

// Runs `argv` on standard input that never ends (it yields "start\n", then nothing more for
// 30 s) and sends it `signal` once the simulator has saved that start in `saveDir`.
ToolResult InterruptMidInput(const std::vector<std::string>& argv, const std::string& directory,
                             const std::string& saveDir, int signal,
                             const std::vector<std::string>& environment = {});
// The simulator's trace shows the host closing the channel (e.g. "80/02") and then ending
// the link, as a host that stops on purpose does, not dropping them with its process.
void ExpectClosedThenEnded(const std::string& tracePath, const std::string& channel);

void SleepMs(int ms);
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// `size` bytes where byte k is k mod 251 (the simulator's default produce pattern).
std::string Pattern(std::size_t size);

// A test with its own sandbox (enumeration on) and one simulator it may start; the simulator
// is stopped and the sandbox checked empty of shared objects at the end.
class SimulatorTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  Simulator sim;

  void SetUp() override { sandbox.WriteRegistry(EnumeratingRegistry()); }
  void TearDown() override {
    StopSimulator(sim);
    unsetenv("TAVMUX_PORTS");
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  std::string Dir() const { return sandbox.Directory(); }
};

}  // namespace tavmux::test
