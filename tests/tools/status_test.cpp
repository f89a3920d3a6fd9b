// tavmux status against tavmux-sim while other processes hold channels: what it shows is
// what those processes did, byte for byte and packet for packet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "holder.h"
#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

class StatusTest : public SimulatorTest {
 protected:
  void Start(const std::vector<std::string>& arguments) { sim = StartSimulator(Dir() + "/lpt1.sock", arguments); }
  ToolResult Tavmux(std::vector<std::string> args) {
    args.insert(args.begin(), TavmuxPath());
    return RunTool(args, Dir());
  }
  nlohmann::json Lpt1() {
    const ToolResult status = Tavmux({"status", "--port", "LPT1", "--json"});
    EXPECT_EQ(status.code, 0) << status.err;
    const nlohmann::json parsed = nlohmann::json::parse(status.out);
    EXPECT_EQ(parsed["ports"].size(), 1u);
    return parsed["ports"][0];
  }
};

// The channel of `port` opened on peripheral socket `peer`.
nlohmann::json ChannelOn(const nlohmann::json& port, int peer) {
  for (const nlohmann::json& channel : port["channels"]) {
    if (channel["peer_socket"] == peer) return channel;
  }
  ADD_FAILURE() << "no channel on socket " << peer << ": " << port.dump(2);
  return nlohmann::json::object();
}

// Process A: a stream to the echo socket 2 (10000 bytes out and back) and a packet channel
// to the sink socket 1 (three packets of 100 bytes); process B: a stream from the produce
// socket 3 (4096 bytes in). The simulator gives credit back only with data it sends or when
// asked, so the sink's credit is the open's 4 less the three packets.
TEST_F(StatusTest, JsonShowsTwoProcessesHoldingThreeChannels) {
  Start({"--no-credit-commands", "--grant", "4"});
  Holder a(Dir(), "a");
  Holder b(Dir(), "b");
  a.Expect("open echo stream 2", "opened echo");
  a.Expect("open sink packet 1", "opened sink");
  b.Expect("open produce stream 3", "opened produce");
  a.Expect("write echo 10000", "wrote echo 10000");
  a.Expect("read echo 10000", "read echo 10000");
  for (int packet = 1; packet <= 3; ++packet) {
    a.Expect("write sink 100", "wrote sink " + std::to_string(100 * packet));
  }
  b.Expect("read produce 4096", "read produce 4096");

  const nlohmann::json port = Lpt1();
  EXPECT_EQ(port["link_up"], true);
  EXPECT_EQ(port["mode"], 77);
  EXPECT_EQ(port["offline"], nullptr);
  EXPECT_EQ(port["peer_not_answering"], false);
  EXPECT_EQ(port["resets"], 0);
  EXPECT_EQ(port["last_failure"], nullptr);
  ASSERT_EQ(port["channels"].size(), 3u) << port.dump(2);

  const nlohmann::json echo = ChannelOn(port, 2);
  const nlohmann::json sink = ChannelOn(port, 1);
  const nlohmann::json produce = ChannelOn(port, 3);
  struct Expected {
    const nlohmann::json& channel;
    const char* kind;
    pid_t opener;
    uint64_t out;
    uint64_t in;
  };
  for (const Expected& e : std::vector<Expected>{{echo, "stream", a.Pid(), 10000, 10000},
                                                 {sink, "packet", a.Pid(), 300, 0},
                                                 {produce, "stream", b.Pid(), 0, 4096}}) {
    SCOPED_TRACE(e.channel.dump());
    EXPECT_EQ(e.channel["kind"], e.kind);
    EXPECT_EQ(e.channel["open"], true);
    EXPECT_EQ(e.channel["opener"]["pid"], e.opener);
    EXPECT_EQ(e.channel["opener"]["alive"], true);
    EXPECT_EQ(e.channel["bytes_out"], e.out);
    EXPECT_EQ(e.channel["bytes_in"], e.in);
    EXPECT_EQ(e.channel["credit_stuck"], false);
    EXPECT_EQ(e.channel["channel_id"], e.channel["host_socket"]);  // port index 0
    EXPECT_GE(e.channel["generation"], 1);
    // A stream is cut into packets of at most the socket's payload size each way.
    const uint64_t sendMax = e.channel["max_send_payload"];
    const uint64_t recvMax = e.channel["max_recv_payload"];
    if (std::string(e.kind) == "stream") {
      EXPECT_EQ(e.channel["packets_out"], (e.out + sendMax - 1) / sendMax);
      EXPECT_EQ(e.channel["packets_in"], (e.in + recvMax - 1) / recvMax);
    }
  }
  EXPECT_EQ(sink["packets_out"], 3);
  EXPECT_EQ(sink["packets_in"], 0);
  EXPECT_EQ(sink["send_credit"], 1);
  // Nothing was read from the packet channel: every receive buffer is still the peer's.
  EXPECT_EQ(sink["peer_credit"], sink["ring"]["size"]);
  EXPECT_EQ(sink["ring"]["fill"], 0);
  // The streams' rings are read empty. The host grants the peripheral one packet of credit
  // per packet its ring holds; what came in may not have been given back yet.
  for (const nlohmann::json* stream : {&echo, &produce}) {
    EXPECT_EQ((*stream)["ring"]["fill"], 0);
    const uint64_t slots = (*stream)["ring"]["size"].get<uint64_t>() / (*stream)["max_recv_payload"].get<uint64_t>();
    const uint64_t credit = (*stream)["peer_credit"];
    EXPECT_LE(credit, slots) << stream->dump();
    EXPECT_GE(credit + (*stream)["packets_in"].get<uint64_t>(), slots) << stream->dump();
  }

  // The link counts every byte, headers and commands included, of all three channels.
  uint64_t payloadOut = 0, payloadIn = 0, dataOut = 0, dataIn = 0;
  for (const nlohmann::json& channel : port["channels"]) {
    payloadOut += channel["bytes_out"].get<uint64_t>();
    payloadIn += channel["bytes_in"].get<uint64_t>();
    dataOut += channel["packets_out"].get<uint64_t>();
    dataIn += channel["packets_in"].get<uint64_t>();
  }
  // Beside the data: Init, ConfigSocket for each socket, three OpenChannel; their replies.
  EXPECT_GE(port["packets_out"].get<uint64_t>(), dataOut + 1 + 3 + 3);
  EXPECT_GE(port["packets_in"].get<uint64_t>(), dataIn + 1 + 3 + 3);
  EXPECT_GE(port["bytes_out"].get<uint64_t>(), payloadOut + 6 * port["packets_out"].get<uint64_t>());
  EXPECT_GE(port["bytes_in"].get<uint64_t>(), payloadIn + 6 * port["packets_in"].get<uint64_t>());
  EXPECT_LT(port["bytes_out"].get<uint64_t>(), payloadOut + 40 * port["packets_out"].get<uint64_t>());

  // The table says the same for people.
  const ToolResult table = Tavmux({"status", "--port", "LPT1"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find(std::to_string(a.Pid()) + " (running)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(std::to_string(b.Pid()) + " (running)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("packet 8"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("STUCK"), std::string::npos) << table.out;

  a.Quit();
  b.Quit();
  // Both gone: the last close ended the link.
  const nlohmann::json after = Lpt1();
  EXPECT_EQ(after["link_up"], false);
  EXPECT_TRUE(after["channels"].empty());
}

// A sink that gives the credit of its open and never more: the writer waits with none, and
// status says so in words and in JSON.
TEST_F(StatusTest, ASinkThatStopsGrantingShowsCreditStuck) {
  Start({"--socket-mode", "2=sink", "--open-credit", "2", "--no-credit-commands", "--refuse", "creditrequest"});
  Holder a(Dir(), "a");
  a.Expect("open job stream 2", "opened job");
  a.Send("write job 100000");
  nlohmann::json job;
  for (int k = 0; k < 100; ++k) {
    job = ChannelOn(Lpt1(), 2);
    if (job["credit_stuck"] == true) break;
    SleepMs(50);
  }
  EXPECT_EQ(job["credit_stuck"], true) << job.dump(2);
  EXPECT_EQ(job["send_credit"], 0);
  EXPECT_EQ(job["packets_out"], 2);
  EXPECT_EQ(job["bytes_out"], 2 * job["max_send_payload"].get<uint64_t>());
  EXPECT_GE(job["last_send_ago_ms"].get<uint64_t>(), 1000u);
  const ToolResult table = Tavmux({"status", "--port", "LPT1"});
  EXPECT_NE(table.out.find("CREDIT STUCK: no send credit, nothing sent for"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("0/"), std::string::npos) << table.out;
  a.Quit();
}

// A read that waits in the module and times out takes the port offline; status shows it
// offline with the model it waits for, and the peripheral still answering its device ID.
TEST_F(StatusTest, AnOfflinePortIsShownAsSuch) {
  Start({});
  Holder a(Dir(), "a");
  a.Expect("open quiet stream 1", "opened quiet");
  a.Expect("wait-read quiet 100", "wait-read quiet 65535 -16");
  const nlohmann::json port = Lpt1();
  ASSERT_NE(port["offline"], nullptr) << port.dump(2);
  EXPECT_EQ(port["offline"]["expected_model"], "Trelmark Sim 1");
  EXPECT_LT(port["offline"]["for_ms"].get<uint64_t>(), 30000u);
  EXPECT_EQ(port["link_up"], false);
  EXPECT_TRUE(port["channels"].empty());
  EXPECT_EQ(port["answers"], true);
  EXPECT_EQ(port["device_id"]["model"], "Trelmark Sim 1");
  const ToolResult table = Tavmux({"status", "--port", "LPT1"});
  EXPECT_NE(table.out.find("OFFLINE for "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("it comes back when \"Trelmark Sim 1\" answers its device ID"), std::string::npos)
      << table.out;
  a.Quit();
}

// The text of the port block that starts with `port` in status's table.
std::string PortBlock(const std::string& table, const std::string& port) {
  const size_t start = table.find(port + "  ");
  if (start == std::string::npos) return "";
  const size_t end = table.find("\nLPT", start);
  return table.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Before any link: LPT1 answers the device ID status reads itself, so no line says none was
// read; LPT2 has no back end, and its state says so rather than "online".
TEST_F(StatusTest, APortWithoutALinkShowsTheDeviceIdJustReadAndAnUnmappedPortSaysSo) {
  Start({});
  const ToolResult table = Tavmux({"status"});
  ASSERT_EQ(table.code, 0) << table.err;
  const std::string lpt1 = PortBlock(table.out, "LPT1");
  EXPECT_NE(lpt1.find("device ID   "), std::string::npos) << table.out;
  EXPECT_NE(lpt1.find("model Trelmark Sim 1"), std::string::npos) << table.out;
  EXPECT_EQ(lpt1.find("no device ID read yet"), std::string::npos) << table.out;
  EXPECT_NE(lpt1.find("state       online"), std::string::npos) << table.out;
  const std::string lpt2 = PortBlock(table.out, "LPT2");
  EXPECT_NE(lpt2.find("(not mapped)"), std::string::npos) << table.out;
  EXPECT_NE(lpt2.find("state       not mapped"), std::string::npos) << table.out;
  EXPECT_EQ(lpt2.find("online"), std::string::npos) << table.out;
}

}  // namespace
}  // namespace tavmux::test
