// The order of one poll over several ports: each qualifying port's stream channels are
// replenished in slot order, then one packet is read from that port, before the next port;
// the outcome is the last polled port's.
#include <map>
#include <string>

#include "channels/poll.h"
#include "imports/port_io.h"
#include "mlc/mlc_fixture.h"

namespace tavmux::test {
namespace {

constexpr int32_t kHandles[kPortCount] = {0x61, 0x62, 0x63};

// Three ports at once, each with the bytes its peripheral has sent. Writes always succeed.
// The calls are kept as a trace: "W<handle> <bytes>" for a write, "R<handle>" for one or
// more reads in a row on the same handle, "E<handle> <mode>", "C<handle>".
struct Ports {
  std::map<int32_t, Bytes> input;
  std::map<int32_t, uint32_t> lastError;
  std::vector<std::string> trace;
  ScriptedPort* clock = nullptr;  // its fake clock moves when a wait finds nothing

  void Note(const std::string& event) {
    if (event[0] == 'R' && !trace.empty() && trace.back() == event) return;
    trace.push_back(event);
  }
};
Ports* ports = nullptr;

std::string H(int32_t handle) {
  char out[8];
  std::snprintf(out, sizeof(out), "%x", handle);
  return out;
}

int32_t FakeOpen(const char*, int32_t) { return -1; }
int32_t FakeClose(int32_t h) {
  ports->Note("C" + H(h));
  return 1;
}
int32_t FakeRead(int32_t h, void* buffer, uint32_t count, uint32_t* received) {
  ports->Note("R" + H(h));
  Bytes& in = ports->input[h];
  const std::size_t n = std::min<std::size_t>(count, in.size());
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint8_t*>(buffer));
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  *received = static_cast<uint32_t>(n);
  ports->lastError[h] = n < count ? 512 : 0;  // a short read, as the port library reports it
  return n < count ? 0 : 1;
}
int32_t FakeWrite(int32_t h, const void* buffer, uint32_t count, uint32_t* written) {
  ports->Note("W" + H(h) + " " + HexDump(static_cast<const uint8_t*>(buffer), count));
  *written = count;
  return 1;
}
int32_t FakeEscape(int32_t h, uint32_t, void* in, void*) {
  ports->Note("E" + H(h) + " " + std::to_string(*static_cast<uint8_t*>(in)));
  return 1;
}
uint32_t FakeLastError(int32_t h) { return ports->lastError[h]; }
int32_t FakeWait(int32_t h, uint32_t timeoutMs) {
  if (!ports->input[h].empty()) return 1;
  ports->clock->AdvanceClock(timeoutMs);
  return 0;
}

constexpr PortIo kFakePorts = {FakeOpen, FakeClose, FakeRead, FakeWrite,
                               FakeEscape, FakeLastError, FakeWait};

class PollOrderTest : public MlcFixture {
 protected:
  void SetUp() override {
    MlcFixture::SetUp();
    fake_.clock = &port_;
    ports = &fake_;
    previous_ = &Port();
    SetPortIo(&kFakePorts);
  }
  void TearDown() override {
    if (ModuleAttached()) {
      for (int port = 0; port < kPortCount; ++port) {
        ForgetChannels(port);
        Link(port).initialized = 0;
        Link(port).port = 0;
      }
    }
    SetPortIo(previous_);
    ports = nullptr;
    MlcFixture::TearDown();
  }

  // A link up by hand on its own handle.
  void Up(int port) {
    Link(port).port = kHandles[port];
    Link(port).initialized = 1;
  }
  StreamChannel& Stream(int port, int slot, int record, uint16_t consumed) {
    const auto peer = static_cast<uint8_t>(2 + slot);
    Link(port).sockets[slot] = SocketEntry{1, 1024, 1024, peer, 0};
    StreamChannel& c = AddStream(port, slot, record, peer);
    c.socketEntry = slot;
    c.bytesConsumed = consumed;
    return c;
  }
  std::string W(int port, const Bytes& bytes) { return "W" + H(kHandles[port]) + " " + HexDump(bytes); }
  std::string R(int port) { return "R" + H(kHandles[port]); }

  Ports fake_;
  const PortIo* previous_ = nullptr;
};

TEST_F(PollOrderTest, EachPortIsReplenishedInSlotOrderThenReadBeforeTheNext) {
  Up(0);
  Up(1);  // up, but without channels: not polled
  Up(2);
  Stream(0, 2, 1, 1024);
  Stream(0, 0, 5, 2048);
  Stream(2, 1, 0, 100);  // less than a unit: nothing due
  fake_.input[kHandles[0]] = Concat({CreditReply(0), CreditReply(0), PeerCreditRequest(0x80, 2, 1)});
  EXPECT_EQ(PollStep(), Nothing) << "port 2 had nothing, and it was polled last";
  EXPECT_EQ(fake_.trace, (std::vector<std::string>{
                             W(0, CreditCommand(0x80, 2, 2)), R(0),
                             W(0, CreditCommand(0x82, 4, 1)), R(0),
                             W(0, CreditRequestAnswer()), R(2)}));
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_IDLE, 10000}}));
}

TEST_F(PollOrderTest, TheLastPolledPortDecidesTheOutcome) {
  Up(0);
  Up(2);
  Stream(0, 0, 0, 0);
  Stream(2, 0, 1, 0);
  State().pollState = kPollIdle;
  fake_.input[kHandles[2]] = PeerCreditRequest(0x80, 2, 1);
  EXPECT_EQ(PollStep(), Handled);
  EXPECT_EQ(fake_.trace,
            (std::vector<std::string>{R(0), R(2), W(2, CreditRequestAnswer())}));
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_ACTIVE, 10000}}));
}

TEST_F(PollOrderTest, AFailingPortIsResetAndThePollGoesOnWithTheNext) {
  Up(0);
  Up(2);
  Stream(0, 0, 0, 0);
  Stream(2, 0, 1, 0);
  fake_.input[kHandles[0]] = Header(0, 0, 6);  // an empty transaction packet
  EXPECT_EQ(PollStep(), Nothing);
  // Port 0: Error 0, then the reset ends its last channel in order (Exit, unanswered).
  const std::vector<std::string> expected = {
      R(0), W(0, ErrorPacket(0)), W(0, ExitCommand()), R(0), "E61 0", W(0, {0x00}), "C61", R(2)};
  EXPECT_EQ(fake_.trace, expected);
  EXPECT_EQ(Link(0).initialized, 0u);
  EXPECT_EQ(Link(2).channelCount, 1);
  EXPECT_EQ(State().pollState, kPollIdle);
  const std::vector<Posted> host = HostMessages();
  EXPECT_NE(std::find(host.begin(), host.end(), Posted{WM_MLC_POLL, MLC_POLL_IDLE, 10000}),
            host.end());
}

}  // namespace
}  // namespace tavmux::test
