// tavmux against tavmux-sim: whole transfers, two hosts at once, failures on the way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

namespace fs = std::filesystem;

class FlowTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  Simulator sim;

  void SetUp() override {
    sandbox.WriteRegistry(EnumeratingRegistry());
    ASSERT_EQ(mkdir(SaveDir().c_str(), 0700), 0);
  }
  void TearDown() override {
    StopSimulator(sim);
    unsetenv("TAVMUX_PORTS");
    // Every process is gone: nothing of the namespace may stay behind.
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  std::string Dir() const { return sandbox.Directory(); }
  std::string SaveDir() const { return Dir() + "/saved"; }
  std::string SocketPath() const { return Dir() + "/lpt1.sock"; }
  void Start(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--save", SaveDir()});
    sim = StartSimulator(SocketPath(), arguments);
  }
  std::vector<std::string> Saved() const {
    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(SaveDir())) files.push_back(item.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  ToolResult Tavmux(std::vector<std::string> args, const std::string& stdinPath = "/dev/null",
                    const std::vector<std::string>& environment = {}) {
    args.insert(args.begin(), TavmuxPath());
    return RunTool(args, Dir(), stdinPath, environment);
  }
};

TEST_F(FlowTest, SendsSixtyFourMiBFromAPipeIntact) {
  Start({"--socket-mode", "2=sink"});
  std::string data(64u << 20, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::string input = Dir() + "/input.bin";
  WriteWholeFile(input, data);
  const ToolResult result = RunTool(
      {"/bin/sh", "-c", "cat \"$0\" | \"$1\" send --port LPT1", input, TavmuxPath()}, Dir());
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  double seconds = 0, rate = 0;
  int used = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "sent 67108864 bytes (64.0 MiB) to LPT1 socket 2 in %lf s, %lf MiB/s%n",
                        &seconds, &rate, &used),
            2)
      << lines[0];
  EXPECT_EQ(static_cast<std::size_t>(used), lines[0].size()) << lines[0];
  EXPECT_GT(rate, 0.0);
  EXPECT_NEAR(rate, 64.0 / seconds, 64.0 / seconds * 0.05 + 0.01) << "the rate is the bytes over the time";
  StopSimulator(sim);  // the save file is complete once the simulator is gone
  const std::vector<std::string> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(ReadWholeFile(saved[0]) == data) << "the job arrived changed";
}

// A packet channel runs request and answer: the peripheral may send one packet for the
// credit the open gave it. The receiver opens its channel while the sender's is open, and
// the simulator's trace shows that they overlapped.
TEST_F(FlowTest, TwoHostsAtOnceSendOnTwoAndReceivePacketsOnOne) {
  const std::string trace = Dir() + "/trace.log";
  Start({"--socket-mode", "1=produce,2=sink", "--produce-bytes", "1000", "--trace", "--trace-file", trace});
  const std::string job = Pattern(32u << 20);
  const std::string input = Dir() + "/job.bin";
  WriteWholeFile(input, job);
  const std::string output = Dir() + "/packets.bin";
  Started sender = StartTool({TavmuxPath(), "send", "--port", "LPT1", "--socket", "2", input}, Dir());
  for (int k = 0; k < 2000 && Saved().empty(); ++k) SleepMs(5);
  Started receiver = StartTool({TavmuxPath(), "recv", "--port", "LPT1", "--socket", "1", "--packet",
                                "--count", "1", "--timeout", "20000", "-o", output},
                               Dir());
  const ToolResult received = FinishTool(receiver);
  const ToolResult sent = FinishTool(sender);
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(received.code, 0) << received.err;
  EXPECT_NE(received.err.find("received 1000 bytes (1000 B) in 1 piece from LPT1 socket 1"),
            std::string::npos)
      << received.err;
  EXPECT_TRUE(ReadWholeFile(output) == Pattern(1000)) << "the packet arrived changed";
  StopSimulator(sim);
  const std::vector<std::string> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(ReadWholeFile(saved[0]) == job);

  const std::vector<std::string> lines = Lines(ReadWholeFile(trace));
  auto first = [&lines](const std::string& text) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].find(text) != std::string::npos) return static_cast<long>(k);
    }
    return -1L;
  };
  const long streamOpen = first("host> OpenChannel 80/02");
  const long packetOpen = first("host> OpenChannel 8a/01");
  const long streamClose = first("host> CloseChannel 80/02");
  ASSERT_GE(streamOpen, 0);
  ASSERT_GE(packetOpen, 0);
  ASSERT_GE(streamClose, 0);
  EXPECT_LT(streamOpen, packetOpen);
  EXPECT_LT(packetOpen, streamClose) << "the two channels were never open at once";
}

TEST_F(FlowTest, ReceivesAStreamUpToACountAndTimesOutWhenItStopsShort) {
  Start({"--socket-mode", "3=produce", "--produce-bytes", "10000"});
  const ToolResult enough = Tavmux({"recv", "-p", "LPT1", "-s", "3", "-n", "10000", "-t", "10000"});
  ASSERT_EQ(enough.code, 0) << enough.err;
  EXPECT_TRUE(enough.out == Pattern(10000));
  EXPECT_NE(enough.err.find("received 10000 bytes"), std::string::npos) << enough.err;
  EXPECT_EQ(enough.err.find("piece"), std::string::npos) << "a stream has no packets to count";

  const ToolResult shortOf = Tavmux({"recv", "-p", "LPT1", "-s", "3", "-n", "20000", "-t", "300"});
  EXPECT_EQ(shortOf.code, 75) << shortOf.err;
  EXPECT_TRUE(shortOf.out == Pattern(10000)) << "what came before the time-out is kept";
  EXPECT_NE(shortOf.err.find("timed out after 300 ms"), std::string::npos) << shortOf.err;
}

TEST_F(FlowTest, RefusedChannelIsUnavailable) {
  Start({"--refuse", "open"});
  WriteWholeFile(Dir() + "/job", "hello");
  const ToolResult result = Tavmux({"send", "--port", "LPT1", Dir() + "/job"});
  EXPECT_EQ(result.code, 69) << result.err;
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_NE(lines[0].find("cannot open a channel to LPT1 socket 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
}

TEST_F(FlowTest, SimulatorKilledMidSendIsAnIoErrorAndTheNextRunWorks) {
  Start({"--socket-mode", "2=sink"});
  const std::string input = Dir() + "/big.bin";
  WriteWholeFile(input, Pattern(64u << 20));
  Started sender = StartTool({TavmuxPath(), "send", "--port", "LPT1", input}, Dir());
  // Once bytes are arriving, the peripheral goes away.
  for (int k = 0; k < 1000; ++k) {
    const std::vector<std::string> saved = Saved();
    if (!saved.empty() && fs::file_size(saved[0]) > (1u << 20)) break;
    SleepMs(5);
  }
  Kill(sim.child, SIGKILL);
  WaitExit(sim.child, 5000);
  sim.child.pid = -1;
  const ToolResult failed = FinishTool(sender);
  EXPECT_EQ(failed.code, 74) << failed.err;
  const std::vector<std::string> lines = Lines(failed.err);
  ASSERT_EQ(lines.size(), 1u) << failed.err;
  EXPECT_EQ(lines[0].rfind("tavmux: writing to LPT1 socket 2 failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});

  unlink(SocketPath().c_str());
  Start({"--socket-mode", "2=sink"});
  WriteWholeFile(Dir() + "/small", "after the failure");
  const ToolResult next = Tavmux({"send", "--port", "LPT1", Dir() + "/small"});
  EXPECT_EQ(next.code, 0) << next.err;
}

TEST_F(FlowTest, InterruptEndsTheTransferAndLeavesNothing) {
  const std::string trace = Dir() + "/trace.log";
  Start({"--socket-mode", "2=sink", "--trace", "--trace-file", trace});
  // Standard input that never ends: the send waits for more until it is interrupted.
  const ToolResult result = InterruptMidInput({TavmuxPath(), "send", "--port", "LPT1", "-"}, Dir(), SaveDir(), SIGINT);
  EXPECT_EQ(result.code, 130) << result.err;
  EXPECT_NE(result.err.find("interrupted; the channel is closed"), std::string::npos) << result.err;
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  StopSimulator(sim);
  const std::vector<std::string> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(ReadWholeFile(saved[0]), "start\n");
  ExpectClosedThenEnded(trace, "80/02");
}

// The progress bar appears only on a terminal, and NO_COLOR or --quiet keep it away; the
// summary line is always there.
TEST_F(FlowTest, ProgressBarOnlyOnATerminal) {
  Start({"--socket-mode", "2=sink"});
  const std::string input = Dir() + "/job.bin";
  WriteWholeFile(input, Pattern(2u << 20));
  const std::string command = "\"" + TavmuxPath() + "\" send --port LPT1 \"" + input + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool bar;
  };
  const std::vector<Case> cases = {
      {"terminal", {"script", "-qec", command, "/dev/null"}, true},
      {"terminal, NO_COLOR", {"script", "-qec", "NO_COLOR=1 " + command, "/dev/null"}, false},
      {"terminal, --quiet", {"script", "-qec", command + " --quiet", "/dev/null"}, false},
      {"no terminal", {"/bin/sh", "-c", command}, false},
  };
  for (const Case& c : cases) {
    const ToolResult result = RunTool(c.argv, Dir());
    ASSERT_EQ(result.code, 0) << c.name << ": " << result.out << result.err;
    const std::string all = result.out + result.err;  // script merges them
    EXPECT_NE(all.find("sent 2097152 bytes"), std::string::npos) << c.name;
    EXPECT_EQ(all.find("] 100%") != std::string::npos, c.bar) << c.name << ":\n" << all;
    EXPECT_EQ(all.find("\r\033[K") != std::string::npos, c.bar) << c.name;
  }
}

TEST_F(FlowTest, JsonOutputParses) {
  Start();
  const ToolResult list = Tavmux({"list", "--scan", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  const nlohmann::json peripherals = nlohmann::json::parse(list.out);
  ASSERT_EQ(peripherals.size(), 1u) << list.out;
  EXPECT_EQ(peripherals[0]["port"], "LPT1");
  EXPECT_EQ(peripherals[0]["model"], "Trelmark Sim 1");
  EXPECT_EQ(peripherals[0]["mlc"], true);

  const ToolResult id = Tavmux({"id", "LPT1", "--json"});
  ASSERT_EQ(id.code, 0) << id.err;
  const nlohmann::json answer = nlohmann::json::parse(id.out);
  EXPECT_EQ(answer["raw"], "MFG:TAVMUX;CMD:PCL,MLC;MDL:Trelmark Sim 1;CLS:PRINTER;");
  EXPECT_EQ(answer["model"], "Trelmark Sim 1");
  EXPECT_EQ(answer["manufacturer"], "TAVMUX");
  EXPECT_EQ(answer["mlc"], true);
  ASSERT_EQ(answer["fields"].size(), 4u);
  EXPECT_EQ(answer["fields"][1]["key"], "CMD");
  EXPECT_EQ(answer["fields"][1]["value"], "PCL,MLC");

  const ToolResult status = Tavmux({"status", "--port", "LPT1", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  // No process holds a link now: the module's view of LPT1 is a port that is mapped and idle.
  const nlohmann::json known = nlohmann::json::parse(status.out);
  ASSERT_EQ(known["ports"].size(), 1u) << status.out;
  EXPECT_EQ(known["ports"][0]["port"], "LPT1");
  EXPECT_EQ(known["ports"][0]["back_end"], "sim:" + sim.socketPath);
  EXPECT_EQ(known["ports"][0]["link_up"], false);
  EXPECT_TRUE(known["ports"][0]["channels"].empty());

  const ToolResult table = Tavmux({"list"});
  ASSERT_EQ(table.code, 0);
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 2u) << table.out;
  char port[8] = {}, yes[8] = {}, connection[8] = {};
  ASSERT_EQ(std::sscanf(rows[1].c_str(), "%7s Trelmark Sim 1 %7s %7s", port, yes, connection), 3) << rows[1];
  EXPECT_STREQ(port, "LPT1");
  EXPECT_STREQ(yes, "yes");
  EXPECT_STREQ(connection, "0x20");
}

TEST_F(FlowTest, ListSaysSoWhenEnumerationIsOff) {
  Start();
  sandbox.WriteRegistry("REGEDIT4\n");
  const ToolResult list = Tavmux({"list", "--scan"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_NE(list.err.find("no MLC peripheral found (is enumeration switched on"), std::string::npos)
      << list.err;
}

TEST_F(FlowTest, DemoRunsTheSampleJobAndCleansUp) {
  unsetenv("TAVMUX_PORTS");
  const std::string keep = Dir() + "/kept";
  Started demo = StartTool({TavmuxPath(), "demo", "--keep", keep}, Dir());
  const pid_t pid = demo.pid;
  const ToolResult result = FinishTool(demo);
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("demo done: the "), std::string::npos) << result.out;
  const std::string sample = ReadWholeFile(keep + "/sample-job.bin");
  EXPECT_GT(sample.size(), 10000u);
  EXPECT_TRUE(sample == ReadWholeFile(keep + "/received-job.bin"));
  // Its private directory is gone...
  const std::string marker = "simulated peripheral on ";
  const auto from = result.out.find(marker);
  const auto to = result.out.find("/lpt1.sock", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << result.out;
  const std::string privateDir = result.out.substr(from + marker.size(), to - from - marker.size());
  EXPECT_EQ(privateDir.rfind("/", 0), 0u) << privateDir;
  EXPECT_FALSE(fs::exists(privateDir)) << privateDir;
  // ...and so is every object of its namespace, wherever the module keeps them.
  const std::string name = "demo-" + std::to_string(pid);
  const std::string objects = platform::ObjectDirectory();
  ASSERT_TRUE(fs::is_directory(objects)) << objects;
  for (const auto& item : fs::directory_iterator(objects)) {
    EXPECT_NE(item.path().filename().string().rfind(name + ".", 0), 0u) << item.path();
  }
}

}  // namespace
}  // namespace tavmux::test
