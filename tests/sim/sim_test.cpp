// tavmux-sim against a raw client: every packet built by hand and checked byte for byte.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "sim_client.h"
#include "support/simulator.h"
#include "vport_wire.h"

namespace tavmux::simtest {
namespace {

namespace fs = std::filesystem;

// Hi and Lo split a 16-bit value into the big-endian pair the packets carry: 0x0806 gives 08 then
// 06. Bits above the sixteenth are dropped by the casts.
uint8_t Hi(unsigned v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(unsigned v) { return static_cast<uint8_t>(v); }

// Host commands and the replies the wire format defines for them.
Bytes Init() { return Tx({0x00, 0x03}); }
// The revision defaults to 3, the same one Init() offers. Only a simulator started with another
// --revision needs the second argument.
Bytes InitReply(uint8_t result, uint8_t revision = 3) { return Tx({0x80, result, revision}); }
// The default sizes are whole packets with their six-byte header: 0x0806 is 2054, so 2048 payload
// bytes towards the peripheral, and 0x0406 is 1030, so 1024 bytes back. Limits used further down,
// such as the 2049-byte packet that is too big, follow from these two numbers.
Bytes Config(uint8_t socket, uint8_t status = 0, unsigned h2p = 0x0806, unsigned p2h = 0x0406) {
  return Tx({0x07, socket, Hi(h2p), Lo(h2p), Hi(p2h), Lo(p2h), status});
}
// The reply names no socket, so a script can tell which Config it answers only by its place in the
// sequence.
Bytes ConfigReply(uint8_t result, unsigned h2p, unsigned p2h, uint8_t status) {
  return Tx({0x87, result, Hi(h2p), Lo(h2p), Hi(p2h), Lo(p2h), status});
}
// The credit here is what the host gives the simulator for sending. The credit in OpenReply runs
// the other way and is what the host may send, so the two numbers are independent.
Bytes Open(uint8_t hs, uint8_t ps, unsigned credit) { return Tx({0x01, hs, ps, Hi(credit), Lo(credit)}); }
Bytes OpenReply(uint8_t result, unsigned credit) { return Tx({0x81, result, Hi(credit), Lo(credit)}); }
Bytes Close(uint8_t hs, uint8_t ps) { return Tx({0x02, hs, ps}); }
Bytes CloseReply(uint8_t result) { return Tx({0x82, result}); }
Bytes Credit(uint8_t hs, uint8_t ps, unsigned credit) { return Tx({0x03, hs, ps, Hi(credit), Lo(credit)}); }
Bytes CreditReply(uint8_t result) { return Tx({0x83, result}); }
// The credit field is fixed at 0xFFFF, so the amount in the reply is decided by the buffers the
// simulator has free, not by the request.
Bytes CreditRequest(uint8_t hs, uint8_t ps) { return Tx({0x04, hs, ps, 0xFF, 0xFF}); }
Bytes CreditRequestReply(uint8_t result, unsigned credit) { return Tx({0x84, result, Hi(credit), Lo(credit)}); }
Bytes Exit() { return Tx({0x08}); }
Bytes ExitReply(uint8_t result = 0) { return Tx({0x88, result}); }

// One step of a script: send bytes, then expect bytes, silence or a hang-up.
struct Step {
  // Empty means the step sends nothing and only looks at what arrives.
  Bytes send;
  // Empty means nothing is read in this step. An answer that does come is then left for a later
  // step to meet.
  Bytes expect;
  // Milliseconds of silence required after the send and the expected bytes; 0 skips the check.
  int silentMs = 0;
  bool closed = false;
};

// Without a second argument the step sends and moves on. Scripts use that when the following step
// is an Expect, or when the packet is itself an answer to the simulator.
Step Send(Bytes send, Bytes expect = {}) { return {std::move(send), std::move(expect), 0, false}; }
// The wait is part of the proof: a reply slower than ms goes unseen here and upsets the next step
// instead. With empty bytes it only listens.
Step Quiet(Bytes send, int ms = 300) { return {std::move(send), {}, ms, false}; }
Step Expect(Bytes expect) { return {{}, std::move(expect), 0, false}; }
Step HangUp() { return {{}, {}, 0, true}; }

// Fixture for one simulator process and one client port. Start launches the process and connects
// port_, BringUp or SetMode and Init then make the link usable, OpenChannel configures and opens a
// socket, and Run plays a script of Steps against port_. TearDown stops the process. Tests that
// need several simulators keep their own local SimProcess and Port and leave sim_ untouched, while
// tests with more connections to one simulator use sim_.socketPath for the extra Ports.
class SimTest : public ::testing::Test {
 protected:
  // The ASSERTs only leave this helper, not the calling test. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that a test does not go on without a simulator.
  void Start(const std::vector<std::string>& args) {
    sim_ = StartSim(sandbox_, args);
    ASSERT_TRUE(sim_.started);
    ASSERT_TRUE(Connect(port_, sim_.socketPath));
  }

  // This runs after failed tests too. The port goes first, then the process must exit with 0 and
  // have removed its socket file. The pid check skips tests that never launched sim_.
  void TearDown() override {
    Disconnect(port_);
    if (sim_.child.pid > 0) {
      EXPECT_EQ(StopSim(sim_), 0) << ReadTrace(sim_);
      // symlink_status does not follow links, so even a dangling link at the path counts as
      // something left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(sim_.socketPath))) << "socket left behind";
    }
  }

  // Within a step the order is fixed: send, compare, listen for silence, wait for the hang-up.
  // ReadBytes is asked for exactly the expected length, so only a later step can notice surplus
  // bytes, and a script that must end quietly needs a closing Quiet. A failed ASSERT ends the
  // script but not the test that called it.
  void Run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = steps[i];
      if (!step.send.empty()) SendData(port_, step.send);
      if (!step.expect.empty()) {
        const Bytes got = ReadBytes(port_, step.expect.size());
        // Comparing hex strings makes a failure print both packets readably, with the simulator's
        // trace beside them. A short read fails here as well, since the strings then differ in
        // length.
        ASSERT_EQ(HexOf(got), HexOf(step.expect)) << ReadTrace(sim_);
      }
      if (step.silentMs > 0) {
        ASSERT_TRUE(Silent(port_, step.silentMs)) << "unexpected " << HexOf(port_.data) << "\n" << ReadTrace(sim_);
      }
      if (step.closed) {
        // The hang-up has 3 seconds to arrive. The check after it demands that no unread bytes
        // came ahead of it.
        ASSERT_TRUE(Pump(port_, 3000, [&] { return port_.closed; })) << "connection stayed open";
        EXPECT_TRUE(port_.data.empty()) << HexOf(port_.data);
      }
    }
  }

  void Exchange(const Bytes& request, const Bytes& reply) { Run({Send(request, reply)}); }

  // ConfigSocket with the standard proposal, then OpenChannel; returns the credit granted.
  unsigned OpenChannel(uint8_t hs, uint8_t ps, unsigned credit) {
    SendData(port_, Config(ps));
    const Bytes config = ReadPacket(port_);
    EXPECT_EQ(config.size(), 13u);
    // Byte 7 is the result, after six header bytes and the command code. A packet too short to
    // have one compares 0xEE with 0 and fails, instead of being read past its end.
    EXPECT_EQ(config.size() > 7 ? config[7] : 0xEE, 0) << HexOf(config);
    SendData(port_, Open(hs, ps, credit));
    const Bytes open = ReadPacket(port_);
    EXPECT_EQ(open.size(), 10u) << HexOf(open);
    if (open.size() != 10) return 0;
    EXPECT_EQ(open[6], 0x81);
    EXPECT_EQ(open[7], 0) << HexOf(open);
    // The granted credit is big-endian: 00 04 gives 4.
    return static_cast<unsigned>(open[8] << 8 | open[9]);
  }

  test::Sandbox sandbox_;
  SimProcess sim_;
  Port port_;
};

// The answer starts with a two-byte length that counts itself. The 12 characters of "MFG:X;MDL:Y;"
// therefore announce 14. A 300-character ID announces 302 although only 255 bytes are sent, which
// are the prefix and 253 characters.
TEST_F(SimTest, DeviceIdAnswerCountsItsOwnLengthAndIsCutAt255Bytes) {
  const std::string defaultId = "MFG:TAVMUX;CMD:PCL,MLC;MDL:Trelmark Sim 1;CLS:PRINTER;";
  const std::string longId(300, 'A');
  struct Case {
    std::vector<std::string> args;
    Bytes expected;
  };
  // The prefix is passed separately from the text because two of the cases make them disagree: the
  // cut answer and --device-id-prefix, where 10 is announced and the whole default ID still
  // follows.
  auto answer = [](unsigned prefix, const std::string& text) {
    Bytes bytes = {Hi(prefix), Lo(prefix)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  };
  const std::vector<Case> cases = {
      {{}, answer(static_cast<unsigned>(defaultId.size() + 2), defaultId)},
      {{"--device-id", "MFG:X;MDL:Y;"}, answer(14, "MFG:X;MDL:Y;")},
      {{"--device-id", longId}, answer(302, longId.substr(0, 253))},
      {{"--device-id-prefix", "10"}, answer(10, defaultId)},
  };
  // Each case has its own simulator because the ID is set by start-up switches. Stopping it inside
  // the loop frees the sandbox's socket path for the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.back().substr(0, 20));
    SimProcess sim = StartSim(sandbox_, c.args);
    ASSERT_TRUE(sim.started);
    Port port;
    ASSERT_TRUE(Connect(port, sim.socketPath));
    EXPECT_EQ(HexOf(DeviceId(port)), HexOf(c.expected));
    // The same answer in mode 77, and again: the request is stateless.
    EXPECT_EQ(SetMode(port, 77), 0);
    EXPECT_EQ(HexOf(DeviceId(port)), HexOf(c.expected));
    Disconnect(port);
    EXPECT_EQ(StopSim(sim), 0);
  }
}

// Modes 0 and 78 are accepted and swallow whatever is written, while mode 5 is turned down with
// status 1. The script then enters mode 77 twice to show that link state does not survive leaving
// it.
TEST_F(SimTest, IdleModesDiscardBytesAndOnlyMode77SpeaksMlc) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  EXPECT_EQ(SetMode(port_, 0), 0);
  EXPECT_EQ(SetMode(port_, 78), 0);
  EXPECT_EQ(SetMode(port_, 5), 1);
  // An Init written in an idle mode is thrown away, zero byte or not.
  Run({Quiet({0x00}), Quiet(Init())});
  EXPECT_EQ(SetMode(port_, 77), 0);
  Run({Send(Init(), InitReply(0)), Send(Config(2), ConfigReply(0, 0x0806, 0x0406, 0))});
  // Leaving mode 77 ends the link: a channel command afterwards is one before Init.
  EXPECT_EQ(SetMode(port_, 0), 0);
  EXPECT_EQ(SetMode(port_, 77), 0);
  // Error 4 shows that Init was forgotten. After a new Init the open still gets result 2, socket
  // not configured, so the earlier Config(2) is gone as well.
  Run({Send(Open(0x80, 2, 1), Error(4)), Send(Init(), InitReply(0)),
       Send(Open(0x80, 2, 1), OpenReply(2, 0))});
}

// A reply carries the command's code with the top bit set. That holds for codes the simulator does
// not support too: 0x42 is answered with 0xC2 and result 0xFF, and the link goes on.
TEST_F(SimTest, EveryCommandGetsTheReplyTheWireFormatDefines) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  // The order matters: the credit commands need the channel that Open creates, so they stand
  // before Close. The 2 in Open is credit for the simulator, and the 4 in its reply is credit for
  // the host.
  Run({
      Send(Config(2, 0), ConfigReply(0, 0x0806, 0x0406, 0)),
      Send(Open(0x80, 2, 2), OpenReply(0, 4)),
      Send(Credit(0x80, 2, 1), CreditReply(0)),
      // The host already holds all four buffers: nothing more to grant.
      Send(CreditRequest(0x80, 2), CreditRequestReply(0, 0)),
      Send(Close(0x80, 2), CloseReply(0)),
      // Debit, DebitRequest and unknown codes are not supported.
      Send(Tx({0x05, 0x80, 0x02, 0x00, 0x01}), Tx({0x85, 0xFF})),
      Send(Tx({0x06}), Tx({0x86, 0xFF})),
      Send(Tx({0x42, 0x01, 0x02}), Tx({0xC2, 0xFF})),
      Send(Exit(), ExitReply(0)),
  });
  // Catches an extra packet after the last reply, which the script itself would not read.
  EXPECT_TRUE(Silent(port_, 100));
}

// Each size in the reply is the smaller of what the host proposes and what the simulator allows.
// With --max-h2p 1030 and --max-p2h 4000, the proposal 2054/1030 becomes 1030/1030. The status
// level is the host's own unless --status-level overrides it. Refused requests, result 1 or 2,
// still carry the sizes.
TEST_F(SimTest, ConfigSocketAnswersTheSmallerSizesAndTheStatusLevel) {
  struct Case {
    std::vector<std::string> args;
    Bytes request;
    Bytes reply;
  };
  const std::vector<Case> cases = {
      {{}, Config(2, 5), ConfigReply(0, 0x0806, 0x0406, 5)},
      {{"--max-packet", "512"}, Config(2, 5), ConfigReply(0, 512, 512, 5)},
      {{"--max-h2p", "1030", "--max-p2h", "4000"}, Config(2, 0), ConfigReply(0, 1030, 0x0406, 0)},
      {{"--status-level", "9"}, Config(2, 1), ConfigReply(0, 0x0806, 0x0406, 9)},
      {{}, Config(0, 1), ConfigReply(2, 0x0806, 0x0406, 1)},
      {{"--refuse", "config"}, Config(2, 1), ConfigReply(1, 0x0806, 0x0406, 1)},
      {{"--revision", "7"}, Config(2, 0), ConfigReply(0, 0x0806, 0x0406, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexOf(c.request) + (c.args.empty() ? "" : " " + c.args[0]));
    SimProcess sim = StartSim(sandbox_, c.args);
    ASSERT_TRUE(sim.started);
    Port port;
    ASSERT_TRUE(Connect(port, sim.socketPath));
    ASSERT_EQ(SetMode(port, 77), 0);
    // --revision shows only in the Init reply, so that case differs here and its ConfigSocket
    // reply is the ordinary one.
    const bool revision7 = !c.args.empty() && c.args[0] == "--revision";
    SendData(port, Init());
    // Init follows mode 77 directly, without BringUp, because the revision in the reply has to be
    // compared and it varies by case.
    EXPECT_EQ(HexOf(ReadPacket(port)), HexOf(InitReply(0, revision7 ? 7 : 3)));
    SendData(port, c.request);
    EXPECT_EQ(HexOf(ReadPacket(port)), HexOf(c.reply));
    Disconnect(port);
    EXPECT_EQ(StopSim(sim), 0);
  }
}

// Errors sent by the simulator do not reset the link: socket 5 stays open through every refusal
// and is closed normally at the end. Each refused packet must also be consumed whole, or the next
// one would be read from the wrong byte. Compare HostErrorResetsTheLink, where the Error comes
// from the host and does end the link.
TEST_F(SimTest, MistakesOfTheHostAreAnsweredAndTheLinkStaysInStep) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_EQ(SetMode(port_, 77), 0);
  // 2049 payload bytes are one more than the 2054-byte packet agreed for socket 5 can hold.
  Bytes tooBig = Data(0x80, 5, 0, Bytes(2049, 0x11));
  // With its header this command packet is 71 bytes long, and it is refused for its size before
  // its code matters: the answer is Error 5, not an unknown-command reply.
  Bytes longTransaction = Tx(Bytes(65, 0x7E));
  Run({
      Send(Config(2), Error(4)),                 // before Init
      Send(Tx({0x00, 0x03, 0x00}), Error(0)),     // Init one byte too long
      Send(Init(), InitReply(0)),
      Send(Open(0x80, 5, 1), OpenReply(2, 0)),    // socket 5 not configured
      Send(Config(5), ConfigReply(0, 0x0806, 0x0406, 0)),
      Send(Open(0x80, 5, 1), OpenReply(0, 4)),
      Send(Open(0x80, 5, 1), OpenReply(4, 0)),    // host socket already open
      Send(Close(0x81, 5), CloseReply(3)),
      Send(Close(0x80, 6), CloseReply(3)),
      Send(Credit(0x80, 6, 1), CreditReply(3)),
      Send(CreditRequest(0x81, 5), CreditRequestReply(3, 0)),
      Send(Credit(0x80, 5, 65535), Error(3)),     // 1 from the open + 65535 is too much
      Send(Data(0x81, 5, 0, Text("x")), Error(7)),
      Send(Data(0x80, 6, 0, Text("x")), Error(7)),
      Send(tooBig, Error(5)),                     // above the 2048 the socket allows
      Send({0, 0, 0, 6, 0, 0}, Error(0)),
      Send({0, 0, 0, 5, 0, 0}, Error(5)),
      Send(longTransaction, Error(5)),
      // Still in step after every refusal.
      Send(Close(0x80, 5), CloseReply(0)),
      Send(Exit(), ExitReply(0)),
  });
}

// Credit is counted in packets, not bytes. The simulator starts with the single unit from the open
// and holds back the echoes it cannot pay for.
TEST_F(SimTest, SendsOnlyWithCreditAndSpendsOneUnitPerPacket) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);
  // Three packets fit in the 4 units granted at the open, so the host is within its rights and
  // only the simulator's side of the credit is being tested.
  SendData(port_, Data(0x80, 2, 0, Text("one")));
  SendData(port_, Data(0x80, 2, 0, Text("two")));
  SendData(port_, Data(0x80, 2, 0, Text("three")));
  // One unit of credit: one echo. Each echo hands back the buffer it freed in its credit byte.
  Run({Expect(Data(0x80, 2, 1, Text("one"))), Quiet({}, 300)});
  // The reply to Credit comes ahead of the data it releases. Two units let exactly the two waiting
  // echoes out, in the order they were received.
  Run({Send(Credit(0x80, 2, 2), CreditReply(0)), Expect(Data(0x80, 2, 1, Text("two"))),
       Expect(Data(0x80, 2, 1, Text("three"))), Quiet({}, 300)});
  // Credit left over stays for later data.
  Run({Send(Credit(0x80, 2, 1), CreditReply(0)), Quiet({}, 100),
       Send(Data(0x80, 2, 0, Text("four")), Data(0x80, 2, 1, Text("four")))});
}

// A host that keeps strict books on both directions runs a long echo exchange: the simulator
// never sends beyond the credit the host gave it, and every unit it grants is real.
TEST_F(SimTest, LongEchoExchangeKeepsTheCreditBooksOfBothSides) {
  // Three buffers are few enough that the host runs out again and again, which brings all the ways
  // of returning credit into play: the data credit byte, CreditRequestReply and the simulator's
  // own Credit.
  ASSERT_NO_FATAL_FAILURE(Start({"--grant", "3"}));
  ASSERT_TRUE(BringUp(port_));
  unsigned hostCredit = OpenChannel(0x80, 2, 2);  // what the host may still send
  ASSERT_EQ(hostCredit, 3u);
  unsigned simCredit = 2;                         // what the simulator may still send
  constexpr int kPackets = 300;
  // The fixed seed makes each run send the same payloads. Unsigned arithmetic wraps by definition,
  // and the byte is taken from bit 16 up because the low bits of such a generator repeat quickly.
  uint32_t seed = 99;
  auto random = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  Bytes sentStream, echoedStream;
  int sent = 0;
  int repliesOwed = 0;
  bool requestPending = false;
  // Runs until everything is sent and as many bytes have come back. The turn limit only stops a
  // run that keeps exchanging packets without getting there.
  for (int turn = 0; turn < 100000 && (echoedStream.size() < sentStream.size() || sent < kPackets); ++turn) {
    // The host sends as long as it has credit and reads only when it has none, so the simulator's
    // buffers are kept as full as the rules allow.
    if (sent < kPackets && hostCredit > 0) {
      // Between 1 and 200 bytes: the remainder is 0 to 199, and the added 1 avoids empty payloads.
      Bytes payload(1 + random() % 200);
      for (uint8_t& b : payload) b = random();
      SendData(port_, Data(0x80, 2, 0, payload));
      sentStream.insert(sentStream.end(), payload.begin(), payload.end());
      hostCredit -= 1;
      sent += 1;
      continue;
    }
    // One request at a time. A new one may go out only after the 0x84 reply clears the flag.
    if (sent < kPackets && !requestPending) {
      SendData(port_, CreditRequest(0x80, 2));
      requestPending = true;
    }
    const Bytes packet = ReadPacket(port_);
    // A packet shorter than the header means nothing complete arrived in time, so both sides are
    // waiting for each other.
    ASSERT_GE(packet.size(), 6u) << "stalled after " << sent << " packets\n" << ReadTrace(sim_);
    // Commands travel with a first byte of 0, so any other value marks channel data.
    if (packet[0] != 0) {
      ASSERT_EQ(packet[0], 0x80);
      ASSERT_GT(simCredit, 0u) << "data without credit";
      simCredit -= 1;
      // The credit byte of a data packet returns freed buffers to the host. Leaving it out of the
      // books would make hostCredit too low and hide an excessive grant.
      hostCredit += packet[4];
      echoedStream.insert(echoedStream.end(), packet.begin() + 6, packet.end());
      // The host consumed it: one unit back, as its ring frees.
      SendData(port_, Credit(0x80, 2, 1));
      // Counted at the moment of sending, because the simulator may use the unit before its
      // CreditReply is read here. Waiting for the reply would report correct data as unpaid.
      simCredit += 1;
      repliesOwed += 1;
      continue;
    }
    ASSERT_GE(packet.size(), 8u) << HexOf(packet);
    // The three commands that may arrive here keep their credit in different places. A
    // CreditRequestReply has it in bytes 8 and 9, behind the result; the simulator's own Credit
    // has it in bytes 9 and 10, behind the socket pair.
    switch (packet[6]) {
      case 0x83:
        ASSERT_EQ(packet[7], 0);
        repliesOwed -= 1;
        break;
      case 0x84:
        ASSERT_EQ(packet.size(), 10u);
        ASSERT_EQ(packet[7], 0);
        hostCredit += static_cast<unsigned>(packet[8] << 8 | packet[9]);
        requestPending = false;
        break;
      case 0x03:
        ASSERT_EQ(packet.size(), 11u);
        hostCredit += static_cast<unsigned>(packet[9] << 8 | packet[10]);
        // The simulator offers no further Credit until this one is answered, so the reply cannot
        // be left out.
        SendData(port_, CreditReply(0));
        break;
      default:
        FAIL() << "unexpected " << HexOf(packet) << "\n" << ReadTrace(sim_);
    }
    // Never more credit than the simulator has buffers.
    ASSERT_LE(hostCredit, 3u);
  }
  EXPECT_EQ(sent, kPackets);
  // Comparing whole streams proves content and order without depending on how the echo was divided
  // into packets.
  EXPECT_EQ(HexOf(echoedStream), HexOf(sentStream));
  EXPECT_EQ(ReadTrace(sim_).find("host fault"), std::string::npos);
  // The last grants are answered too; a last Credit of the simulator may come among them.
  for (int i = 0; i < 100 && repliesOwed > 0; ++i) {
    const Bytes packet = ReadPacket(port_);
    if (packet.size() == 11 && packet[6] == 0x03) {
      hostCredit += static_cast<unsigned>(packet[9] << 8 | packet[10]);
      ASSERT_LE(hostCredit, 3u);
      SendData(port_, CreditReply(0));
      continue;
    }
    ASSERT_EQ(HexOf(packet), HexOf(CreditReply(0)));
    repliesOwed -= 1;
  }
  EXPECT_EQ(repliesOwed, 0);
}

// A 16-byte packet leaves 10 bytes after the header, so 25 bytes become pieces of 10, 10 and 5.
// The first two carry credit 0 and the last carries 1: the host's packet occupies its buffer until
// its final piece has gone.
TEST_F(SimTest, EchoSplitsAtTheSocketSizeAndEachPieceCostsCredit) {
  ASSERT_NO_FATAL_FAILURE(Start({"--max-p2h", "16"}));
  ASSERT_TRUE(BringUp(port_));
  SendData(port_, Config(2));
  ASSERT_EQ(HexOf(ReadPacket(port_)), HexOf(ConfigReply(0, 0x0806, 16, 0)));
  Run({Send(Open(0x80, 2, 2), OpenReply(0, 4))});
  Bytes payload;
  for (int i = 0; i < 25; ++i) payload.push_back(static_cast<uint8_t>('a' + i));
  SendData(port_, Data(0x80, 2, 0, payload));
  // 25 bytes at 10 per packet: two pieces go out on two units, the last waits for credit.
  Run({Expect(Data(0x80, 2, 0, Bytes(payload.begin(), payload.begin() + 10))),
       Expect(Data(0x80, 2, 0, Bytes(payload.begin() + 10, payload.begin() + 20))), Quiet({}, 300),
       Send(Credit(0x80, 2, 1), CreditReply(0)),
       Expect(Data(0x80, 2, 1, Bytes(payload.begin() + 20, payload.end())))});
}

// The grant is a single unit, and "first" uses it up. --no-credit-commands keeps the simulator
// from returning the freed buffer by itself, so "second" is certain to arrive without credit. The
// refusal leaves the link up, and the later request and "third" work normally.
TEST_F(SimTest, HostDataWithoutCreditIsRefusedWithError1) {
  ASSERT_NO_FATAL_FAILURE(Start({"--grant", "1", "--no-credit-commands"}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 1, 0), 1u);
  Run({
      Quiet(Data(0x80, 1, 0, Text("first"))),
      Send(Data(0x80, 1, 0, Text("second")), Error(1)),
      // The sink freed its buffer; asked for credit, it grants that one unit.
      Send(CreditRequest(0x80, 1), CreditRequestReply(0, 1)),
      Send(CreditRequest(0x80, 1), CreditRequestReply(0, 0)),
      Quiet(Data(0x80, 1, 0, Text("third"))),
  });
  EXPECT_NE(ReadTrace(sim_).find("without credit"), std::string::npos);
}

// Here the buffers exist but are not announced at the open. The first packet is refused although
// there is room for it, and the request then brings all 4 units.
TEST_F(SimTest, OpenCreditZeroMakesTheHostAsk) {
  ASSERT_NO_FATAL_FAILURE(Start({"--open-credit", "0", "--no-credit-commands"}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 1, 0), 0u);
  Run({Send(Data(0x80, 1, 0, Text("x")), Error(1)),
       Send(CreditRequest(0x80, 1), CreditRequestReply(0, 4)),
       Quiet(Data(0x80, 1, 0, Text("x")))});
}

// With 4 buffers the sink returns credit once 2 are free. After "a" and "b" the host has 2 units,
// and the grant brings it back to 4. "c" and "d" trigger the next grant, and "e" and "f" spend the
// last 2 units from before it. Their buffers are offered only when that grant has been answered.
TEST_F(SimTest, FreedBuffersComeBackByCreditCommandsOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 1, 0), 4u);
  // The simulator's Credit has the same layout as the host's, so the same helper builds the
  // expected packet.
  const Bytes grant2 = Credit(0x80, 1, 2);
  Run({
      Quiet(Data(0x80, 1, 0, Text("a")), 100),
      // Half the buffers free: the sink gives them back.
      Send(Data(0x80, 1, 0, Text("b")), grant2),
      Send(CreditReply(0)),
      Quiet(Data(0x80, 1, 0, Text("c")), 100),
      Send(Data(0x80, 1, 0, Text("d")), grant2),
      // No new grant while that one is unanswered...
      Quiet(Data(0x80, 1, 0, Text("e")), 100),
      Quiet(Data(0x80, 1, 0, Text("f")), 200),
      // ...and the answer lets the waiting one go.
      Send(CreditReply(0), grant2),
      // A refused grant is taken back and offered again.
      Send(CreditReply(1), grant2),
      Send(CreditReply(0)),
      Quiet({}, 200),
  });
}

// File numbers continue past names already taken. With job-0001.bin present, the first open writes
// job-0002.bin and the second job-0003.bin. Both packets of the first open land in one file, since
// a file belongs to an open and not to a packet.
TEST_F(SimTest, SinkSavesEveryOpenToANewFileOfItsOwnName) {
  const std::string dir = sandbox_.Directory() + "/saved";
  fs::create_directory(dir);
  { std::ofstream(dir + "/job-0001.bin") << "keep"; }
  ASSERT_NO_FATAL_FAILURE(Start({"--save", dir, "--no-credit-commands"}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 1, 0), 4u);
  // The second open uses another host socket but sends no new Config: closing a channel does not
  // undo the configuration of socket 1.
  Run({Quiet(Data(0x80, 1, 0, Text("hello "))), Quiet(Data(0x80, 1, 0, Text("world"))),
       Send(Close(0x80, 1), CloseReply(0)), Send(Open(0x81, 1, 0), OpenReply(0, 4)),
       Quiet(Data(0x81, 1, 0, Text("second job"))), Send(Close(0x81, 1), CloseReply(0))});
  auto content = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Directory order is unspecified, so the names are sorted into a set. Comparing the whole set
  // also catches stray extra files.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"job-0001.bin", "job-0002.bin", "job-0003.bin"}));
  EXPECT_EQ(content(dir + "/job-0001.bin"), "keep");
  EXPECT_EQ(content(dir + "/job-0002.bin"), "hello world");
  EXPECT_EQ(content(dir + "/job-0003.bin"), "second job");
  struct stat st{};
  ASSERT_EQ(stat((dir + "/job-0002.bin").c_str(), &st), 0);
  // Saved jobs are readable and writable by their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 2500 bytes in chunks of 1000 make packets of 1000, 1000 and 500 payload bytes. The two units
// from the open pay for the first two, and the third waits for the Credit command.
TEST_F(SimTest, ProduceSendsItsBytesAsCreditAllows) {
  ASSERT_NO_FATAL_FAILURE(Start({"--produce-bytes", "2500", "--produce-chunk", "1000"}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 3, 2), 4u);
  Bytes produced;
  for (int i = 0; i < 2; ++i) {
    const Bytes packet = ReadPacket(port_);
    ASSERT_EQ(packet.size(), 1006u);
    // 0x03EE is 1006, the 1000-byte chunk plus the header. The credit byte is 0 because the host
    // has sent no data whose buffer could be returned.
    EXPECT_EQ(HexOf(Bytes(packet.begin(), packet.begin() + 6)), HexOf({0x80, 0x03, 0x03, 0xEE, 0x00, 0x00}));
    produced.insert(produced.end(), packet.begin() + 6, packet.end());
  }
  // Five units are given although one packet is left. The 4 spare units are what the silence check
  // at the end relies on.
  Run({Quiet({}, 300), Send(Credit(0x80, 3, 5), CreditReply(0))});
  const Bytes last = ReadPacket(port_);
  ASSERT_EQ(last.size(), 506u);
  produced.insert(produced.end(), last.begin() + 6, last.end());
  ASSERT_EQ(produced.size(), 2500u);
  // The pattern counts 0 to 250 and starts over, and it runs on across packet borders: byte 1000
  // is 247, not 0.
  for (size_t k = 0; k < produced.size(); ++k) ASSERT_EQ(produced[k], k % 251) << "byte " << k;
  // Done: spare credit does not make it send more.
  EXPECT_TRUE(Silent(port_, 300));
}

// The source is repeated and cut at the byte total, so 7 bytes of "abc" are two full rounds and
// one "a". --socket-mode makes socket 9 a producer in both cases.
TEST_F(SimTest, ProduceRepeatsAGivenPatternOrFile) {
  const std::string file = sandbox_.Directory() + "/pattern.bin";
  { std::ofstream(file, std::ios::binary) << "xyz0"; }
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--produce-pattern", "abc"}, "abcabca"},
      {{"--produce-file", file}, "xyz0xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"--produce-bytes", "7", "--socket-mode", "9=produce"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The loop fills the fixture's own sim_ and port_, because OpenChannel and Run work only on
    // those.
    sim_ = StartSim(sandbox_, args);
    ASSERT_TRUE(sim_.started);
    ASSERT_TRUE(Connect(port_, sim_.socketPath));
    ASSERT_TRUE(BringUp(port_));
    ASSERT_EQ(OpenChannel(0x81, 9, 1), 4u);
    Run({Expect(Data(0x81, 9, 0, Text(c.expected))), Quiet({}, 200)});
    Disconnect(port_);
    EXPECT_EQ(StopSim(sim_), 0);
  }
}

// On this channel no Credit commands pass in either direction. The open gives the simulator
// nothing to send with, so each echo is paid for by the credit byte of a packet from the host, and
// a returned buffer travels in the credit byte of an echo.
TEST_F(SimTest, PacketChannelEchoRunsOnTheCreditByte) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x8A, 2, 0), 4u);
  Run({
      // The credit byte of the host's packet is the only credit there is.
      Send(Data(0x8A, 2, 1, Text("ping")), Data(0x8A, 2, 1, Text("ping"))),
      Quiet(Data(0x8A, 2, 0, Text("pong")), 300),
      // One unit lets "pong" out, whose freed buffer rides along; "again" waits.
      Send(Data(0x8A, 2, 1, Text("again")), Data(0x8A, 2, 1, Text("pong"))),
      Quiet({}, 300),
      Send(Data(0x8A, 2, 1, Text("more")), Data(0x8A, 2, 1, Text("again"))),
  });
}

TEST_F(SimTest, ReplyToTheSimulatorsCommandsIsMatchedAndActedOn) {
  // --after 3 counts answered commands, with the Init of BringUp as the first. ConfigSocket is the
  // second and OpenChannel the third, so the simulator's command follows the open reply, when a
  // channel exists for it to name.
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "debit=3", "--after", "3", "--no-credit-commands"}));
  ASSERT_TRUE(BringUp(port_));
  SendData(port_, Config(2));
  ASSERT_EQ(ReadPacket(port_).size(), 13u);
  Run({Send(Open(0x80, 2, 0), OpenReply(0, 4)), Expect(Tx({0x05, 0x80, 0x02, 0x00, 0x03})),
       // The host took back 3 of the 4 units: asked again, 3 buffers are free to grant.
       Send(Tx({0x86, 0x00, 0x00, 0x03})), Send(CreditRequest(0x80, 2), CreditRequestReply(0, 3))});
  EXPECT_EQ(ReadTrace(sim_).find("nothing awaited"), std::string::npos);
}

// Disconnecting ends the link but not the simulator. The second connection has to go through mode
// 77, Init and ConfigSocket again, even though the first had a channel open.
TEST_F(SimTest, ReconnectStartsWithAFreshLink) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);
  Disconnect(port_);
  ASSERT_TRUE(Connect(port_, sim_.socketPath));
  // The device ID is asked for before any mode is set, which shows that a new connection answers
  // it without a link.
  EXPECT_FALSE(DeviceId(port_).empty());
  ASSERT_EQ(SetMode(port_, 77), 0);
  Run({Send(Open(0x81, 2, 1), Error(4)), Send(Init(), InitReply(0)),
       // Sockets configured before the disconnect are forgotten.
       Send(Open(0x80, 2, 1), OpenReply(2, 0))});
}

// Both connections are opened separately, so each has a session of its own. Error 4 on the second
// shows that the Init on port_ did not count for it, and the echo at the end shows that its
// departure did not disturb port_.
TEST_F(SimTest, TwoConnectionsKeepTheirOwnLinks) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Port other;
  ASSERT_TRUE(Connect(other, sim_.socketPath));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(SetMode(other, 77), 0);
  SendData(other, Config(2));
  EXPECT_EQ(HexOf(ReadPacket(other)), HexOf(Error(4)));
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);
  Disconnect(other);
  Run({Send(Data(0x80, 2, 0, Text("still here")), Data(0x80, 2, 1, Text("still here")))});
}

TEST_F(SimTest, ConnectionsThatJoinASessionShareItsLinkUntilItCloses) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);
  // A second connection joins: it writes on the open channel, the first reads the echo.
  Port other;
  // Both connections read from the same link, so whichever reads first takes the bytes. With
  // automatic reading left on, the second could take the echo that port_ is meant to receive.
  other.autoRead = false;
  ASSERT_TRUE(Join(other, sim_.socketPath, port_.token));
  ASSERT_TRUE(Request(other, vport::kData, Data(0x80, 2, 0, Text("shared")), vport::kWritten));
  EXPECT_EQ(HexOf(ReadBytes(port_, 12)), HexOf(Data(0x80, 2, 1, Text("shared"))));
  other.autoRead = true;
  EXPECT_TRUE(Silent(other, 100));  // the echo was read once, by the first
  // The second closes the session: the first is told and hung up; nobody can join it again.
  ASSERT_TRUE(CloseSession(other));
  // Both signs are required: the notice that the session is gone, and then the closed connection.
  EXPECT_TRUE(Pump(port_, 3000, [&] { return port_.gone && port_.closed; }));
  Port late;
  EXPECT_FALSE(Join(late, sim_.socketPath, port_.token));
  EXPECT_TRUE(late.gone);
  Disconnect(late);
  Disconnect(other);
}

// A session lives as long as any connection belongs to it, including when the one that opened it
// leaves first.
TEST_F(SimTest, ASessionEndsWithItsLastConnection) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  Port other;
  ASSERT_TRUE(Join(other, sim_.socketPath, port_.token));
  // Kept before the disconnect because port_ is connected again below, and the old token is needed
  // both for the late join and for comparison with the new one.
  const uint32_t token = port_.token;
  Disconnect(port_);
  // The joined connection keeps the session and its link.
  ASSERT_TRUE(Request(other, vport::kData, Init(), vport::kWritten));
  EXPECT_EQ(HexOf(ReadPacket(other)), HexOf(InitReply(0)));
  Disconnect(other);
  // The simulator notices the disconnect in its own time. Joining before the trace confirms the
  // end could still find the session alive, so this polls every 10 ms for up to about 5 seconds.
  for (int waited = 0; waited < 5000 && ReadTrace(sim_).find("session 1 ended") == std::string::npos; waited += 10) {
    usleep(10000);
  }
  ASSERT_NE(ReadTrace(sim_).find("session 1 ended (its last connection went)"), std::string::npos) << ReadTrace(sim_);
  Port late;
  EXPECT_FALSE(Join(late, sim_.socketPath, token));
  EXPECT_TRUE(late.gone);
  Disconnect(late);
  // A new open starts a fresh session with another token.
  ASSERT_TRUE(Connect(port_, sim_.socketPath));
  EXPECT_NE(port_.token, token);
}

// After an Error from the host the link is back before Init, so Close gets Error 4 although the
// channel was open. Exit is answered with 0 even in that state.
TEST_F(SimTest, HostErrorResetsTheLink) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);
  Run({Quiet(Error(6), 200), Send(Close(0x80, 2), Error(4)), Send(Exit(), ExitReply(0))});
  EXPECT_NE(ReadTrace(sim_).find("host sent Error 6"), std::string::npos);
}

// Three bytes are half a header. Once the 200 ms are over they must be thrown away, or the first
// bytes of Exit would be taken for the rest of that packet.
TEST_F(SimTest, IncompletePacketGetsError6AfterThePacketTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start({"--packet-timeout", "200"}));
  ASSERT_TRUE(BringUp(port_));
  Run({Send({0x00, 0x00, 0x00}), Expect(Error(6)), Send(Exit(), ExitReply(0))});
}

// One row of the switch table below: how to start the simulator and the exact conversation that
// must follow.
struct FaultCase {
  // Becomes part of the test's name, so it has to be unique in the suite and made of characters
  // gtest accepts there, such as letters and digits.
  std::string name;
  std::vector<std::string> args;
  // False suits the rows whose misbehaviour concerns Init or comes right after it. BringUp would
  // use up that moment before the script could watch it.
  bool bringUp;  // run mode 0, zero byte, mode 77 and Init first; else only enter mode 77
  std::vector<Step> steps;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FaultCase.
// Without it, failure messages would show the raw bytes of the object.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// SimTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class SimFaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaultTest, MisbehavesExactlyAsAsked) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().args));
  if (GetParam().bringUp) {
    ASSERT_TRUE(BringUp(port_));
  } else {
    ASSERT_EQ(SetMode(port_, 77), 0);
  }
  Run(GetParam().steps);
}

const Bytes kConfig2Reply = ConfigReply(0, 0x0806, 0x0406, 0);

// --on replaces the reply to the named command, and --after n acts once n commands have been
// answered, Init included. "open#2" touches only the second open. Cut replies stop at half their
// length, rounded down: 6 of the 13 bytes for drop, 5 of the 10 for stall. Most rows end with an
// ordinary exchange, which shows that the misbehaviour happened once and the link is still usable.
INSTANTIATE_TEST_SUITE_P(
    Switches, SimFaultTest,
    ::testing::Values(
        FaultCase{"RefuseOpen", {"--refuse", "open"}, true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 1), OpenReply(1, 0)),
                   Send(Open(0x80, 2, 1), OpenReply(1, 0)), Send(Close(0x80, 2), CloseReply(3))}},
        FaultCase{"RefuseSecondOpenOnly", {"--refuse", "open#2"}, true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 1), OpenReply(0, 4)),
                   Send(Open(0x81, 2, 1), OpenReply(1, 0)),
                   Send(Open(0x81, 2, 1), OpenReply(0, 4))}},
        FaultCase{"RefuseInit", {"--refuse", "init"}, false,
                  {Send(Init(), InitReply(1)), Send(Config(2), Error(4))}},
        FaultCase{"RefuseTheRest",
                  {"--refuse", "close", "--refuse", "credit", "--refuse", "creditrequest",
                   "--refuse", "exit", "--no-credit-commands"},
                  true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 0), OpenReply(0, 4)),
                   Send(Close(0x80, 2), CloseReply(1)), Send(Credit(0x80, 2, 1), CreditReply(1)),
                   // The refused credit was not added: no echo.
                   Quiet(Data(0x80, 2, 0, Text("x"))),
                   Send(CreditRequest(0x80, 2), CreditRequestReply(1, 0)),
                   Send(Exit(), ExitReply(1)),
                   // The refused Exit ended nothing: the channel still takes data.
                   Quiet(Data(0x80, 2, 0, Text("y")))}},
        FaultCase{"NeverConfig", {"--never", "config#1"}, true,
                  {Quiet(Config(2)), Send(Config(2), kConfig2Reply)}},
        FaultCase{"LateOpen", {"--late", "open=400"}, true,
                  {Send(Config(2), kConfig2Reply), Quiet(Open(0x80, 2, 1), 150),
                   Expect(OpenReply(0, 4))}},
        FaultCase{"ErrorInPlaceOfTheOpenReply", {"--fault", "error=3", "--on", "open"}, true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 1), Error(3)),
                   Send(Close(0x80, 2), CloseReply(0))}},
        FaultCase{"MalformedInitReply", {"--fault", "malformed", "--on", "init"}, false,
                  {Send(Init(), {0, 0, 0, 10, 0, 0, 0x80, 0x00, 0x03, 0x00}),
                   Send(Init(), InitReply(0))}},
        FaultCase{"DropInTheMiddleOfTheConfigReply", {"--fault", "drop", "--on", "config"}, true,
                  {Send(Config(2), {0, 0, 0, 13, 0, 0}), HangUp()}},
        FaultCase{"StallAfterHalfTheOpenReply", {"--fault", "stall", "--on", "open"}, true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 1), {0, 0, 0, 10, 0}),
                   Quiet({}, 200), Quiet(Close(0x80, 2), 200),
                   // The host gives up with Error 6; the link resets and speaks again.
                   Quiet(Error(6), 100), Send(Exit(), ExitReply(0))}},
        FaultCase{"StrayData", {"--fault", "stray-data", "--after", "1"}, false,
                  {Send(Init(), InitReply(0)), Expect(Data(0x80, 0x01, 0, Text("STRAY")))}},
        FaultCase{"BigTransaction", {"--fault", "big-transaction", "--after", "1"}, false,
                  {Send(Init(), InitReply(0)), Expect([] {
                     // The length byte 71 covers the header and a 65-byte command, the same size
                     // the simulator refuses when a host sends it. After the code 0x7E the packet
                     // is filled with zeros.
                     Bytes b = {0, 0, 0, 71, 0, 0, 0x7E};
                     b.resize(71, 0);
                     return b;
                   }())}},
        FaultCase{"BigData", {"--fault", "big-data", "--after", "3"}, true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 1), OpenReply(0, 4)),
                   Expect(Data(0x80, 2, 0, Bytes(1025, 0x5A)))}},
        FaultCase{"ShortLength", {"--fault", "short-length", "--after", "1"}, false,
                  {Send(Init(), InitReply(0)), Expect({0, 0, 0, 5, 0, 0})}},
        FaultCase{"Empty", {"--fault", "empty", "--after", "1"}, false,
                  {Send(Init(), InitReply(0)), Expect({0, 0, 0, 6, 0, 0})}},
        FaultCase{"Unexpected", {"--fault", "unexpected", "--after", "1"}, false,
                  {Send(Init(), InitReply(0)), Expect(CreditReply(0))}},
        FaultCase{"MalformedCommand", {"--fault", "malformed", "--after", "1"}, false,
                  {Send(Init(), InitReply(0)), Expect({0, 0, 0, 10, 0, 0, 0x03, 0x80, 0x00, 0x01})}},
        FaultCase{"Raw", {"--fault", "raw=01020304ff", "--after", "2"}, true,
                  {Send(Config(2), kConfig2Reply), Expect({1, 2, 3, 4, 0xFF})}},
        FaultCase{"ErrorAsSoonAsMode77", {"--fault", "error=2"}, false,
                  {Expect(Error(2)), Send(Init(), InitReply(0))}},
        FaultCase{"CreditRequestFromThePeripheral",
                  {"--fault", "credit-request", "--after", "3"},
                  true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 0), OpenReply(0, 4)),
                   Expect(Tx({0x04, 0x80, 0x02, 0xFF, 0xFF})),
                   // The host's answer brings two units: two echoes may go out, not three.
                   Send(CreditRequestReply(0, 2)),
                   Send(Data(0x80, 2, 0, Text("1")), Data(0x80, 2, 1, Text("1"))),
                   Send(Data(0x80, 2, 0, Text("2")), Data(0x80, 2, 1, Text("2"))),
                   Quiet(Data(0x80, 2, 0, Text("3")))}},
        FaultCase{"CreditFromThePeripheral", {"--fault", "credit=65535", "--after", "3"}, true,
                  {Send(Config(2), kConfig2Reply), Send(Open(0x80, 2, 0), OpenReply(0, 4)),
                   Expect(Credit(0x80, 2, 65535))}}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

// Mode ack and device ID may come as the host escapes them; --pieces splits only data.
TEST_F(SimTest, PiecesSplitEveryPacketIntoFramesOfThatSize) {
  ASSERT_NO_FATAL_FAILURE(Start({"--pieces", "2", "--piece-delay", "20"}));
  ASSERT_TRUE(BringUp(port_));
  std::vector<size_t> sizes;
  for (const Bytes& frame : port_.dataFrames) sizes.push_back(frame.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2, 2, 1}));
  // Drops the frames from BringUp so that the count below covers only the ConfigSocket reply.
  port_.dataFrames.clear();
  Run({Send(Config(2), kConfig2Reply)});
  EXPECT_EQ(port_.dataFrames.size(), 7u);
}

// Two kinds of garbage are tried: random bytes in valid frames, which the link has to absorb
// without losing the connection, and broken frames, which may cost the connection but not the
// process. Each part ends by using the simulator again.
TEST_F(SimTest, GarbageNeverKillsIt) {
  ASSERT_NO_FATAL_FAILURE(Start({"--packet-timeout", "100"}));
  uint32_t seed = 12345;
  auto random = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  // Garbage as MLC bytes: it answers what it can and stays in step with the framing.
  ASSERT_EQ(SetMode(port_, 77), 0);
  for (int frame = 0; frame < 40; ++frame) {
    Bytes bytes(500);
    for (uint8_t& b : bytes) b = random();
    SendData(port_, bytes);
    // Takes in some answers between writes, so that they do not pile up unread while the 40 frames
    // go out.
    PumpOnce(port_, 1);
  }
  // The condition is never true, so this listens for the full 300 ms. That is longer than the 100
  // ms packet timeout, so a half-received packet at the end has time to expire.
  Pump(port_, 300, [] { return false; });
  EXPECT_FALSE(port_.closed);
  // Leftover answers have to go, or BringUp would read them as the reply to its Init.
  port_.data.clear();
  ASSERT_EQ(SetMode(port_, 0), 0);
  ASSERT_TRUE(BringUp(port_));
  // Garbage framing: the connection is given up, the simulator lives on.
  for (const Bytes& junk : {Bytes{'Z', 0, 1, 7}, Bytes{'M', 0, 2, 77, 77}, Bytes{'Q', 0, 1, 0}}) {
    Disconnect(port_);
    ASSERT_TRUE(Connect(port_, sim_.socketPath));
    SendRaw(port_, junk);
    EXPECT_TRUE(Pump(port_, 3000, [&] { return port_.closed; })) << HexOf(junk);
  }
  Disconnect(port_);
  ASSERT_TRUE(Connect(port_, sim_.socketPath));
  Bytes raw(4096);
  for (uint8_t& b : raw) b = random();
  // Nothing is asserted about this connection, since random bytes may or may not close it. What
  // counts is that a new one can still be brought up.
  SendRaw(port_, raw);
  Pump(port_, 300, [] { return false; });
  Disconnect(port_);
  ASSERT_TRUE(Connect(port_, sim_.socketPath));
  ASSERT_TRUE(BringUp(port_));
}

// Well-framed packets with random codes, sockets and payloads, on a link with open channels
// of every data mode: whatever it answers, it keeps answering.
TEST_F(SimTest, RandomPacketsOnALiveLinkNeverKillIt) {
  ASSERT_NO_FATAL_FAILURE(Start({"--packet-timeout", "100", "--produce-bytes", "100000"}));
  ASSERT_TRUE(BringUp(port_));
  // Opens 80/01, 81/02 and 82/03, the sink, the echo and the producer. The simulator gets no
  // credit at the start, so its sending depends on what the random packets happen to give it.
  for (uint8_t ps : {1, 2, 3}) ASSERT_EQ(OpenChannel(static_cast<uint8_t>(0x7F + ps), ps, 0), 4u);
  uint32_t seed = 777;
  auto random = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes payload(1 + random() % 70);
    for (uint8_t& b : payload) b = random();
    if (random() % 2 == 0) {
      // The remainder leaves codes 0 to 9. The next two lines narrow the sockets to 0x80-0x83 and
      // 0-3, so commands often hit an open channel and sometimes one that does not exist. The size
      // checks are needed because a payload can be a single byte.
      payload[0] = static_cast<uint8_t>(payload[0] % 10);  // mostly real command codes
      if (payload.size() > 1) payload[1] = static_cast<uint8_t>(0x80 + random() % 4);
      if (payload.size() > 2) payload[2] = static_cast<uint8_t>(random() % 4);
      SendData(port_, Tx(payload));
    } else {
      SendData(port_, Data(static_cast<uint8_t>(0x80 + random() % 4), static_cast<uint8_t>(random() % 4),
                           random(), payload));
    }
    // Reading only every fiftieth round lets answers build up in between, so the simulator also
    // has to cope with a slow reader.
    if (i % 50 == 0) PumpOnce(port_, 1);
    port_.data.clear();
  }
  // Answers it sent before the mode change may still wait on the port: drain them, as a
  // host's bring-up does, before bringing the link up again.
  ASSERT_EQ(SetMode(port_, 0), 0);
  // Repeats until 50 ms pass without data. The limit of 100 rounds keeps a simulator that never
  // falls silent from hanging the test.
  for (int i = 0; i < 100 && !Silent(port_, 50); ++i) port_.data.clear();
  port_.data.clear();
  EXPECT_FALSE(port_.closed);
  ASSERT_TRUE(BringUp(port_));
}

// The trace gives sizes in decimal and counts whole packets: 0x0806 appears as h2p=2054, and "abc"
// as len=9 with its header. The search is for substrings, so neither their order nor any text in
// front of them is checked.
TEST_F(SimTest, TraceDecodesEveryPacketInBothDirections) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(BringUp(port_));
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);
  Run({Send(Data(0x80, 2, 0, Text("abc")), Data(0x80, 2, 1, Text("abc")))});
  const std::string trace = ReadTrace(sim_);
  for (const char* line : {"host> mode 77\n", "host> Init rev=3\n", "sim>  InitReply result=0 rev=3\n",
                           "host> ConfigSocket socket=2 h2p=2054 p2h=1030 status=0\n",
                           "host> OpenChannel 80/02 credit=1\n",
                           "sim>  OpenChannelReply result=0 credit=4\n",
                           "host> data 80/02 len=9 credit=0\n", "sim>  data 80/02 len=9 credit=1\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

// The paced wire's own accounting, from a real run: every data byte of both directions
// booked, one turnaround per change of direction, and the wire time they add up to. (Whether
// the pace is kept in real time is the benchmarks' business; this is what the process did.)
TEST_F(SimTest, APacedWireBooksEveryByteAndTurnaround) {
  ASSERT_NO_FATAL_FAILURE(Start({"--wire", "1MB/s,100us"}));
  ASSERT_TRUE(BringUp(port_));  // the zero byte, Init -> its reply
  ASSERT_EQ(OpenChannel(0x80, 2, 1), 4u);  // ConfigSocket -> reply, OpenChannel -> reply
  Run({Send(Data(0x80, 2, 0, Text("abc")), Data(0x80, 2, 1, Text("abc")))});
  // The totals are looked for only after the session has closed, so that no later traffic can
  // change them.
  ASSERT_TRUE(CloseSession(port_));
  std::string trace;
  // The trace is read again on each pass inside the condition, so the last text read is the one
  // checked below, even when the wait runs out.
  for (int waited = 0; waited < 5000 && (trace = ReadTrace(sim_)).find("wire: ") == std::string::npos; waited += 10) {
    usleep(10000);
  }
  // In order: the zero byte, Init, ConfigSocket, OpenChannel and the data packet "abc". The next
  // line adds up their four answers. A change to BringUp or OpenChannel changes these sums.
  const uint64_t toPeripheral = 1 + 8 + 13 + 11 + 9;
  const uint64_t toHost = 9 + 13 + 10 + 9;
  const uint64_t turnarounds = 7;  // each of the four answers, and each of the three commands after one
  const std::string expected = "wire: " + std::to_string(toPeripheral) + " bytes to the peripheral, " +
                               std::to_string(toHost) + " to the host, " + std::to_string(turnarounds) +
                               " turnarounds, busy " + std::to_string((toPeripheral + toHost) * 1000 + turnarounds * 100000) +
                               " ns; ";
  EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
}

// For tests about the socket file and the exit status. There is no common start or teardown: each
// test launches the simulator itself and has to see it end.
class SimPathTest : public ::testing::Test {
 protected:
  test::Sandbox sandbox_;
  // Built from sandbox_, which must therefore be declared first. It has to be the same path
  // StartSim picks for this sandbox, because tests below start the simulator there and connect
  // through path_.
  std::string path_ = sandbox_.Directory() + "/port.sock";

  // Runs the simulator when it is expected to stop by itself, and returns its exit status: 1 when
  // the path cannot be used, 2 for bad switches. The wait is limited to 5 seconds in case it
  // starts serving instead.
  int RunToExit(const std::vector<std::string>& extra) {
    test::Child child = test::Spawn(test::SimArguments({.socketPath = path_, .dieWithParent = false, .extra = extra}));
    return test::WaitExit(child, 5000);
  }
};

TEST_F(SimPathTest, NeverReplacesAFileThatIsNotASocket) {
  { std::ofstream(path_) << "precious"; }
  EXPECT_EQ(RunToExit({}), 1);
  std::ifstream in(path_);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

TEST_F(SimPathTest, ReplacesAStaleSocketButNotALiveOne) {
  // bind creates the socket file and close does not remove it, which leaves the path as a
  // simulator that died without cleaning up would.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and one byte is held back, so the path stays terminated even if it
  // had to be cut.
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  close(fd);  // a socket file nobody serves
  SimProcess sim = StartSim(sandbox_, {});
  ASSERT_TRUE(sim.started);
  struct stat st{};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second simulator on the same path leaves the first alone.
  EXPECT_EQ(RunToExit({}), 1);
  Port port;
  ASSERT_TRUE(Connect(port, path_));
  EXPECT_EQ(SetMode(port, 77), 0);
  Disconnect(port);
  EXPECT_EQ(StopSim(sim), 0);
  EXPECT_NE(lstat(path_.c_str(), &st), 0) << "socket left behind";
}

TEST_F(SimPathTest, OnceEndsWithTheFirstConnectionAndLeavesNoSocket) {
  SimProcess sim = StartSim(sandbox_, {"--once"});
  ASSERT_TRUE(sim.started);
  Port port;
  ASSERT_TRUE(Connect(port, path_));
  EXPECT_EQ(SetMode(port, 77), 0);
  Disconnect(port);
  // WaitExit instead of StopSim, because the process has to end on its own once the connection is
  // gone.
  EXPECT_EQ(test::WaitExit(sim.child, 5000), 0);
  struct stat st{};
  EXPECT_NE(lstat(path_.c_str(), &st), 0) << "socket left behind";
}

TEST_F(SimPathTest, HelpDocumentsTheSwitchesAndBadSwitchesAreRefused) {
  test::Child child = test::Spawn({TAVMUX_SIM_PATH, "--help"});
  std::string help;
  for (;;) {
    bool timedOut = false;
    const std::string line = test::ReadLine(child, 3000, &timedOut);
    // An empty line alone does not end the loop, since the help may contain blank lines. The end
    // is an empty line with the output already closed, or a timeout.
    if (timedOut || (line.empty() && child.outputFd < 0)) break;
    help += line + "\n";
  }
  EXPECT_EQ(test::WaitExit(child, 3000), 0);
  for (const char* name : {"--socket", "--device-id", "--save", "--socket-mode", "--refuse", "--late",
                           "--never", "--fault", "--after", "--on", "--pieces", "--trace", "--grant", "--wire"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  // Status 2 sets a bad command line apart from the 1 returned for an unusable path. Unknown
  // names, unknown values, a switch without its partner and a malformed value are all treated
  // alike.
  EXPECT_EQ(RunToExit({"--no-such-switch"}), 2);
  EXPECT_EQ(RunToExit({"--refuse", "nothing"}), 2);
  EXPECT_EQ(RunToExit({"--after", "1"}), 2);  // --after belongs to a --fault
  EXPECT_EQ(RunToExit({"--wire", "40MB"}), 2);
}

}  // namespace
}  // namespace tavmux::simtest
