// tavmux trace against tavmux-sim: the module's own view of the wire, decoded, read as the
// simulator's trace of the same exchange; and its pcapng file read back by tshark with the
// dissector the package ships.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "holder.h"
#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

class TraceTest : public SimulatorTest {
 protected:
  std::string SimTrace() const { return Dir() + "/sim.trace"; }
  std::string Capture() const { return Dir() + "/link.pcapng"; }

  // A known exchange traced from its start: a stream to the echo socket 2 (3000 bytes out
  // and back) and one 100-byte packet to the sink socket 1, then both closed. Gives what
  // tavmux trace printed; the simulator has stopped and written its trace.
  std::string TraceExchange() {
    sim = StartSimulator(Dir() + "/lpt1.sock", {"--trace", "--trace-file", SimTrace()});
    Started trace = StartTool({TavmuxPath(), "trace", "LPT1", "--no-time", "--pcapng", Capture()}, Dir());
    for (int k = 0; k < 400 && ReadWholeFile(trace.errPath).find("tracing LPT1") == std::string::npos; ++k) {
      SleepMs(10);
    }
    {
      Holder host(Dir(), "host");
      host.Expect("open echo stream 2", "opened echo");
      host.Expect("write echo 3000", "wrote echo 3000");
      host.Expect("read echo 3000", "read echo 3000");
      host.Expect("open sink packet 1", "opened sink");
      host.Expect("write sink 100", "wrote sink 100");
      host.Quit();
    }
    // The last packets reach the trace within its next read.
    SleepMs(300);
    kill(trace.pid, SIGINT);
    const ToolResult traced = FinishTool(trace, 10000);
    EXPECT_EQ(traced.code, 0) << traced.err;
    StopSimulator(sim);
    return traced.out;
  }
};

// The lines of `text` that begin with `prefix`, without it.
std::vector<std::string> After(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// The simulator's trace also shows the port's own events (mode changes, the device ID, its
// link resets), which are no MLC packets and which the module's trace does not carry.
std::vector<std::string> PacketsOnly(const std::vector<std::string>& lines) {
  std::vector<std::string> packets;
  for (const std::string& line : lines) {
    bool portEvent = false;
    for (const char* event : {"mode ", "mode-ack", "zero byte", "device-id", "link reset"}) {
      portEvent = portEvent || line.rfind(event, 0) == 0;
    }
    if (!portEvent) packets.push_back(line);
  }
  return packets;
}

// Each direction, packet by packet, reads as the simulator saw it. (Between the directions
// the order may differ: each side sees its own writes before the other's bytes arrive.)
TEST_F(TraceTest, ReadsAsTheSimulatorsTraceOfTheSameExchange) {
  const std::string traced = TraceExchange();
  const std::string simulated = ReadWholeFile(SimTrace());
  const std::vector<std::string> hostSent = After(traced, "host> ");
  const std::vector<std::string> peerSent = After(traced, "dev>  ");
  EXPECT_EQ(hostSent, PacketsOnly(After(simulated, "host> "))) << traced << "\n---\n" << simulated;
  EXPECT_EQ(peerSent, PacketsOnly(After(simulated, "sim>  "))) << traced << "\n---\n" << simulated;
  // The exchange as the test made it, in the module's order.
  ASSERT_GE(hostSent.size(), 6u) << traced;
  EXPECT_EQ(hostSent.front(), "Init rev=3");
  EXPECT_EQ(hostSent[1], "ConfigSocket socket=2 h2p=2054 p2h=1030 status=0");
  EXPECT_EQ(hostSent[2], "OpenChannel 80/02 credit=63");
  EXPECT_EQ(hostSent[3], "data 80/02 len=2054 credit=0");
  EXPECT_EQ(hostSent[4], "data 80/02 len=958 credit=0");
  EXPECT_EQ(hostSent.back(), "Exit");
  const std::vector<std::string> lines = Lines(traced);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "-- link up: Init goes out");
  EXPECT_EQ(lines.back(), "-- link ended (last channel closed)");
  EXPECT_EQ(lines.size(), hostSent.size() + peerSent.size() + 2) << traced;
}

// tshark with the shipped dissector names every field, and its summary of each frame is
// the line tavmux trace printed for it.
TEST_F(TraceTest, PcapngReadsBackInTsharkWithTheDissector) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (Debian package tshark): the capture cannot be read back";
  }
  const std::string traced = TraceExchange();
  const std::string dissector = std::string(TAVMUX_SOURCE_DIR) + "/share/tavmux/mlc.lua";
  auto Tshark = [&](std::vector<std::string> fields) {
    std::vector<std::string> argv = {"tshark", "-X", "lua_script:" + dissector, "-r", Capture(), "-T", "fields",
                                     "-E", "separator=|", "-E", "occurrence=f"};
    for (const std::string& field : fields) argv.insert(argv.end(), {"-e", field});
    const ToolResult result = RunTool(argv, Dir(), "/dev/null", {"HOME=" + Dir()});
    EXPECT_EQ(result.code, 0) << result.err;
    return Lines(result.out);
  };
  EXPECT_EQ(Tshark({"_ws.col.Info"}), Lines(traced));
  EXPECT_EQ(Tshark({"_ws.col.Protocol"}), std::vector<std::string>(Lines(traced).size(), "MLC"));

  const std::vector<std::string> rows =
      Tshark({"mlc.direction", "mlc.host_socket", "mlc.peer_socket", "mlc.length", "mlc.credit", "mlc.control",
              "mlc.code", "mlc.channel.host_socket", "mlc.channel.peer_socket", "mlc.credit_amount", "mlc.revision",
              "mlc.result", "mlc.size.h2p", "mlc.size.p2h", "mlc.status_level", "mlc.event"});
  ASSERT_GE(rows.size(), 8u);
  // direction|host|peer|length|credit|control|code|channel host|channel peer|amount|rev|result|h2p|p2h|status|event
  EXPECT_EQ(rows[0], "2|||||||||||||||3");  // link up
  EXPECT_EQ(rows[1], "0|0x00|0x00|8|0|0x00|0x00||||3|||||");
  EXPECT_EQ(rows[2], "1|0x00|0x00|9|0|0x00|0x80||||3|0x00||||");
  EXPECT_EQ(rows[3], "0|0x00|0x00|13|0|0x00|0x07||0x02||||2054|1030|0|");
  EXPECT_EQ(rows[5], "0|0x00|0x00|11|0|0x00|0x01|0x80|0x02|63||||||");
  EXPECT_EQ(rows[7], "0|0x80|0x02|2054|0|0x00||||||||||");
  EXPECT_EQ(rows.back(), "2|||||||||||||||5");  // link ended

  // The data of the channels is the bytes the host sent: the pattern, 3000 bytes of it to
  // socket 2 and 100 to socket 1.
  std::string toEcho, toSink;
  for (const std::string& row : Tshark({"mlc.direction", "mlc.peer_socket", "mlc.data"})) {
    std::vector<std::string> parts(1);
    for (char c : row) {
      if (c == '|') parts.emplace_back();
      else parts.back().push_back(c);
    }
    if (parts.size() != 3 || parts[0] != "0" || parts[2].empty()) continue;
    std::string bytes;
    for (std::size_t i = 0; i + 1 < parts[2].size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(parts[2].substr(i, 2), nullptr, 16)));
    }
    (parts[1] == "0x02" ? toEcho : toSink) += bytes;
  }
  EXPECT_TRUE(toEcho == Pattern(3000)) << toEcho.size();
  EXPECT_TRUE(toSink == Pattern(100)) << toSink.size();
}

}  // namespace
}  // namespace tavmux::test
