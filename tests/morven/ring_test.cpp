// The virtual port's shared-memory rings: byte-exact transfers between processes, the
// faults a killed process leaves, and ring objects that must not be trusted.
//
// The server is ring_server (the serving library with a peripheral that checks and makes
// known byte streams); the second host process is ring_child.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "morven_test_util.h"
#include "ring_stream.h"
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

// The fields of ring_server's device ID ("RX:n;BAD:offset;TX:n;"); rx -1 when it failed.
struct Counts {
  long long rx = -1;
  long long bad = -2;
  long long tx = -1;
};

Counts PeripheralCounts(int32_t handle) {
  Counts counts;
  std::array<uint8_t, 256> id{};
  uint32_t count = 255;
  if (VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()) != 1 || count < 2) return counts;
  const std::string text(reinterpret_cast<const char*>(id.data()) + 2, count - 2);
  auto field = [&](const char* name) {
    const size_t at = text.find(name);
    return at == std::string::npos ? -3 : std::atoll(text.c_str() + at + std::strlen(name));
  };
  counts.rx = field("RX:");
  counts.bad = field("BAD:");
  counts.tx = field("TX:");
  return counts;
}

// A read on a failed port: nothing, and the failure as the last error (which is returned).
uint32_t FailedRead(int32_t handle) {
  std::array<uint8_t, 16> buffer{};
  uint32_t received = 9;
  EXPECT_EQ(VCOMM_ReadComm(handle, buffer.data(), buffer.size(), &received), 0);
  EXPECT_EQ(received, 0u);
  const uint32_t error = VCOMM_GetLastError(handle);
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);
  return error;
}

bool WriteAll(int32_t handle, const uint8_t* bytes, size_t n) {
  uint32_t written = 0;
  return VCOMM_WriteComm(handle, bytes, static_cast<uint32_t>(n), &written) == 1 && written == n;
}

class RingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle > 0) VCOMM_CloseComm(handle);
    for (Child* child : {&child_, &server}) {
      if (child->pid > 0) {
        Kill(*child, SIGKILL);
        WaitExit(*child, 10000);
      }
    }
  }

  // Starts ring_server on the sandbox's socket (rings made in the sandbox's runtime
  // directory) and maps LPT1 to it.
  void StartServer(const std::vector<std::string>& extra = {}) {
    socketPath = sandbox.Directory() + "/ring.sock";
    std::vector<std::string> argv = {BuiltProgram("tests/morven/ring_server"), "--socket", socketPath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server = Spawn(argv, {"XDG_RUNTIME_DIR=" + sandbox.Directory()});
    ASSERT_EQ(ReadLine(server, 10000), "listening " + socketPath);
    setenv("TAVMUX_PORTS", ("LPT1=sim:" + socketPath).c_str(), 1);
  }

  void Open() {
    handle = VCOMM_OpenComm("LPT1", -1);
    ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  }

  Sandbox sandbox;
  std::string socketPath;
  Child server;
  Child child_;
  int32_t handle = 0;
};

// 256 MiB each way at once: this process writes in pieces of random size while another
// process reads in pieces of random size, and the server takes and hands out pieces of
// random size; both streams are checked byte for byte where they arrive.
TEST_F(RingTest, TwoHundredFiftySixMiBCrossEachWayByteExactBetweenProcesses) {
  constexpr uint64_t kTotal = 256ull << 20;
  ASSERT_NO_FATAL_FAILURE(StartServer({"--produce", std::to_string(kTotal)}));
  ASSERT_NO_FATAL_FAILURE(Open());
  child_ = Spawn({BuiltProgram("tests/morven/ring_child"), std::to_string(handle), "read", std::to_string(kTotal)});

  std::vector<uint8_t> piece(65535);
  Pieces pieces{12345};
  uint64_t sent = 0;
  while (sent < kTotal) {
    const size_t n = std::min<uint64_t>(NextPiece(pieces, piece.size()), kTotal - sent);
    StreamBytes(kHostStream, sent, piece.data(), n);
    ASSERT_TRUE(WriteAll(handle, piece.data(), n)) << "at " << sent << ": error " << VCOMM_GetLastError(handle);
    sent += n;
  }
  EXPECT_EQ(ReadLine(child_, 120000), "read " + std::to_string(kTotal) + " bad -1");
  EXPECT_EQ(WaitExit(child_, 10000), 0);
  const Counts counts = PeripheralCounts(handle);
  EXPECT_EQ(counts.rx, static_cast<long long>(kTotal));
  EXPECT_EQ(counts.bad, -1);
  EXPECT_EQ(counts.tx, static_cast<long long>(kTotal));
  ASSERT_EQ(VCOMM_CloseComm(handle), 1);
  handle = 0;
  EXPECT_EQ(ReadLine(server, 10000),
            "session 1 received " + std::to_string(kTotal) + " bad -1 sent " + std::to_string(kTotal) +
                " (closed by the host)");
}

// A reader sleeping in a wait and a writer in full flow; the server is killed. Every call
// after that fails within 100 ms (the sleeping wait too), and a new server on the same
// socket serves the next open.
TEST_F(RingTest, AServerKilledMidTransferFailsEveryLaterCallAtOnceAndTheNextOpenWorks) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--produce", std::to_string(1ull << 40)}));
  ASSERT_NO_FATAL_FAILURE(Open());
  std::atomic<bool> killed{false};
  std::atomic<int64_t> readerFailedAfterMs{-1};
  Clock::time_point killedAt;
  std::atomic<uint64_t> readBytes{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      uint32_t received = 0;
      VCOMM_ReadComm(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &received);
      readBytes += received;
      const uint32_t error = received == 0 ? VCOMM_GetLastError(handle) : VCOMM_ERROR_NONE;
      const bool failed = (error != VCOMM_ERROR_NONE && error != VCOMM_ERROR_SHORT_READ) ||
                          (received == 0 && VCOMM_WaitForInput(handle, 10000) < 0);
      if (failed) {
        if (killed) readerFailedAfterMs = MsSince(killedAt);
        return;
      }
    }
  });
  std::vector<uint8_t> piece(65535);
  uint64_t sent = 0;
  const auto start = Clock::now();
  while (MsSince(start) < 200) {
    StreamBytes(kHostStream, sent, piece.data(), piece.size());
    ASSERT_TRUE(WriteAll(handle, piece.data(), piece.size()));
    sent += piece.size();
  }
  EXPECT_GT(readBytes.load(), 0u);
  killedAt = Clock::now();
  killed = true;
  Kill(server, SIGKILL);
  // The first write that fails, then every kind of call, each failing promptly.
  int64_t firstFailureMs = -1;
  while (MsSince(killedAt) < 1000) {
    if (!WriteAll(handle, piece.data(), piece.size())) {
      firstFailureMs = MsSince(killedAt);
      break;
    }
  }
  EXPECT_GE(firstFailureMs, 0);
  EXPECT_LE(firstFailureMs, 100);
  reader.join();
  EXPECT_GE(readerFailedAfterMs.load(), 0);
  EXPECT_LE(readerFailedAfterMs.load(), 100);
  EXPECT_EQ(WaitExit(server, 10000), -SIGKILL);
  // Its ring objects were memory files without a name: the killed server left nothing in
  // the runtime directory (which it never needed).
  std::error_code absent;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.Directory() + "/tavmux", absent),
                          std::filesystem::directory_iterator{}),
            0);

  const auto calls = Clock::now();
  std::array<uint8_t, 256> buffer{};
  FailedRead(handle);
  EXPECT_FALSE(WriteAll(handle, piece.data(), 10));
  uint8_t mode = VCOMM_MODE_MLC;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, buffer.data()), 0);
  EXPECT_EQ(VCOMM_WaitForInput(handle, 5000), -1);
  EXPECT_LE(MsSince(calls), 100);
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  handle = 0;

  ASSERT_NO_FATAL_FAILURE(StartServer({"--produce", "1000"}));
  ASSERT_NO_FATAL_FAILURE(Open());
  StreamBytes(kHostStream, 0, piece.data(), 5000);
  EXPECT_TRUE(WriteAll(handle, piece.data(), 5000));
  const std::string back = ReadWithin(handle, 1000, 5000);
  ASSERT_EQ(back.size(), 1000u);
  EXPECT_EQ(FirstMismatch(kPeripheralStream, 0, reinterpret_cast<const uint8_t*>(back.data()), back.size()), -1);
  const Counts counts = PeripheralCounts(handle);
  EXPECT_EQ(counts.rx, 5000);
  EXPECT_EQ(counts.bad, -1);
}

// Other processes write on the handle and are killed in the middle of their writes, most
// often while they hold the ring's producer side. The session stays whole for the rest:
// what the peripheral got is exactly the stream up to the last write that completed, and
// this process goes on writing, reading and escaping.
TEST_F(RingTest, HostsKilledWhileWritingLeaveTheSessionWholeForTheOthers) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--produce", "100000"}));
  ASSERT_NO_FATAL_FAILURE(Open());
  Pieces delays{99};
  for (int round = 0; round < 8; ++round) {
    child_ = Spawn({BuiltProgram("tests/morven/ring_child"), std::to_string(handle), "write"});
    ASSERT_EQ(ReadLine(child_, 20000), "writing");
    usleep(static_cast<useconds_t>(1000 * NextPiece(delays, 20)));
    Kill(child_, SIGKILL);
    EXPECT_EQ(WaitExit(child_, 10000), -SIGKILL);
    child_ = Child{};
  }
  Counts before = PeripheralCounts(handle);
  ASSERT_GT(before.rx, 0);
  EXPECT_EQ(before.bad, -1);
  std::vector<uint8_t> piece(65535);
  const auto start = Clock::now();
  uint64_t offset = static_cast<uint64_t>(before.rx);
  for (int i = 0; i < 20; ++i) {
    StreamBytes(kHostStream, offset, piece.data(), piece.size());
    ASSERT_TRUE(WriteAll(handle, piece.data(), piece.size()));
    offset += piece.size();
  }
  EXPECT_LE(MsSince(start), 5000);
  const Counts after = PeripheralCounts(handle);
  EXPECT_EQ(after.rx, static_cast<long long>(offset));
  EXPECT_EQ(after.bad, -1);
  const std::string back = ReadWithin(handle, 100000, 10000, 65535);
  ASSERT_EQ(back.size(), 100000u) << "error " << VCOMM_GetLastError(handle);
  EXPECT_EQ(FirstMismatch(kPeripheralStream, 0, reinterpret_cast<const uint8_t*>(back.data()), back.size()), -1);
}

// Calls take effect in the order they were made, across processes and across the two
// paths: bytes another process wrote through the ring are all taken before an escape made
// after that write is answered, every time.
TEST_F(RingTest, AnEscapeAfterAnotherProcesssWriteSeesThatWrite) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Open());
  std::vector<std::string> argv = {BuiltProgram("tests/morven/port_child"), std::to_string(handle)};
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) argv.push_back("write:0102030405");
  argv.push_back("hold");
  child_ = Spawn(argv);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(ReadLine(child_, 20000), "write 1 5 0");
    // The child goes on writing meanwhile: at least the writes it reported are seen, and
    // only whole ones.
    const long long rx = PeripheralCounts(handle).rx;
    EXPECT_GE(rx, 5 * (i + 1)) << "after write " << i;
    EXPECT_EQ(rx % 5, 0);
  }
  EXPECT_EQ(ReadLine(child_, 20000), "holding");
  EXPECT_EQ(PeripheralCounts(handle).rx, 5 * kRounds);
  // The tightest case: the escape right behind the write, often in the same wake-up of the
  // server.
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(WriteAll(handle, bytes, sizeof(bytes)));
    ASSERT_EQ(PeripheralCounts(handle).rx, 5 * (kRounds + i)) << "after write " << i;
  }
}

// A peripheral that hangs up in the middle of a packet: what it sent before is read, every
// byte, and only then does the port fail (a port failure, not a closed handle).
TEST(RingHangUp, WhatThePeripheralSentBeforeItHungUpIsReadThenThePortFails) {
  Sandbox sandbox;
  Child sim;
  ASSERT_NE(StartSimulator(sandbox, sim, "MFG:T;", {"--fault", "drop", "--after", "1"}), "");
  const int32_t handle = VCOMM_OpenComm("LPT1", -1);
  ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  uint8_t mode = VCOMM_MODE_MLC;
  ASSERT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 1);
  const uint8_t init[] = {0, 0, 0, 8, 0, 0, 0, 3};
  ASSERT_TRUE(WriteAll(handle, init, sizeof(init)));
  // The Init reply (9 bytes), then half a header (3): all of it, whenever the reads come.
  usleep(200 * 1000);
  const std::string got = ReadWithin(handle, 12, 5000);
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(got.substr(9), std::string(3, '\0'));
  EXPECT_EQ(FailedRead(handle), VCOMM_ERROR_DISCONNECTED);
  EXPECT_EQ(VCOMM_WaitForInput(handle, 5000), -1);
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  EXPECT_EQ(test::StopSim(sim), 0);
}

// The opener dies before any other process used the handle: the open is kept for the
// grace period, so a process that meets the handle later joins it and finds it whole; past
// the grace period, with nobody on it, the handle is gone for good.
TEST_F(RingTest, AnOpenOutlivesItsOpenerForTheGracePeriodThenTheHandleIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--produce", "300", "--grace", "300"}));
  for (const bool joinInTime : {true, false}) {
    SCOPED_TRACE(joinInTime ? "joined in time" : "joined too late");
    // Two bytes that are not the host stream: the peripheral counts them and finds byte 0 off.
    Child opener = Spawn({BuiltProgram("tests/morven/port_child"), "open", "write:0102", "hold"});
    const std::string opened = ReadLine(opener, 20000);
    ASSERT_EQ(opened.rfind("handle ", 0), 0u) << opened;
    handle = static_cast<int32_t>(std::stol(opened.substr(7)));
    EXPECT_EQ(ReadLine(opener, 20000), "write 1 2 0");
    EXPECT_EQ(ReadLine(opener, 20000), "holding");
    Kill(opener, SIGKILL);
    EXPECT_EQ(WaitExit(opener, 10000), -SIGKILL);
    if (joinInTime) {
      const Counts counts = PeripheralCounts(handle);
      EXPECT_EQ(counts.rx, 2);
      EXPECT_EQ(ReadWithin(handle, 300, 5000).size(), 300u);
      EXPECT_EQ(VCOMM_CloseComm(handle), 1);
      const std::string line = ReadLine(server, 5000);
      EXPECT_NE(line.find("received 2 bad 0 sent 300 (closed by the host)"), std::string::npos) << line;
    } else {
      usleep(800 * 1000);
      const auto start = Clock::now();
      EXPECT_EQ(FailedRead(handle), VCOMM_ERROR_BAD_HANDLE);
      EXPECT_EQ(VCOMM_WaitForInput(handle, 5000), -1);
      EXPECT_LE(MsSince(start), 1000);
      const std::string line = ReadLine(server, 5000);
      EXPECT_NE(line.find("received 2 bad 0 sent 300 (its last connection went)"), std::string::npos) << line;
    }
    handle = 0;
  }
}

// The ring locks themselves: a host process killed while it holds one leaves it to the next
// taker, and one that holds it and does not go on makes the others wait a bounded time only.
TEST(RingLock, ALockWhoseHolderDiedIsTakenOverAndALiveHolderIsWaitedForABoundedTime) {
  Sandbox sandbox;
  vport::RingHeader* ring = nullptr;
  std::string error;
  const int fd = vport::MakeRingObject(42, &ring, &error);
  ASSERT_GE(fd, 0) << error;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const bool locked = vport::LockRing(&ring->producerLock, 1000);
    const char byte = locked ? 'L' : 'F';
    [[maybe_unused]] const ssize_t ignored = write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'L');
  // While the holder lives (here: sleeps) the lock is not taken, and the wait for it is bounded.
  const auto start = Clock::now();
  EXPECT_FALSE(vport::LockRing(&ring->producerLock, 200));
  EXPECT_GE(MsSince(start), 150);
  EXPECT_LE(MsSince(start), 2000);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(vport::LockRing(&ring->producerLock, 1000));
  EXPECT_EQ(pthread_mutex_unlock(&ring->producerLock), 0);
  EXPECT_TRUE(vport::LockRing(&ring->producerLock, 1000));
  EXPECT_EQ(pthread_mutex_unlock(&ring->producerLock), 0);
  close(ready[0]);
  close(ready[1]);
  vport::UnmapRing(ring);
  close(fd);
}

// ---- Ring objects that are refused -----------------------------------------------------

// A server that answers one open with rings made as the test says.
class FakeRingServer {
 public:
  FakeRingServer(const std::string& path, int ringFd) : ringFd_(ringFd) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(listenFd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRingServer() {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  bool closed() const { return closed_; }

 private:
  void Serve() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uint8_t request[16];
    if (recv(fd, request, 4, 0) == 4 && request[0] == vport::kOpen) {
      const uint8_t answer[] = {vport::kOpened, 0, 6, 0, 0, 0, 77, static_cast<uint8_t>(vport::kRingVersion), 0};
      const int wake = eventfd(0, EFD_CLOEXEC);
      const int hostWake = eventfd(0, EFD_CLOEXEC);
      const int fds[3] = {ringFd_, wake, hostWake};
      EXPECT_EQ(vport::SendWithDescriptors(fd, answer, sizeof(answer), fds, 3), static_cast<long>(sizeof(answer)));
      close(wake);
      close(hostWake);
      // The library ends the session it refused.
      if (recv(fd, request, 3, MSG_WAITALL) == 3 && request[0] == vport::kClose) {
        closed_ = true;
        const uint8_t closedFrame[] = {vport::kClosed, 0, 0};
        send(fd, closedFrame, sizeof(closedFrame), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }

  int listenFd_ = -1;
  int ringFd_ = -1;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

enum class Kind { SealedMemory, PlainFile };

struct RefusedCase {
  const char* name;
  Kind kind;
  unsigned seals;  // added after the object is laid out (SealedMemory)
  off_t size;
  mode_t mode;
  uid_t owner;  // 0: this user
  bool laidOut;
  const char* reason;
};

constexpr unsigned kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr off_t kSize = static_cast<off_t>(vport::kRingObjectSize);

class RingRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Every case is right in all but one point. A server could shrink a plain file or a memory
// file without seals under the host's mapping (the host's next touch: SIGBUS): both are
// refused at the open like the rest.
TEST_P(RingRefusedTest, AnOpenOfferedSuchARingObjectFailsAndSaysWhy) {
  const RefusedCase& c = GetParam();
  if (c.owner != 0 && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Sandbox sandbox;
  const int fd = c.kind == Kind::PlainFile
                     ? open(sandbox.Directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                     : memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd, c.size), 0);
  if (c.laidOut) {
    vport::RingHeader header{};
    header.magic = vport::kRingMagic;
    header.version = vport::kRingVersion;
    header.token = 77;
    header.capacity = static_cast<uint32_t>(vport::kRingCapacity);
    header.objectSize = vport::kRingObjectSize;
    ASSERT_EQ(pwrite(fd, &header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
  }
  ASSERT_EQ(fchmod(fd, c.mode), 0);
  if (c.owner != 0) {
    ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
  }
  if (c.seals != 0) {
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, c.seals), 0) << std::strerror(errno);
  }
  const std::string socketPath = sandbox.Directory() + "/fake.sock";
  {
    FakeRingServer fake(socketPath, fd);
    setenv("TAVMUX_PORTS", ("LPT1=sim:" + socketPath).c_str(), 1);
    EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
    const std::string reason = VCOMM_LastOpenFailure();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_NE(reason.find("refusing"), std::string::npos) << reason;
    EXPECT_TRUE(fake.closed());  // the refused session is ended, not left to its grace period
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, RingRefusedTest,
    ::testing::Values(
        RefusedCase{"too_small", Kind::SealedMemory, kSealed, kSize - 4096, 0600, 0, true,
                    "bytes, not"},
        RefusedCase{"too_large", Kind::SealedMemory, kSealed, kSize + 1, 0600, 0, true, "bytes, not"},
        RefusedCase{"open_to_others", Kind::SealedMemory, kSealed, kSize, 0644, 0, true, "mode 0644"},
        RefusedCase{"group_writable", Kind::SealedMemory, kSealed, kSize, 0620, 0, true, "mode 0620"},
        RefusedCase{"another_user", Kind::SealedMemory, kSealed, kSize, 0600, 65534, true,
                    "another user"},
        RefusedCase{"not_laid_out", Kind::SealedMemory, kSealed, kSize, 0600, 0, false,
                    "not laid out"},
        RefusedCase{"a_plain_file", Kind::PlainFile, 0, kSize, 0600, 0, true, "not sealed"},
        RefusedCase{"not_sealed", Kind::SealedMemory, 0, kSize, 0600, 0, true, "not sealed"},
        RefusedCase{"may_still_shrink", Kind::SealedMemory, F_SEAL_GROW | F_SEAL_SEAL, kSize, 0600, 0, true,
                    "not sealed"},
        RefusedCase{"seals_may_change", Kind::SealedMemory, F_SEAL_SHRINK | F_SEAL_GROW, kSize, 0600, 0, true,
                    "not sealed"},
        RefusedCase{"sealed_against_writes", Kind::SealedMemory, kSealed | F_SEAL_WRITE, kSize, 0600, 0, true,
                    "sealed against writing"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavmux::test
