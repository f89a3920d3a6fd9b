// Peers that turn on the other side cost a bounded time and memory, and only their own
// port or connection: a server that hands over a pipe as its wake-up, tries to cut the ring
// short under the client's mapping, or floods the socket (against libmorven); a client
// that never reads its answers, piles up requests behind a wait, or opens sessions and
// connections without end (against the serving library, through tavmux-sim).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "support/simulator.h"
#include "support/sandbox.h"
#include "vport_ring.h"
#include "vport_wire.h"

namespace tavmux::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The peak resident size of this process so far, in KiB.
long PeakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class HostileServerTest : public ::testing::Test {
 protected:
  void Start(const char* mode) {
    const std::string socketPath = sandbox_.Directory() + "/hostile.sock";
    server_ = Spawn({BuiltProgram("tests/morven/hostile_server"), socketPath, mode});
    ASSERT_EQ(ReadLine(server_, 10000), "listening " + socketPath);
    setenv("TAVMUX_PORTS", ("LPT1=sim:" + socketPath).c_str(), 1);
  }
  void TearDown() override {
    if (server_.pid > 0) {
      Kill(server_, SIGKILL);
      WaitExit(server_, 10000);
    }
  }
  Sandbox sandbox_;
  Child server_;
};

// A pipe that nobody reads blocks its writer once full: a client that took it for the wake-up
// would hang in its next write. The open refuses it at once instead.
TEST_F(HostileServerTest, APipeOfferedAsTheWakeUpFailsTheOpen) {
  ASSERT_NO_FATAL_FAILURE(Start("pipe"));
  const auto start = Clock::now();
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  EXPECT_LE(MsSince(start), 3000);
  const std::string reason = VCOMM_LastOpenFailure();
  EXPECT_NE(reason.find("the wake-up descriptor is not an eventfd; refusing it"), std::string::npos) << reason;
}

// The host's own wake-up must be an eventfd too: a pipe of the server's would keep the
// host's sleep readable or never wake it, and its reads would block.
TEST_F(HostileServerTest, APipeOfferedAsTheHostsWakeUpFailsTheOpen) {
  ASSERT_NO_FATAL_FAILURE(Start("host-pipe"));
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  const std::string reason = VCOMM_LastOpenFailure();
  EXPECT_NE(reason.find("the host's wake-up descriptor is not an eventfd; refusing it"), std::string::npos) << reason;
}

// The ring is sealed at its size before it is handed over: the server's own attempt to cut
// it short fails, and the client goes on using its mapping (a cut would end it by SIGBUS).
TEST_F(HostileServerTest, ARingCannotBeCutShortUnderTheClient) {
  ASSERT_NO_FATAL_FAILURE(Start("truncate"));
  const int32_t handle = VCOMM_OpenComm("LPT1", -1);
  ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  EXPECT_EQ(ReadLine(server_, 10000), "opened");
  const std::string said = ReadLine(server_, 10000);
  EXPECT_EQ(said.rfind("truncate refused: Operation not permitted, size ", 0), 0u) << said;
  EXPECT_NE(said.find(std::to_string(vport::kRingObjectSize)), std::string::npos) << said;
  // Every byte of both directions is touched: the writes fill the ring to the host's side...
  const std::vector<uint8_t> piece(65535, 0x42);
  for (int i = 0; i < 4; ++i) {
    uint32_t written = 0;
    EXPECT_EQ(VCOMM_WriteComm(handle, piece.data(), static_cast<uint32_t>(piece.size()), &written), 1);
    EXPECT_EQ(written, piece.size());
  }
  // ...and the reads look at the other.
  std::array<uint8_t, 256> bytes{};
  uint32_t received = 7;
  VCOMM_ReadComm(handle, bytes.data(), bytes.size(), &received);
  EXPECT_EQ(received, 0u);
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, bytes.data()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 2, count - 2), "MDL:HOST;");
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  EXPECT_EQ(ReadLine(server_, 10000), "closed");
}

// A server that sends without end fills no more than a bounded receive buffer: the port
// fails at the next look at the socket, and the client hangs up.
TEST_F(HostileServerTest, AFloodingServerFailsThePortInBoundedTimeAndMemory) {
  ASSERT_NO_FATAL_FAILURE(Start("flood"));
  const long before = PeakKib();
  const int32_t handle = VCOMM_OpenComm("LPT1", -1);
  ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  EXPECT_EQ(ReadLine(server_, 10000), "opened");
  std::array<uint8_t, 256> bytes{};
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, bytes.data()), 1);
  EXPECT_EQ(ReadLine(server_, 10000), "flooding");
  const auto start = Clock::now();
  uint32_t error = VCOMM_ERROR_NONE;
  while (MsSince(start) < 5000) {
    uint32_t received = 0;
    if (VCOMM_ReadComm(handle, bytes.data(), bytes.size(), &received) == 0) {
      error = VCOMM_GetLastError(handle);
      if (error != VCOMM_ERROR_SHORT_READ) break;
    }
  }
  EXPECT_LE(MsSince(start), 1000);
  EXPECT_EQ(error, VCOMM_ERROR_IO);
  EXPECT_LT(PeakKib() - before, 16 * 1024) << "KiB more at the peak";
  VCOMM_CloseComm(handle);
  const std::string said = ReadLine(server_, 10000);
  EXPECT_EQ(said.rfind("client hung up after ", 0), 0u) << said;
}

// ---- The serving library against raw clients -------------------------------------------

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

std::string Frame(uint8_t kind, const std::string& payload = "") {
  return std::string{static_cast<char>(kind), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size())} +
         payload;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads what comes until the peer hangs up or `timeoutMs` passes; *ended tells which.
std::string ReadUntilEnd(int fd, int timeoutMs, bool* ended) {
  std::string got;
  *ended = false;
  const auto start = Clock::now();
  while (MsSince(start) < timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      *ended = true;
      break;
    }
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// The first frame of `bytes`: its kind, and its payload in *payload.
uint8_t FirstFrame(const std::string& bytes, std::string* payload) {
  if (bytes.size() < 3) return 0;
  const size_t length = static_cast<uint8_t>(bytes[1]) << 8 | static_cast<uint8_t>(bytes[2]);
  *payload = bytes.substr(3, length);
  return static_cast<uint8_t>(bytes[0]);
}

class ServingLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socketPath_ = sandbox_.Directory() + "/sim.sock";
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = socketPath_}));
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    EXPECT_EQ(test::StopSim(sim_), 0);
  }
  // A new connection, closed at teardown.
  int Connection() {
    const int fd = Connect(socketPath_);
    EXPECT_GE(fd, 0);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A connection with a session of its own (on the socket alone); -1 when it was not opened.
  int Session() {
    const int fd = Connection();
    if (fd < 0 || !SendAll(fd, Frame(vport::kOpen))) return -1;
    char answer[7];
    return recv(fd, answer, sizeof(answer), MSG_WAITALL) == 7 && answer[0] == vport::kOpened ? fd : -1;
  }
  // True when the server still opens a session for a newcomer.
  bool StillServes() {
    const int fd = Session();
    if (fd < 0) return false;
    fds_.pop_back();
    close(fd);
    return true;
  }

  Sandbox sandbox_;
  std::string socketPath_;
  Child sim_;
  std::vector<int> fds_;
};

// Past kMaxSessions the open is refused in words, through libmorven too; one session less
// and the next open works again.
TEST_F(ServingLimitsTest, SessionsPastTheCapAreRefusedInWords) {
  std::vector<int> sessions;
  for (size_t i = 0; i < vport::kMaxSessions; ++i) {
    sessions.push_back(Session());
    ASSERT_GE(sessions.back(), 0) << "session " << i;
  }
  const int refused = Connection();
  ASSERT_TRUE(SendAll(refused, Frame(vport::kOpen)));
  bool ended = false;
  std::string payload;
  EXPECT_EQ(FirstFrame(ReadUntilEnd(refused, 5000, &ended), &payload), vport::kRefused);
  EXPECT_TRUE(ended);
  EXPECT_EQ(payload, "128 port sessions of this user are open already, the most one server keeps");

  setenv("TAVMUX_PORTS", ("LPT1=sim:" + socketPath_).c_str(), 1);
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  const std::string reason = VCOMM_LastOpenFailure();
  EXPECT_NE(reason.find("refused the open: 128 port sessions of this user are open already"), std::string::npos)
      << reason;

  shutdown(sessions.front(), SHUT_RDWR);  // its session goes with its only connection
  const auto start = Clock::now();
  int32_t handle = 0;
  while (handle <= 0 && MsSince(start) < 5000) handle = VCOMM_OpenComm("LPT1", -1);
  EXPECT_GT(handle, 0) << VCOMM_LastOpenFailure();
  if (handle > 0) {
    EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  }
}

// Past kMaxConnections a newcomer is told why and hung up on at once.
TEST_F(ServingLimitsTest, ConnectionsPastTheCapAreRefusedInWords) {
  for (size_t i = 0; i < vport::kMaxConnections; ++i) ASSERT_GE(Connection(), 0) << "connection " << i;
  // The server takes them one by one; a session on the last shows it took them all.
  const int last = fds_.back();
  ASSERT_TRUE(SendAll(last, Frame(vport::kOpen)));
  char answer[7];
  ASSERT_EQ(recv(last, answer, sizeof(answer), MSG_WAITALL), 7);
  const int refused = Connection();
  bool ended = false;
  std::string payload;
  EXPECT_EQ(FirstFrame(ReadUntilEnd(refused, 5000, &ended), &payload), vport::kRefused);
  EXPECT_TRUE(ended);
  EXPECT_EQ(payload, "512 connections of this user are open already");
  close(fds_.front());
  fds_.erase(fds_.begin());
  const auto start = Clock::now();
  bool served = false;
  while (!served && MsSince(start) < 5000) served = StillServes();
  EXPECT_TRUE(served);
}

struct BacklogCase {
  const char* name;
  bool waitFirst;       // a long kWait holds every request behind it
  size_t requestBytes;  // device ID requests sent, 3 bytes each
};
void PrintTo(const BacklogCase& c, std::ostream* out) { *out << c.name; }

class BacklogTest : public ServingLimitsTest, public ::testing::WithParamInterface<BacklogCase> {};

// A client that sends requests and reads none of the answers (or sends them behind a wait
// that holds them) is hung up on once the bound is passed, long before all of them are
// answered; the server goes on serving everyone else.
TEST_P(BacklogTest, AClientPastTheBoundIsDropped) {
  const BacklogCase& c = GetParam();
  const int fd = Session();
  ASSERT_GE(fd, 0);
  if (c.waitFirst) {
    ASSERT_TRUE(SendAll(fd, Frame(vport::kWait, std::string("\x00\x00\xea\x60", 4))));
  }
  // Each is answered with the device ID: more than 40 bytes.
  const size_t requests = c.requestBytes / 3;
  std::string bytes;
  for (size_t i = 0; i < requests; ++i) bytes += Frame(vport::kDeviceIdRequest);
  // Once the server has dropped us it takes no more: what was sent until then is enough.
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Hung up on without our reading anything.
  pollfd hungUp{fd, POLLRDHUP, 0};
  EXPECT_EQ(poll(&hungUp, 1, 10000), 1);
  EXPECT_NE(hungUp.revents & (POLLRDHUP | POLLHUP), 0) << "still connected after the flood";
  bool ended = false;
  const std::string answers = ReadUntilEnd(fd, 10000, &ended);
  EXPECT_TRUE(ended);
  EXPECT_LT(answers.size(), requests * 40) << "every request was answered";
  EXPECT_TRUE(StillServes());
}

// 100 KB of requests fit in the socket and the server's buffer for them, their answers
// (1.9 MB) do not; behind the wait, 2 MB of requests do not fit either.
INSTANTIATE_TEST_SUITE_P(Clients, BacklogTest,
                         ::testing::Values(BacklogCase{"AnswersLeftUnread", false, 100000},
                                           BacklogCase{"RequestsHeldBehindAWait", true, 2000000}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
