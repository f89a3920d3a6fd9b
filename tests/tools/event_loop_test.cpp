// A host that sleeps in poll on the module's descriptors (tests/tools/outside/event_host.c),
// as a real process against tavmux-sim: whole transfers, a peer that dies while the host
// sleeps, and the handed poll interval as the only wake-up of a quiet link.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

constexpr const char* kMlcKey =
    "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC";

std::string Registry(int pollIntervalMs) {
  char interval[16];
  std::snprintf(interval, sizeof(interval), "%08x", pollIntervalMs);
  return "REGEDIT4\n\n[" + std::string(kMlcKey) + "]\n\"Enumerate\"=dword:00000001\n\"MinPollInterval\"=dword:" +
         interval + "\n\"MaxPollInterval\"=dword:" + interval + "\n";
}

// All the lines a child prints until it ends (or `timeoutMs` of silence).
std::vector<std::string> Lines(Child& child, int timeoutMs) {
  std::vector<std::string> lines;
  for (std::string line; !(line = ReadLine(child, timeoutMs)).empty();) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct Served {
  const char* name;
  std::vector<std::string> simArguments;
};

class EventLoopTest : public ::testing::TestWithParam<Served> {
 protected:
  void SetUp() override { sandbox.WriteRegistry(Registry(10000)); }
  void TearDown() override {
    StopSimulator(sim);
    unsetenv("TAVMUX_PORTS");
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--socket-mode", "2=echo"};
    arguments.insert(arguments.end(), GetParam().simArguments.begin(), GetParam().simArguments.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    sim = StartSimulator(sandbox.Directory() + "/lpt1.sock", arguments);
  }
  Sandbox sandbox;
  Simulator sim;
};

// 64 MiB out through the echoing socket and back, checked byte for byte, with every wait in
// poll on the descriptors.
TEST_P(EventLoopTest, AHostAsleepInPollMovesSixtyFourMebibytesByteForByte) {
  StartSim();
  Child host = Spawn({BuiltProgram("tests/tools/event_host"), "move", std::to_string(64u << 20)});
  const std::vector<std::string> lines = Lines(host, 60000);
  EXPECT_EQ(WaitExit(host, 10000), 0) << Joined(lines);
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_EQ(lines[0].rfind("moved 67108864 sleeps ", 0), 0u) << lines[0];
}

// A peer that goes away while the host sleeps wakes it: the port descriptor becomes
// readable, and the handling that follows reports the failed link. Killed outright (no
// word to anyone) and stopped (the server ends its sessions).
TEST_P(EventLoopTest, APeerThatGoesAwayWakesAHostAsleepInPoll) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    StartSim();
    Child host = Spawn({BuiltProgram("tests/tools/event_host"), "sleep"});
    ASSERT_EQ(ReadLine(host, 20000), "asleep");
    usleep(300 * 1000);  // well into its sleep
    Kill(sim.child, signal);
    WaitExit(sim.child, 10000);
    sim.child.pid = -1;
    bool timedOut = false;
    const std::string line = ReadLine(host, 10000, &timedOut);
    EXPECT_FALSE(timedOut) << "the host slept on after its peer went";
    EXPECT_EQ(line.rfind("failed handled ", 0), 0u) << line;
    EXPECT_EQ(WaitExit(host, 10000), 0);
  }
}

// A quiet link costs the host a wake-up per handed poll interval, no more.
TEST_P(EventLoopTest, AQuietLinkWakesTheHostOnlyAtTheHandedInterval) {
  sandbox.WriteRegistry(Registry(500));
  StartSim();
  Child host = Spawn({BuiltProgram("tests/tools/event_host"), "interval"});
  const std::vector<std::string> lines = Lines(host, 20000);
  EXPECT_EQ(WaitExit(host, 10000), 0) << Joined(lines);
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  const int timeout = std::stoi(lines[0].substr(std::string("timeout ").size()));
  EXPECT_GT(timeout, 0) << lines[0];
  EXPECT_LE(timeout, 500) << lines[0];
  // 2 s at 500 ms: four interval wake-ups, and a few for what the polls themselves bring.
  const int wakes = std::stoi(lines[1].substr(std::string("wakes ").size()));
  EXPECT_GE(wakes, 3) << lines[1];
  EXPECT_LE(wakes, 8) << lines[1];
}

// Two processes asleep in poll on one port session, each streaming on its own channel: each
// is woken for its own traffic and neither is left asleep while the other runs. A wake-up
// lost or given to the wrong process would leave that one asleep until the handed poll
// interval (10 s), which both finishing well inside it rules out.
TEST_P(EventLoopTest, TwoProcessesAsleepInPollOnOneSessionAreEachWokenForTheirOwnTraffic) {
  StartSim();
  const std::string bytes = std::to_string(4u << 20);
  const auto start = std::chrono::steady_clock::now();
  Child first = Spawn({BuiltProgram("tests/tools/event_host"), "move", bytes, "2"});
  Child second = Spawn({BuiltProgram("tests/tools/event_host"), "move", bytes, "4"});
  const std::vector<std::string> firstLines = Lines(first, 30000);
  const std::vector<std::string> secondLines = Lines(second, 30000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(WaitExit(first, 10000), 0) << Joined(firstLines);
  EXPECT_EQ(WaitExit(second, 10000), 0) << Joined(secondLines);
  for (const std::vector<std::string>* lines : {&firstLines, &secondLines}) {
    ASSERT_EQ(lines->size(), 1u) << Joined(*lines);
    EXPECT_EQ((*lines)[0].rfind("moved " + bytes + " sleeps ", 0), 0u) << (*lines)[0];
  }
  EXPECT_LT(seconds, 8.0) << "one of the two waited for the poll interval";
}

// A message posted from another process wakes a host asleep in poll at once, long before
// the handed poll interval (10 s here) would have.
TEST_P(EventLoopTest, AMessagePostedFromAnotherProcessWakesAHostAsleepInPoll) {
  StartSim();
  Child host = Spawn({BuiltProgram("tests/tools/event_host"), "await"});
  const std::string window = ReadLine(host, 20000);
  ASSERT_EQ(window.rfind("window ", 0), 0u) << window;
  usleep(300 * 1000);  // well into its sleep
  Child poster =
      Spawn({BuiltProgram("tests/tools/event_host"), "post", window.substr(std::string("window ").size()), "4711"});
  EXPECT_EQ(ReadLine(poster, 10000), "posted");
  EXPECT_EQ(WaitExit(poster, 10000), 0);
  bool timedOut = false;
  const std::string line = ReadLine(host, 5000, &timedOut);
  EXPECT_FALSE(timedOut) << "the host slept on after the post";
  ASSERT_EQ(line.rfind("posted 4711 after ", 0), 0u) << line;
  EXPECT_LT(std::stol(line.substr(std::string("posted 4711 after ").size())), 5000) << line;
  EXPECT_EQ(WaitExit(host, 10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, EventLoopTest,
                         ::testing::Values(Served{"rings", {}}, Served{"socket", {"--no-rings"}}),
                         [](const ::testing::TestParamInfo<Served>& served) { return std::string(served.param.name); });

}  // namespace
}  // namespace tavmux::test
