// tavmux against tavmux-sim: whole transfers, two hosts at once, failures on the way.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sysexits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

// Runs the tavmux program as real child processes against a simulated peripheral and judges it by
// exit codes, printed text, saved jobs and the simulator's trace. The fixture gives a test its own
// sandbox, registry and save directory; a test then starts the simulator, runs commands to their
// end or side by side, and compares what arrived with what was sent. Saved jobs are compared only
// after the simulator has stopped, because a save file is complete only then. Later tests break
// the set-up on purpose, through the registry, TAVMUX_PORTS or the socket, and expect the reason
// in the output. The processes share state through the sandbox and the environment, so the order
// of writing, starting and stopping matters.
constexpr const char* kMlcKey =
    "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC";

class FlowTest : public ::testing::Test {
 protected:
  // Holds the directory, registry and database that the child processes work on. A command is a
  // new process, so a registry rewritten between two commands takes effect at the next one.
  Sandbox sandbox;
  // Some tests stop or kill the simulator themselves, and TearDown stops it once more, so this
  // must stay in a state that StopSimulator can take a second time.
  Simulator sim;

  void SetUp() override {
    sandbox.WriteRegistry(EnumeratingRegistry());
    // The directory has to exist before the first call of Saved(), whose directory iterator throws
    // on a missing path.
    ASSERT_EQ(mkdir(SaveDir().c_str(), 0700), 0);
  }
  void TearDown() override {
    StopSimulator(sim);
    // The variable belongs to the test process itself, so without this the next test and its
    // children would inherit the port map.
    unsetenv("TAVMUX_PORTS");
    // Every process is gone: nothing of the namespace may stay behind.
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  std::string Dir() const { return sandbox.Directory(); }
  std::string SaveDir() const { return Dir() + "/saved"; }
  std::string SocketPath() const { return Dir() + "/lpt1.sock"; }
  // Takes the list by value because it appends the save option to it. A test that calls this twice
  // has both simulators save into the same directory.
  void Start(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--save", SaveDir()});
    sim = StartSimulator(SocketPath(), arguments);
  }
  std::vector<std::string> Saved() const {
    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(SaveDir())) files.push_back(item.path().string());
    // Directory iteration comes in no defined order, so the paths are sorted to make results
    // repeatable. The order is that of file names and says nothing about which job came first.
    std::sort(files.begin(), files.end());
    return files;
  }
  // Runs one command to its end before returning; tests that need two commands at once use
  // StartTool and FinishTool instead. With the default input, a command that reads standard input
  // meets its end at once rather than waiting.
  ToolResult Tavmux(std::vector<std::string> args, const std::string& stdinPath = "/dev/null",
                    const std::vector<std::string>& environment = {}) {
    args.insert(args.begin(), TavmuxPath());
    return RunTool(args, Dir(), stdinPath, environment);
  }
};

TEST_F(FlowTest, SendsSixtyFourMiBFromAPipeIntact) {
  Start({"--socket-mode", "2=sink"});
  // Fills the job from a linear congruential generator with a fixed seed, so each run sends the
  // same bytes. The top byte is taken because the low bits of such a generator repeat quickly: the
  // lowest byte has a period of only 256. The first step gives 3554416254, whose top byte is 211,
  // or 0xd3. Lost, doubled or shifted blocks therefore show up in the comparison.
  std::string data(64u << 20, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::string input = Dir() + "/input.bin";
  WriteWholeFile(input, data);
  // A pipe has no size to ask for, so the tool must read until the end of input. The shell binds
  // the two paths after the command string to $0 and $1, which keeps them quoted, and a pipeline's
  // exit code is that of its last command, here tavmux.
  const ToolResult result = RunTool(
      {"/bin/sh", "-c", "cat \"$0\" | \"$1\" send --port LPT1", input, TavmuxPath()}, Dir());
  ASSERT_EQ(result.code, 0) << result.err;
  // Standard output stays empty on a send; the summary goes to standard error.
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  double seconds = 0, rate = 0;
  int used = 0;
  // The %n stores how many characters were read but does not count in the result, hence 2 and not
  // 3. If the text after the rate differed, sscanf would still return 2 and leave `used` at 0.
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "sent 67108864 bytes (64.0 MiB) to LPT1 socket 2 in %lf s, %lf MiB/s%n",
                        &seconds, &rate, &used),
            2)
      << lines[0];
  // Proves that the closing unit matched and that nothing follows it on the line.
  EXPECT_EQ(static_cast<std::size_t>(used), lines[0].size()) << lines[0];
  EXPECT_GT(rate, 0.0);
  // Both figures are rounded in print, so the check leaves 5 percent and a hundredth. For 2 s it
  // expects 32 MiB/s, give or take 1.61.
  EXPECT_NEAR(rate, 64.0 / seconds, 64.0 / seconds * 0.05 + 0.01) << "the rate is the bytes over the time";
  StopSimulator(sim);  // the save file is complete once the simulator is gone
  const std::vector<std::string> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a failure.
  EXPECT_TRUE(ReadWholeFile(saved[0]) == data) << "the job arrived changed";
}

// A packet channel runs request and answer: the peripheral may send one packet for the
// credit the open gave it. The receiver opens its channel while the sender's is open, and
// the simulator's trace shows that they overlapped.
TEST_F(FlowTest, TwoHostsAtOnceSendOnTwoAndReceivePacketsOnOne) {
  const std::string trace = Dir() + "/trace.log";
  Start({"--socket-mode", "1=produce,2=sink", "--produce-bytes", "1000", "--trace", "--trace-file", trace});
  // The job is large so that the sender is still busy when the receiver opens its channel; a short
  // one could be over before the overlap begins.
  const std::string job = Pattern(32u << 20);
  const std::string input = Dir() + "/job.bin";
  WriteWholeFile(input, job);
  const std::string output = Dir() + "/packets.bin";
  Started sender = StartTool({TavmuxPath(), "send", "--port", "LPT1", "--socket", "2", input}, Dir());
  // Waits up to 10 s (2000 times 5 ms) for the save file, the sign that the sender's job has
  // reached the simulator. Running out of time is no failure here; the trace checks below decide.
  for (int k = 0; k < 2000 && Saved().empty(); ++k) SleepMs(5);
  // With --packet the count is of packets: one packet of 1000 bytes ends the run, reported as 1
  // piece.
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
  // Gives the index of the first trace line that holds the text, or -1 if there is none. The trace
  // is written as things happen, so a smaller index means an earlier event.
  auto first = [&lines](const std::string& text) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].find(text) != std::string::npos) return static_cast<long>(k);
    }
    return -1L;
  };
  const long streamOpen = first("host> OpenChannel 80/02");
  const long packetOpen = first("host> OpenChannel 8a/01");
  const long streamClose = first("host> CloseChannel 80/02");
  // These come before the comparisons because a missing line counts as -1: without them, a trace
  // lacking the stream's open would pass the first EXPECT_LT.
  ASSERT_GE(streamOpen, 0);
  ASSERT_GE(packetOpen, 0);
  ASSERT_GE(streamClose, 0);
  // Overlap needs only these two relations: the packet channel opened after the stream channel did
  // and before the stream channel closed.
  EXPECT_LT(streamOpen, packetOpen);
  EXPECT_LT(packetOpen, streamClose) << "the two channels were never open at once";
}

// Two senders share one link: each waits for credit that the other's poll may take off the
// port (and hand on as a notice), against a peripheral that sleeps between packets and
// against one that never does. Both jobs arrive whole and apart.
class SharedLinkFlowTest : public FlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedLinkFlowTest, TwoSendsAtOnceOnOneLinkEachArriveIntact) {
  std::vector<std::string> options = {"--socket-mode", "2=sink,3=sink"};
  if (GetParam()) options.push_back("--spin");
  Start(options);
  const std::string first = Pattern(16u << 20);
  // The second job is the first one reversed, so both have the same length and the same bytes in
  // another order. A check of sizes alone could not tell them apart; the full comparison can.
  const std::string second(first.rbegin(), first.rend());
  WriteWholeFile(Dir() + "/first.bin", first);
  WriteWholeFile(Dir() + "/second.bin", second);
  // Both processes are started before either is waited for, otherwise the two sends would run one
  // after the other.
  Started senders[2] = {
      StartTool({TavmuxPath(), "send", "--quiet", "--port", "LPT1", "--socket", "2", Dir() + "/first.bin"}, Dir()),
      StartTool({TavmuxPath(), "send", "--quiet", "--port", "LPT1", "--socket", "3", Dir() + "/second.bin"}, Dir())};
  for (Started& sender : senders) {
    const ToolResult sent = FinishTool(sender, 60000);
    EXPECT_EQ(sent.code, 0) << sent.err;
  }
  StopSimulator(sim);
  std::vector<std::string> arrived;
  for (const std::string& file : Saved()) arrived.push_back(ReadWholeFile(file));
  ASSERT_EQ(arrived.size(), 2u);
  // File names do not tell here which job is which, so either pairing is accepted. A single byte
  // that strayed into the other job makes both pairings false.
  const bool inOrder = arrived[0] == first && arrived[1] == second;
  const bool swapped = arrived[0] == second && arrived[1] == first;
  EXPECT_TRUE(inOrder || swapped) << "a job arrived changed or mixed with the other";
}

// Bool() yields false and true, so the test runs once without --spin and once with it.
INSTANTIATE_TEST_SUITE_P(Peripheral, SharedLinkFlowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& spinning) {
                           // Names the two runs in the test output; without a name function
                           // GoogleTest would number them 0 and 1.
                           return spinning.param ? std::string("Spinning") : std::string("Sleeping");
                         });

TEST_F(FlowTest, ReceivesAStreamUpToACountAndTimesOutWhenItStopsShort) {
  Start({"--socket-mode", "3=produce", "--produce-bytes", "10000"});
  // On a stream the count is in bytes. It equals what the peripheral produces, so the run ends by
  // its count and the 10 s limit is not reached.
  const ToolResult enough = Tavmux({"recv", "-p", "LPT1", "-s", "3", "-n", "10000", "-t", "10000"});
  ASSERT_EQ(enough.code, 0) << enough.err;
  EXPECT_TRUE(enough.out == Pattern(10000));
  EXPECT_NE(enough.err.find("received 10000 bytes"), std::string::npos) << enough.err;
  EXPECT_EQ(enough.err.find("piece"), std::string::npos) << "a stream has no packets to count";

  // A new run opens the channel anew and gets the 10000 bytes from the start again. It asks for
  // 20000, so after 300 ms of silence it ends with 75, the sysexits code for a temporary failure.
  const ToolResult shortOf = Tavmux({"recv", "-p", "LPT1", "-s", "3", "-n", "20000", "-t", "300"});
  EXPECT_EQ(shortOf.code, 75) << shortOf.err;
  EXPECT_TRUE(shortOf.out == Pattern(10000)) << "what came before the time-out is kept";
  EXPECT_NE(shortOf.err.find("timed out after 300 ms"), std::string::npos) << shortOf.err;
}

TEST_F(FlowTest, RefusedChannelIsUnavailable) {
  Start({"--refuse", "open"});
  WriteWholeFile(Dir() + "/job", "hello");
  const ToolResult result = Tavmux({"send", "--port", "LPT1", Dir() + "/job"});
  // 69 is EX_UNAVAILABLE: the port was reached, but the peripheral refused the channel.
  EXPECT_EQ(result.code, 69) << result.err;
  const std::vector<std::string> lines = Lines(result.err);
  // One line only: the failure is told once, and no summary of a transfer follows it.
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
    // More than 1 MiB of the 64 has arrived, so the transfer is under way and has much left to do.
    // The loop gives up after about 5 s and the kill follows all the same.
    if (!saved.empty() && fs::file_size(saved[0]) > (1u << 20)) break;
    SleepMs(5);
  }
  // SIGKILL cannot be caught, so the simulator gets no chance to close its sessions and the tool
  // has to notice the broken link by itself.
  Kill(sim.child, SIGKILL);
  WaitExit(sim.child, 5000);
  // WaitExit has already reaped the child. The old process number may be given to another process,
  // so it must not stay here for a later stop to use.
  sim.child.pid = -1;
  const ToolResult failed = FinishTool(sender);
  // 74 is EX_IOERR, as against 69 for a peripheral that could not be reached at all.
  EXPECT_EQ(failed.code, 74) << failed.err;
  const std::vector<std::string> lines = Lines(failed.err);
  ASSERT_EQ(lines.size(), 1u) << failed.err;
  EXPECT_EQ(lines[0].rfind("tavmux: writing to LPT1 socket 2 failed: ", 0), 0u) << lines[0];
  // Checked before the second simulator starts, while both processes of the failed run are gone,
  // so whatever is found would be left over from that run.
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});

  // A killed server leaves its socket file behind, and binding to a path that exists fails, so the
  // file goes before the second start.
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
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by that signal.
  EXPECT_EQ(result.code, 130) << result.err;
  EXPECT_NE(result.err.find("interrupted; the channel is closed"), std::string::npos) << result.err;
  // The simulator is still running at this point, so it is the interrupted tool that must have
  // cleaned up.
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  StopSimulator(sim);
  const std::vector<std::string> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  // The input that was read before the interrupt still arrives whole, and nothing is added to it.
  EXPECT_EQ(ReadWholeFile(saved[0]), "start\n");
  ExpectClosedThenEnded(trace, "80/02");
}

// The progress bar appears only on a terminal, and NO_COLOR or --quiet keep it away; the
// summary line is there unless --quiet.
TEST_F(FlowTest, ProgressBarOnlyOnATerminal) {
  Start({"--socket-mode", "2=sink"});
  const std::string input = Dir() + "/job.bin";
  WriteWholeFile(input, Pattern(2u << 20));
  // The paths are quoted because both script and /bin/sh pass this string through a shell.
  const std::string command = "\"" + TavmuxPath() + "\" send --port LPT1 \"" + input + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool bar;
    bool summary;
  };
  // The script utility runs the command on a pseudo-terminal and, with -e, returns the command's
  // own exit code; its transcript goes to /dev/null. The last case runs without it, so the tool's
  // output is no terminal.
  const std::vector<Case> cases = {
      {"terminal", {"script", "-qec", command, "/dev/null"}, true, true},
      {"terminal, NO_COLOR", {"script", "-qec", "NO_COLOR=1 " + command, "/dev/null"}, false, true},
      {"terminal, --quiet", {"script", "-qec", command + " --quiet", "/dev/null"}, false, false},
      {"no terminal", {"/bin/sh", "-c", command}, false, true},
  };
  for (const Case& c : cases) {
    const ToolResult result = RunTool(c.argv, Dir());
    ASSERT_EQ(result.code, 0) << c.name << ": " << result.out << result.err;
    const std::string all = result.out + result.err;  // script merges them
    // Comparing the search result with the flag checks both ways: the text must be there when
    // expected and missing when not. The size is 2 MiB, or 2097152 bytes.
    EXPECT_EQ(all.find("sent 2097152 bytes") != std::string::npos, c.summary) << c.name << ":\n" << all;
    EXPECT_EQ(all.find("] 100%") != std::string::npos, c.bar) << c.name << ":\n" << all;
    // The sequence that returns to the line start and erases the line belongs to the bar's
    // redrawing, so it must come and go with the bar.
    EXPECT_EQ(all.find("\r\033[K") != std::string::npos, c.bar) << c.name;
  }
}

TEST_F(FlowTest, JsonOutputParses) {
  Start();
  // The scan also records the peripheral in the database, which the plain list at the end of this
  // test relies on.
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
  // The ID splits at its semicolons into MFG, CMD, MDL and CLS, kept in that order, so index 1 is
  // CMD. The comma inside its value does not split it.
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
  // One heading line and one row for the peripheral.
  ASSERT_EQ(rows.size(), 2u) << table.out;
  char port[8] = {}, yes[8] = {}, connection[8] = {};
  // The model's own blanks are matched as literal text, so the three conversions fall on the
  // columns around it. A width of 7 leaves room for the closing null in each 8-byte buffer.
  ASSERT_EQ(std::sscanf(rows[1].c_str(), "%7s Trelmark Sim 1 %7s %7s", port, yes, connection), 3) << rows[1];
  EXPECT_STREQ(port, "LPT1");
  EXPECT_STREQ(yes, "yes");
  EXPECT_STREQ(connection, "0x20");
}

TEST_F(FlowTest, ListSaysSoWhenEnumerationIsOff) {
  Start();
  // Replaces the enumerating registry from SetUp; the list below is a new process and reads this
  // one. The simulator could answer, so only the registry keeps the list empty.
  sandbox.WriteRegistry("REGEDIT4\n\n[" + std::string(kMlcKey) + "]\n\"Enumerate\"=dword:00000002\n");
  const ToolResult list = Tavmux({"list", "--scan"});
  EXPECT_EQ(list.code, 69);
  EXPECT_EQ(list.out, "");
  EXPECT_NE(list.err.find("no MLC peripheral found: enumeration is off: \"Enumerate\" is 2; only 1 "
                          "switches enumeration on"),
            std::string::npos)
      << list.err;
}

TEST_F(FlowTest, DemoRunsTheSampleJobAndCleansUp) {
  // Without a port map the demo has to bring its own peripheral, which is why this test never
  // calls Start().
  unsetenv("TAVMUX_PORTS");
  const std::string keep = Dir() + "/kept";
  Started demo = StartTool({TavmuxPath(), "demo", "--keep", keep}, Dir());
  // Copied before FinishTool takes over the process, since the demo's namespace is named after
  // this number.
  const pid_t pid = demo.pid;
  const ToolResult result = FinishTool(demo);
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("demo done: the "), std::string::npos) << result.out;
  const std::string sample = ReadWholeFile(keep + "/sample-job.bin");
  // Guards the comparison that follows: two empty files would be equal as well.
  EXPECT_GT(sample.size(), 10000u);
  EXPECT_TRUE(sample == ReadWholeFile(keep + "/received-job.bin"));
  // Its private directory is gone...
  const std::string marker = "simulated peripheral on ";
  // Cuts the directory out of the demo's own message: "simulated peripheral on /tmp/x/lpt1.sock"
  // would give "/tmp/x". If the marker is missing, `from` is npos, the second search then finds
  // nothing either, and the assertion stops the test before the substr.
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
    // The dot ends the number, so the objects of a demo with process number 123 are not taken for
    // those of number 12.
    EXPECT_NE(item.path().filename().string().rfind(name + ".", 0), 0u) << item.path();
  }
}

// TAVMUX_SIM chooses the program the demo runs, unless the demo runs as root and the file
// is one another user could have put there (the sandbox lies under the world-writable /tmp).
TEST_F(FlowTest, DemoAsRootRunsNoSimulatorThatAnotherUserCouldHavePut) {
  unsetenv("TAVMUX_PORTS");
  const std::string script = Dir() + "/not-a-simulator";
  const std::string marker = Dir() + "/it-ran";
  // The script does nothing but create the marker file, so the marker's existence tells whether
  // the demo ran it.
  WriteWholeFile(script, "#!/bin/sh\ntouch " + marker + "\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // As root: a program that another user owns, and so could have written.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(script.c_str(), 65534, 65534), 0);
  }
  const ToolResult result = RunTool({TavmuxPath(), "demo"}, Dir(), "/dev/null", {"TAVMUX_SIM=" + script});
  if (geteuid() == 0) {
    // Success as root means that the demo went on with another simulator after refusing this one,
    // and the warning names the setting it ignored.
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(result.err.find("TAVMUX_SIM=" + script + " ignored in a privileged process: "), std::string::npos)
        << result.err;
  } else {
    // An unprivileged user's own choice is taken as it stands.
    EXPECT_TRUE(fs::exists(marker)) << result.err;
    // The script ends without serving a socket, so a demo that depends on it has to fail.
    EXPECT_NE(result.code, 0);
  }
}

std::string PortsRegistry(const std::string& values) {
  return "REGEDIT4\n\n[" + std::string(kMlcKey) + "]\n\"Enumerate\"=dword:00000001\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]\n" + values;
}

// A socket file that nobody listens on (its server is gone).
void MakeDeadSocket(const std::string& path) {
  // A fault is applied twice in one test, and the second bind would fail on the file left by the
  // first.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // Binding creates the socket file, but without a listen() a connection to it is refused. Closing
  // the descriptor does not remove the file, which is the state wanted.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

// Each way a set-up can be wrong gives its own reason, with a database entry for the port
// and without one, from send and from list; the simulator runs all along on SocketPath().
struct SetUpFault {
  const char* name;
  std::function<void()> apply;  // breaks the set-up (the registry already enumerates)
  bool portFails;   // the port itself fails (else only the enumeration does)
  // A part of the expected message, not all of it; the same text must appear in what send and list
  // print.
  std::string reason;
  int code = 69;  // of send; list says 69 for every port it cannot reach
};

TEST_F(FlowTest, EachSetUpFaultGivesItsOwnReason) {
  const std::string dir = Dir();
  const std::string mlc = std::string("[") + kMlcKey + "]\n";
  // Faults with portFails set break the way to the port, so both commands fail in both rounds. The
  // others spoil only the enumeration setting, and a database entry makes up for that. Faults in
  // the registry's port map unset TAVMUX_PORTS first, so that the map is consulted at all.
  const std::vector<SetUpFault> faults = {
      {"missing socket", [dir]() { setenv("TAVMUX_PORTS", ("LPT1=sim:" + dir + "/gone.sock").c_str(), 1); },
       true, "sim: no socket at " + dir + "/gone.sock (is tavmux-sim running?)"},
      {"absent server", [dir]() {
         MakeDeadSocket(dir + "/dead.sock");
         setenv("TAVMUX_PORTS", ("LPT1=sim:" + dir + "/dead.sock").c_str(), 1);
       }, true, "sim: nothing is listening on " + dir + "/dead.sock"},
      {"permission", [dir]() {
         MakeDeadSocket(dir + "/closed.sock");
         chmod((dir + "/closed.sock").c_str(), 0);
         setenv("TAVMUX_PORTS", ("LPT1=sim:" + dir + "/closed.sock").c_str(), 1);
       }, true, "sim: cannot connect to " + dir + "/closed.sock: Permission denied", 77},
      {"malformed TAVMUX_PORTS", []() { setenv("TAVMUX_PORTS", "LPT1", 1); }, true,
       "TAVMUX_PORTS: malformed entry \"LPT1\" (expected LPTn=scheme:target)"},
      {"relative sim path", []() { setenv("TAVMUX_PORTS", "LPT1=sim:lpt1.sock", 1); }, true,
       "sim: the socket path must be absolute, got \"lpt1.sock\""},
      {"unknown scheme", []() { setenv("TAVMUX_PORTS", "LPT1=serial:/dev/ttyS0", 1); }, true,
       "unknown back-end \"serial\" (known: sim:"},
      {"comment on the port's value line", [this]() {
         unsetenv("TAVMUX_PORTS");
         sandbox.WriteRegistry(PortsRegistry("\"LPT1\"=\"sim:" + SocketPath() + "\" ; the simulator\n"));
       }, true, "LPT1 is not mapped (no TAVMUX_PORTS, and in the registry: " + dir +
                    "/registry.reg line 7 was skipped: text after the value (a comment goes on a line of its own"},
      {"key typo in the port map", [this]() {
         unsetenv("TAVMUX_PORTS");
         sandbox.WriteRegistry(EnumeratingRegistry() + "\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Port]\n\"LPT1\"=\"sim:" +
                                 SocketPath() + "\"\n");
       }, true, "has no key [HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]; line 8 has "
                "[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Port]: a typo?"},
      {"comment on the Enumerate line", [this, mlc]() {
         sandbox.WriteRegistry("REGEDIT4\n\n" + mlc + "\"Enumerate\"=dword:00000001 ; on\n");
       }, false, "line 4 was skipped: text after the value (a comment goes on a line of its own"},
      {"dword:0000000g", [this, mlc]() {
         sandbox.WriteRegistry("REGEDIT4\n\n" + mlc + "\"Enumerate\"=dword:0000000g\n");
       }, false, "line 4 was skipped: 'g' is not a hexadecimal digit"},
      {"no REGEDIT4 header", [this, mlc]() { sandbox.WriteRegistry(mlc + "\"Enumerate\"=dword:00000001\n"); },
       false, "not a registry file, so read as empty (line 1: not a registry file: its first line must be REGEDIT4"},
      {"key typo in the transport key", [this]() {
         sandbox.WriteRegistry("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet "
                                 "Manager\\Applets\\Transprt\\MLC]\n\"Enumerate\"=dword:00000001\n");
       }, false, "has no key [" + std::string(kMlcKey) + "]; line 3 has [HKEY_LOCAL_MACHINE\\Software\\Varnholt"
                 "\\Vorn Pelmora\\Applet Manager\\Applets\\Transprt\\MLC]: a typo?"},
  };
  Start({"--socket-mode", "2=sink"});
  WriteWholeFile(Dir() + "/job", "job");
  for (const SetUpFault& fault : faults) {
    if (fault.name == std::string("permission") && geteuid() == 0) continue;  // root connects all the same
    for (const bool known : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (known ? ", in the database" : ", not in the database"));
      // Puts back a working registry, port map and empty database before each round, because a
      // fault leaves its changes in place for the next one.
      sandbox.WriteRegistry(EnumeratingRegistry());
      setenv("TAVMUX_PORTS", ("LPT1=sim:" + SocketPath()).c_str(), 1);
      std::remove(sandbox.DatabasePath().c_str());
      if (known) {
        // Has to run before the fault is applied, while the set-up still works.
        ASSERT_EQ(Tavmux({"db", "add", "--port", "LPT1", "--model", "Trelmark Sim 1"}).code, 0);
      }
      fault.apply();

      const ToolResult sent = Tavmux({"send", "--port", "LPT1", Dir() + "/job"});
      const ToolResult listed = Tavmux({"list", "--port", "LPT1"});
      // Enumeration alone is broken and the entry exists: send and list must both succeed, and the
      // failure checks below do not apply.
      if (!fault.portFails && known) {
        // The database entry is all a send needs, and the peripheral answers.
        EXPECT_EQ(sent.code, 0) << sent.err;
        EXPECT_EQ(listed.code, 0) << listed.err;
        continue;
      }
      EXPECT_EQ(listed.code, 69) << listed.out << listed.err;
      EXPECT_NE(listed.err.find(fault.reason), std::string::npos) << listed.err;
      // Only the permission fault sets a code of its own, 77 (EX_NOPERM); list reports 69 for that
      // fault too.
      EXPECT_EQ(sent.code, fault.code) << sent.err;
      const std::vector<std::string> lines = Lines(sent.err);
      ASSERT_EQ(lines.size(), 1u) << sent.err;
      EXPECT_NE(lines[0].find(fault.reason), std::string::npos) << lines[0];
      // The user gets the reason in words, not a bare error number.
      EXPECT_EQ(lines[0].find("(-1)"), std::string::npos) << lines[0];
    }
  }
}

// list marks a peripheral the database remembers and that does not answer now.
TEST_F(FlowTest, ListMarksAPeripheralThatDoesNotAnswer) {
  Start();
  // The scan puts the peripheral into the database; later lists can then report it as missing
  // rather than not know it.
  ASSERT_EQ(Tavmux({"list", "--scan"}).code, 0);
  const ToolResult present = Tavmux({"list", "--json"});
  ASSERT_EQ(present.code, 0) << present.err;
  const nlohmann::json before = nlohmann::json::parse(present.out);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0]["present"].get<bool>());
  EXPECT_EQ(before[0]["answering_model"], "Trelmark Sim 1");

  StopSimulator(sim);
  const ToolResult absent = Tavmux({"list", "--json"});
  // The exit code reports the absence, yet the JSON is still printed in full and is parsed below.
  EXPECT_EQ(absent.code, 69);
  const nlohmann::json after = nlohmann::json::parse(absent.out);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0]["present"].get<bool>());
  EXPECT_NE(after[0]["reason"].get<std::string>().find("sim: no socket at " + SocketPath()), std::string::npos)
      << after[0];
  const ToolResult table = Tavmux({"list"});
  EXPECT_EQ(table.code, 69);
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 2u) << table.out;
  EXPECT_NE(rows[0].find("STATE"), std::string::npos) << rows[0];
  // The state is the last column and has no blanks after it, so the row's last six characters are
  // the word itself.
  EXPECT_EQ(rows[1].substr(rows[1].size() - 6), "absent") << rows[1];
  EXPECT_NE(table.err.find("LPT1: Trelmark Sim 1 is in the database but does not answer: sim: no socket"),
            std::string::npos)
      << table.err;
}

// A peripheral's device ID with terminal controls, a line end and bytes that are not UTF-8
// reaches the terminal escaped and JSON valid, through id, status and list.
TEST_F(FlowTest, DeviceStringsAreEscapedForTerminalAndJson) {
  // The name carries colour escapes, a carriage return that would overwrite the line, a line feed
  // that would start a new one, and 0xfe, a byte that occurs nowhere in UTF-8.
  const std::string model = "Trelmark \x1b[31mRed\x1b[0m\rOver\nATTR: x\xfe";
  Start({"--device-id", "MFG:TAVMUX;CMD:MLC;MDL:" + model + ";"});
  const ToolResult list = Tavmux({"list", "--scan"});
  const ToolResult id = Tavmux({"id", "LPT1"});
  const ToolResult status = Tavmux({"status", "--port", "LPT1"});
  for (const ToolResult* result : {&list, &id, &status}) {
    EXPECT_EQ(result->code, 0) << result->err;
    for (char c : result->out + result->err) {
      // Plain char may be signed, in which case 0xfe would be negative and the comparisons below
      // would go wrong.
      const auto byte = static_cast<unsigned char>(c);
      // Line feeds pass because the tool ends its own lines with them; the one inside the name is
      // checked below by its escaped form. Other bytes from 0x80 up are allowed, so output may
      // hold UTF-8.
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f && byte != 0xfe)) << "raw byte " << int(byte);
    }
    EXPECT_NE(result->out.find("Trelmark \\x1b[31mRed\\x1b[0m\\x0dOver\\x0aATTR: x\\xfe"), std::string::npos)
        << result->out;
  }
  for (const char* command : {"id", "status"}) {
    std::vector<std::string> args = {command};
    // The id command takes the port as a plain argument, status takes it after --port.
    if (std::string(command) == "status") args.push_back("--port");
    args.insert(args.end(), {"LPT1", "--json"});
    const ToolResult json = Tavmux(args);
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    const nlohmann::json& deviceId = std::string(command) == "id" ? parsed : parsed["ports"][0]["device_id"];
    // Parsing turns the JSON escapes back into the real control characters. The byte 0xfe cannot
    // be put in valid JSON, so it arrives as U+FFFD, the three bytes ef bf bd.
    EXPECT_EQ(deviceId["model"], "Trelmark \x1b[31mRed\x1b[0m\rOver\nATTR: x\xef\xbf\xbd") << command;
  }
}

// The progress bar fits a 40-column terminal, and under TERM=dumb it redraws with blanks,
// never with the erase-line sequence.
TEST_F(FlowTest, ProgressBarFitsTheTerminalAndKnowsDumbTerminals) {
  Start({"--socket-mode", "2=sink", "--pieces", "64"});
  const std::string input = Dir() + "/job.bin";
  WriteWholeFile(input, Pattern(24u << 20));
  // The width is set inside the command, on the pseudo-terminal that script has made for it.
  const std::string command = "stty cols 40; \"" + TavmuxPath() + "\" send --port LPT1 \"" + input + "\"";
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    const ToolResult result =
        RunTool({"script", "-qec", std::string("export TERM=") + term + "; " + command, "/dev/null"}, Dir());
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    const std::string all = result.out + result.err;
    const bool dumb = std::string(term) == "dumb";
    EXPECT_EQ(all.find("\033[K") != std::string::npos, !dumb);
    EXPECT_EQ(all.find('\033') != std::string::npos, !dumb) << "a dumb terminal gets no escape at all";
    std::size_t drawn = 0;
    std::size_t from = 0;
    while (from < all.size()) {
      // The bar redraws in place after a carriage return, so both line ends separate one drawing
      // from the next. A pair of them gives an empty piece, which the test below passes over.
      std::size_t end = all.find_first_of("\r\n", from);
      if (end == std::string::npos) end = all.size();
      std::string piece = all.substr(from, end - from);
      // The erase sequence is three bytes that take no column on the screen, so it is removed
      // before the width is measured.
      if (piece.rfind("\033[K", 0) == 0) piece.erase(0, 3);
      // The summary also shows a rate but may be wider than the terminal; its leading "sent "
      // tells it from a drawing of the bar.
      if (piece.find(" MiB/s") != std::string::npos && piece.rfind("sent ", 0) != 0) {
        ++drawn;
        // At most 39 characters, which leaves the last of the 40 columns free and keeps the line
        // from wrapping.
        EXPECT_LT(piece.size(), 40u) << "\"" << piece << "\"";
      }
      from = end + 1;
    }
    // Without this the loop would pass on output that shows no bar at all.
    EXPECT_GT(drawn, 0u) << all;
    EXPECT_NE(all.find("sent 25165824 bytes"), std::string::npos) << all;
  }
}

// One byte is one byte; a receive that ends by its idle time-out does not count the wait in
// its rate.
TEST_F(FlowTest, SummaryCountsOneByteAndNotTheIdleWait) {
  Start({"--socket-mode", "3=produce", "--produce-bytes", "1"});
  // No count is given, so the idle time-out is the normal end and the exit code is 0; with a count
  // still unmet the same silence gives 75.
  const ToolResult one = Tavmux({"recv", "-p", "LPT1", "-s", "3", "-t", "3000"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out.size(), 1u);
  double seconds = -1;
  ASSERT_EQ(std::sscanf(one.err.c_str(), "received 1 byte (1 B) from LPT1 socket 3 in %lf s", &seconds), 1) << one.err;
  // The run took at least the 3 s without data; the byte came long before.
  EXPECT_LT(seconds, 3.0) << one.err;
  EXPECT_GE(seconds, 0.0);
  const ToolResult quiet = Tavmux({"recv", "-p", "LPT1", "-s", "3", "-t", "200", "--quiet"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// doctor on a set-up that works, and on each broken one: the exit code and the problem.
TEST_F(FlowTest, DoctorSaysWhatIsWrong) {
  // CUPS as doctor finds it: a cups-config of the test's own, whose backend directory
  // holds no backend, so that the check does not depend on this machine's CUPS.
  const std::string bin = Dir() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((Dir() + "/cups").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((Dir() + "/cups/backend").c_str(), 0700), 0);
  WriteWholeFile(bin + "/cups-config", "#!/bin/sh\necho " + Dir() + "/cups\n");
  ASSERT_EQ(chmod((bin + "/cups-config").c_str(), 0755), 0);
  // The test's directory stands first, so its cups-config is found before one the machine may
  // have. The rest of PATH stays for the programs the script and the tool need.
  const std::string path = "PATH=" + bin + ":" + std::getenv("PATH");
  // Each call is a new process that reads the registry and TAVMUX_PORTS as they stand then, so the
  // cases below only change those and call again.
  auto doctor = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tavmux(args, "/dev/null", {path});
  };

  Start();
  ASSERT_EQ(Tavmux({"list", "--scan"}).code, 0);
  const ToolResult well = doctor();
  EXPECT_EQ(well.code, 0) << well.out << well.err;
  EXPECT_NE(well.out.find("LPT1: reachable, device ID MFG:TAVMUX;CMD:PCL,MLC;MDL:Trelmark Sim 1;"), std::string::npos)
      << well.out;
  EXPECT_NE(well.out.find("CUPS backend: not installed at " + Dir() + "/cups/backend/tavmux"), std::string::npos)
      << well.out;
  EXPECT_NE(well.out.find("all is well"), std::string::npos) << well.out;
  const nlohmann::json report = nlohmann::json::parse(doctor({"--json"}).out);
  EXPECT_EQ(report["exit"], 0);
  EXPECT_TRUE(report["problems"].empty());
  EXPECT_TRUE(report["ports"][0]["reachable"].get<bool>());
  EXPECT_TRUE(report["registry"]["enumeration"].get<bool>());

  const std::string mlc = std::string("[") + kMlcKey + "]\n";
  struct Broken {
    const char* name;
    std::string registry;  // "" keeps the enumerating one
    std::string ports;     // TAVMUX_PORTS; "" unsets it
    int code;
    std::string problem;
  };
  const std::string live = "LPT1=sim:" + SocketPath();
  // The first four cases damage the registry, the other four the port map or its target. The first
  // group and bad map entries count as configuration errors; only the missing socket is reported
  // as unavailable.
  const std::vector<Broken> cases = {
      {"comment on a value line", "REGEDIT4\n\n" + mlc + "\"Enumerate\"=dword:00000001 ; on\n", live, EX_CONFIG,
       "registry.reg line 4 skipped: text after the value"},
      {"dword:0000000g", "REGEDIT4\n\n" + mlc + "\"Enumerate\"=dword:0000000g\n", live, EX_CONFIG,
       "line 4 skipped: 'g' is not a hexadecimal digit"},
      {"no header", mlc + "\"Enumerate\"=dword:00000001\n", live, EX_CONFIG, "is not a registry file"},
      {"key typo", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Port]\n\"LPT1\"=\"sim:" + SocketPath() + "\"\n",
       "", EX_CONFIG, "no port is mapped to a back-end"},
      {"relative sim: path", "", "LPT1=sim:lpt1.sock", EX_CONFIG, "LPT1: the sim: path \"lpt1.sock\" is not absolute"},
      {"unknown scheme", "", "LPT1=serial:/dev/ttyS0", EX_CONFIG, "LPT1: unknown back-end \"serial\""},
      {"malformed TAVMUX_PORTS", "", "LPT1", EX_CONFIG, "TAVMUX_PORTS: malformed entry \"LPT1\""},
      {"absent socket", "", "LPT1=sim:" + Dir() + "/gone.sock", EX_UNAVAILABLE,
       "LPT1: sim: no socket at " + Dir() + "/gone.sock"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    // Registry and port map are both set anew for each case, so no case sees what the one before
    // it left.
    sandbox.WriteRegistry(c.registry.empty() ? EnumeratingRegistry() : c.registry);
    if (c.ports.empty()) {
      unsetenv("TAVMUX_PORTS");
    } else {
      setenv("TAVMUX_PORTS", c.ports.c_str(), 1);
    }
    const ToolResult result = doctor();
    EXPECT_EQ(result.code, c.code) << result.out;
    const auto problems = result.out.find("problems:\n");
    ASSERT_NE(problems, std::string::npos) << result.out;
    // The search starts at the problems heading, so the same words earlier in the report do not
    // satisfy it.
    EXPECT_NE(result.out.find(c.problem, problems), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("LPT1: LPT1:"), std::string::npos) << "the port named twice:\n" << result.out;
    const nlohmann::json json = nlohmann::json::parse(doctor({"--json"}).out);
    EXPECT_EQ(json["exit"], c.code);
    EXPECT_FALSE(json["problems"].empty());
  }

  // A backend installed where CUPS looks, mode 0755: it runs as lp, which cannot reach a
  // simulator of this user.
  const passwd* lp = getpwnam("lp");
  // Skipped where the system has no lp user, or where the test itself runs as lp and so owns the
  // simulator's socket.
  if (lp != nullptr && lp->pw_uid != geteuid()) {
    sandbox.WriteRegistry(EnumeratingRegistry());
    setenv("TAVMUX_PORTS", live.c_str(), 1);
    const std::string backend = Dir() + "/cups/backend/tavmux";
    // The content does not matter: doctor is expected to report on the file's mode and the user it
    // would run as, and this test does not start it.
    WriteWholeFile(backend, "#!/bin/sh\n");
    ASSERT_EQ(chmod(backend.c_str(), 0755), 0);
    const ToolResult result = doctor();
    EXPECT_EQ(result.code, geteuid() == 0 ? EX_UNAVAILABLE : EX_CONFIG) << result.out;
    EXPECT_NE(result.out.find("mode 0755, runs as lp"), std::string::npos) << result.out;
    // The simulator is a child of this test and runs as the same user, so its socket belongs to
    // the test's effective uid.
    EXPECT_NE(result.out.find("the CUPS backend (as lp) cannot reach LPT1: the simulator's socket " + SocketPath() +
                              " belongs to uid " + std::to_string(geteuid())),
              std::string::npos)
        << result.out;
  }
}

}  // namespace
}  // namespace tavmux::test
