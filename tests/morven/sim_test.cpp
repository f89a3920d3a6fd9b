// The library against the real simulator, tavmux-sim, run as a child process.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "morven_test_util.h"
#include "support/simulator.h"
#include "support/sandbox.h"

namespace tavmux::test {
namespace {

constexpr const char* kDeviceId = "MFG:Varn;CMD:PJL,MLC;MDL:Trelmark Sim 9;CLS:PRINTER;";
const std::string kInit("\x00\x00\x00\x08\x00\x00\x00\x03", 8);
const std::string kExit("\x00\x00\x00\x07\x00\x00\x08", 7);

class SimTest : public ::testing::Test {
 protected:
  // Starts the simulator on a socket of the sandbox and maps LPT1 to it.
  void StartSim(const std::vector<std::string>& extra = {}) {
    socketPath = StartSimulator(sandbox, sim, kDeviceId, extra);
    ASSERT_FALSE(socketPath.empty());
  }
  void TearDown() override {
    if (handle > 0) VCOMM_CloseComm(handle);
    if (sim.pid > 0) {
      EXPECT_GE(test::StopSim(sim), 0);
    }
  }
  void Open() {
    handle = VCOMM_OpenComm("LPT1", -1);
    ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  }
  bool SetMode(uint8_t mode) {
    return VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) == 1;
  }
  bool Write(const std::string& bytes) {
    uint32_t written = 0;
    return VCOMM_WriteComm(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == 1 &&
           written == bytes.size();
  }
  // The link bring-up as the module runs it: idle mode, a zero byte, MLC mode, Init and its
  // reply (9 bytes: header, 0x80, result, revision).
  std::string BringUp() {
    EXPECT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
    EXPECT_TRUE(Write(std::string(1, '\0')));
    EXPECT_TRUE(SetMode(VCOMM_MODE_MLC));
    EXPECT_TRUE(Write(kInit));
    return ReadWithin(handle, 9, 10000);
  }

  Sandbox sandbox;
  Child sim;
  std::string socketPath;
  int32_t handle = 0;
};

void ExpectInitReply(const std::string& reply) {
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply.substr(0, 4), std::string("\x00\x00\x00\x09", 4));
  EXPECT_EQ(static_cast<uint8_t>(reply[6]), 0x80);
  EXPECT_EQ(reply[7], 0);  // accepted
  EXPECT_EQ(reply[8], 3);  // revision
}

TEST_F(SimTest, DeviceIdComesWithItsLengthPrefixAndTheCountRewritten) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  std::array<uint8_t, 256> answer{};
  uint32_t count = 255;
  ASSERT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, answer.data()), 1);
  const std::string text = kDeviceId;
  ASSERT_EQ(count, text.size() + 2);
  // The length counts its own two bytes, big-endian.
  EXPECT_EQ(answer[0] << 8 | answer[1], static_cast<int>(text.size() + 2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data() + 2), count - 2), text);

  // Asking for fewer bytes cuts the answer there.
  count = 12;
  std::array<uint8_t, 256> cut{};
  ASSERT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, cut.data()), 1);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cut.data() + 2), 10), text.substr(0, 10));
}

TEST_F(SimTest, ModesAreAckedAndAnUnknownModeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
  EXPECT_TRUE(SetMode(VCOMM_MODE_NIBBLE));
  EXPECT_TRUE(SetMode(VCOMM_MODE_MLC));
  EXPECT_FALSE(SetMode(5));
  const uint32_t error = VCOMM_GetLastError(handle);
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);
  // The refusal leaves the port usable.
  EXPECT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
}

TEST_F(SimTest, ZeroByteWritesSucceedInIdleMode) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
  uint32_t written = 5;
  EXPECT_EQ(VCOMM_WriteComm(handle, nullptr, 0, &written), 1);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(Write(std::string(1, '\0')));
  // Idle mode discards bytes: nothing comes back.
  std::array<uint8_t, 256> drain{};
  uint32_t received = 1;
  EXPECT_EQ(VCOMM_WaitForInput(handle, 100), 0);
  EXPECT_EQ(VCOMM_ReadComm(handle, drain.data(), drain.size(), &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_SHORT_READ);
}

TEST_F(SimTest, ReplyDeliveredInPiecesArrivesWholeOverSeveralReads) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--pieces", "2", "--piece-delay", "20"}));
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
  ASSERT_TRUE(Write(std::string(1, '\0')));
  ASSERT_TRUE(SetMode(VCOMM_MODE_MLC));
  ASSERT_TRUE(Write(kInit));
  // Right after the write the reply cannot be all there; a read takes what has come.
  std::string reply;
  int reads = 0;
  while (reply.size() < 9 && reads < 10000) {
    std::array<char, 9> chunk{};
    uint32_t received = 0;
    const uint32_t want = static_cast<uint32_t>(9 - reply.size());
    const int32_t result = VCOMM_ReadComm(handle, chunk.data(), want, &received);
    const uint32_t error = VCOMM_GetLastError(handle);
    ASSERT_TRUE(result == 1 ? error == VCOMM_ERROR_NONE : error == VCOMM_ERROR_SHORT_READ)
        << "result " << result << " error " << error;
    EXPECT_EQ(result == 1, received == want);
    reply.append(chunk.data(), received);
    ++reads;
    if (reply.size() < 9) {
      ASSERT_GE(VCOMM_WaitForInput(handle, 5000), 0);
    }
  }
  EXPECT_GT(reads, 1);
  ExpectInitReply(reply);
}

TEST_F(SimTest, CloseAndReopenStartAFreshLink) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ExpectInitReply(BringUp());
  ASSERT_TRUE(Write(kExit));
  EXPECT_EQ(ReadWithin(handle, 7, 10000).substr(6), "\x88");
  ASSERT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
  ASSERT_EQ(VCOMM_CloseComm(handle), 1);
  const int32_t first = handle;
  handle = 0;

  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_NE(handle, first);
  std::array<uint8_t, 256> answer{};
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, answer.data()), 1);
  EXPECT_GT(count, 2u);
  ExpectInitReply(BringUp());
}

TEST_F(SimTest, ASimulatorThatDiesIsAPortFailureNotAHang) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ExpectInitReply(BringUp());
  Kill(sim, SIGKILL);
  EXPECT_EQ(WaitExit(sim, 10000), -SIGKILL);

  EXPECT_EQ(VCOMM_WaitForInput(handle, 10000), -1);
  std::array<uint8_t, 6> header{};
  uint32_t received = 1;
  EXPECT_EQ(VCOMM_ReadComm(handle, header.data(), header.size(), &received), 0);
  EXPECT_EQ(received, 0u);
  const uint32_t error = VCOMM_GetLastError(handle);
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);
  EXPECT_FALSE(Write(kExit));
  EXPECT_FALSE(SetMode(VCOMM_MODE_COMPATIBLE));
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  handle = 0;
  // With the simulator gone the port cannot be opened again, and says why.
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  EXPECT_NE(std::string(VCOMM_LastOpenFailure()), "");
}

// The one-call read gives what a read and the last error after it give, nothing waiting and
// a port failure told apart, and leaves the same last error behind.
TEST_F(SimTest, ReadWaitingReturnsTheLastErrorItsReadLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ExpectInitReply(BringUp());
  std::array<uint8_t, 16> buffer{};
  uint32_t received = 7;
  EXPECT_EQ(VCOMM_ReadWaiting(handle, buffer.data(), 6, &received), VCOMM_ERROR_SHORT_READ);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_SHORT_READ);

  // Another Init draws another 9-byte reply: 4 of it exactly, then the 5 left of 10 asked.
  ASSERT_TRUE(Write(kInit));
  ASSERT_EQ(VCOMM_WaitForInput(handle, 10000), 1);
  std::string reply;
  while (reply.size() < 4) {
    const uint32_t error = VCOMM_ReadWaiting(handle, buffer.data(), static_cast<uint32_t>(4 - reply.size()), &received);
    ASSERT_EQ(error, received == 4 - reply.size() ? VCOMM_ERROR_NONE : VCOMM_ERROR_SHORT_READ);
    EXPECT_EQ(VCOMM_GetLastError(handle), error);
    reply.append(reinterpret_cast<char*>(buffer.data()), received);
  }
  const std::string rest = ReadWithin(handle, 5, 10000);
  ExpectInitReply(reply + rest);

  // Bad arguments and a handle that is not open are failures, as for VCOMM_ReadComm.
  EXPECT_EQ(VCOMM_ReadWaiting(handle, buffer.data(), 6, nullptr), VCOMM_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(VCOMM_ReadWaiting(handle, nullptr, 6, &received), VCOMM_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(VCOMM_ReadWaiting(handle + 4000, buffer.data(), 6, &received), VCOMM_ERROR_BAD_HANDLE);

  // A peer gone is a failure, neither 0 nor a short read.
  Kill(sim, SIGKILL);
  EXPECT_EQ(WaitExit(sim, 10000), -SIGKILL);
  EXPECT_EQ(VCOMM_WaitForInput(handle, 10000), -1);
  const uint32_t failed = VCOMM_ReadWaiting(handle, buffer.data(), 6, &received);
  EXPECT_NE(failed, VCOMM_ERROR_NONE);
  EXPECT_NE(failed, VCOMM_ERROR_SHORT_READ);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), failed);
}

// The look without a lock: never 0 while bytes wait, and whenever it says 0 a read finds
// nothing and no failure; a handle not open, or a port whose server died, always says read.
TEST_F(SimTest, InputPendingIsZeroOnlyWhenAReadWouldFindNothing) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ExpectInitReply(BringUp());
  EXPECT_EQ(VCOMM_InputPending(handle + 4000), 1);
  EXPECT_EQ(VCOMM_InputPending(0), 1);

  std::array<uint8_t, 16> buffer{};
  uint32_t received = 0;
  int zeros = 0;
  for (int i = 0; i < 2000; ++i) {
    if (VCOMM_InputPending(handle) != 0) {
      (void)VCOMM_ReadWaiting(handle, buffer.data(), 6, &received);  // the look the read owes
      continue;
    }
    ++zeros;
    ASSERT_EQ(VCOMM_ReadWaiting(handle, buffer.data(), 6, &received), VCOMM_ERROR_SHORT_READ);
    ASSERT_EQ(received, 0u);
  }
  EXPECT_GT(zeros, 0) << "an idle ring was never found idle";

  ASSERT_TRUE(Write(kInit));
  ASSERT_EQ(VCOMM_WaitForInput(handle, 10000), 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(VCOMM_InputPending(handle), 1) << "bytes wait";
  ExpectInitReply(ReadWithin(handle, 9, 10000));

  // The server dies without a word in the ring: the look says read once the check of its
  // socket is due, and from the failed read on for good.
  Kill(sim, SIGKILL);
  EXPECT_EQ(WaitExit(sim, 10000), -SIGKILL);
  bool pending = false;
  for (int i = 0; i < 2000 && !pending; ++i) {
    pending = VCOMM_InputPending(handle) != 0;
    if (!pending) usleep(1000);
  }
  ASSERT_TRUE(pending) << "a dead server was never reported";
  const uint32_t failed = VCOMM_ReadWaiting(handle, buffer.data(), 6, &received);
  EXPECT_NE(failed, VCOMM_ERROR_NONE);
  EXPECT_NE(failed, VCOMM_ERROR_SHORT_READ);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(VCOMM_InputPending(handle), 1);
}

// Looks that run while another thread closes the port never touch the hold's state after it
// went (the sanitizer build sees to that), and say read once it has.
TEST_F(SimTest, InputPendingBesideACloseInAnotherThread) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  for (int round = 0; round < 20; ++round) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ExpectInitReply(BringUp());
    std::atomic<bool> closed{false};
    std::thread looker([&] {
      while (!closed.load()) (void)VCOMM_InputPending(handle);
    });
    EXPECT_EQ(VCOMM_CloseComm(handle), 1);
    closed.store(true);
    looker.join();
    EXPECT_EQ(VCOMM_InputPending(handle), 1);
    handle = 0;
  }
}

}  // namespace
}  // namespace tavmux::test
