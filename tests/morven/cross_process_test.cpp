// One port handle used by several processes: this test process and port_child, each with its
// own copy of the library, against the real simulator. Calls never overlap; they alternate.
#include <signal.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "morven_test_util.h"
#include "support/simulator.h"
#include "support/sandbox.h"

namespace tavmux::test {
namespace {

const std::string kInit("\x00\x00\x00\x08\x00\x00\x00\x03", 8);
const std::string kInitReply("\x00\x00\x00\x09\x00\x00\x80\x00\x03", 9);
constexpr const char* kDeviceId = "MFG:Varn;MDL:Trelmark Sim 4;CMD:MLC;";

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", c);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size() && text != "-"; i += 2) {
    bytes.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class CrossProcessTest : public ::testing::Test {
 protected:
  void StartSim(const std::vector<std::string>& extra = {}) {
    ASSERT_FALSE(StartSimulator(sandbox, sim, kDeviceId, extra).empty());
  }
  void TearDown() override {
    if (handle > 0) VCOMM_CloseComm(handle);
    if (holder.pid > 0) {
      Kill(holder, SIGKILL);
      WaitExit(holder, 10000);
    }
    if (sim.pid > 0) {
      EXPECT_GE(test::StopSim(sim), 0);
    }
  }
  // Runs port_child on `handle` with `ops`; returns its lines, one per op.
  std::vector<std::string> InOtherProcess(int32_t h, const std::vector<std::string>& ops) {
    std::vector<std::string> argv = {BuiltProgram("tests/morven/port_child"), std::to_string(h)};
    argv.insert(argv.end(), ops.begin(), ops.end());
    Child child = Spawn(argv);
    std::vector<std::string> lines;
    for (size_t i = 0; i < ops.size(); ++i) lines.push_back(ReadLine(child, 20000));
    EXPECT_EQ(WaitExit(child, 20000), 0);
    return lines;
  }
  // The bytes of a "read R ERR HEX" line.
  static std::string ReadBytes(const std::string& line) {
    const size_t last = line.rfind(' ');
    return last == std::string::npos ? "" : Unhex(line.substr(last + 1));
  }
  void Open() {
    handle = VCOMM_OpenComm("LPT1", -1);
    ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  }
  bool Write(const std::string& bytes) {
    uint32_t written = 0;
    return VCOMM_WriteComm(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == 1 &&
           written == bytes.size();
  }
  bool SetMode(uint8_t mode) { return VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) == 1; }
  void BringUp() {
    ASSERT_TRUE(SetMode(VCOMM_MODE_COMPATIBLE));
    ASSERT_TRUE(Write(std::string(1, '\0')));
    ASSERT_TRUE(SetMode(VCOMM_MODE_MLC));
    ASSERT_TRUE(Write(kInit));
    ASSERT_EQ(Hex(ReadWithin(handle, 9, 10000)), Hex(kInitReply));
  }

  Sandbox sandbox;
  Child sim;
  Child holder;
  int32_t handle = 0;
};

TEST_F(CrossProcessTest, AnotherProcessEscapesWritesAndReadsOnTheSamePort) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  // The other process prepares the link: both escapes and the zero byte.
  const std::vector<std::string> prepared =
      InOtherProcess(handle, {"mode:0", "write:00", "mode:77", "id"});
  EXPECT_EQ(prepared[0], "mode 1 0");
  EXPECT_EQ(prepared[1], "write 1 1 0");
  EXPECT_EQ(prepared[2], "mode 1 0");
  EXPECT_EQ(prepared[3], "id 1 " + std::to_string(std::string(kDeviceId).size() + 2) + " " + kDeviceId);

  // This process writes Init; the other reads the first five bytes of the reply, this one
  // the rest: the port is in mode 77 for both, and no byte is lost or doubled.
  ASSERT_TRUE(Write(kInit));
  const std::vector<std::string> first = InOtherProcess(handle, {"read:5"});
  EXPECT_EQ(first[0], "read 1 0 " + Hex(kInitReply.substr(0, 5)));
  EXPECT_EQ(Hex(ReadWithin(handle, 4, 5000)), Hex(kInitReply.substr(5)));
  std::array<uint8_t, 16> more{};
  uint32_t received = 7;
  EXPECT_EQ(VCOMM_ReadComm(handle, more.data(), more.size(), &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_SHORT_READ);
  // The other process's last error is its own: a short read there, nothing here.
  EXPECT_EQ(InOtherProcess(handle, {"read:4", "lasterror"}),
            (std::vector<std::string>{"read 0 512 -", "lasterror 512"}));
}

TEST_F(CrossProcessTest, ProducedBytesReadByTwoProcessesInTurnReassembleExactly) {
  constexpr int kPackets = 30;
  constexpr size_t kPayload = 100;
  ASSERT_NO_FATAL_FAILURE(StartSim({"--produce-bytes", std::to_string(kPackets * kPayload),
                                    "--produce-chunk", std::to_string(kPayload)}));
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(BringUp());
  // ConfigSocket for the producing socket 3, then OpenChannel with credit for every packet.
  ASSERT_TRUE(Write(std::string("\x00\x00\x00\x0d\x00\x00\x07\x03\x08\x06\x04\x06\x00", 13)));
  ASSERT_EQ(ReadWithin(handle, 13, 5000).size(), 13u);
  ASSERT_TRUE(Write(std::string("\x00\x00\x00\x0b\x00\x00\x01\x80\x03\x00", 10) + static_cast<char>(kPackets)));
  const std::string openReply = ReadWithin(handle, 10, 5000);
  ASSERT_EQ(openReply.size(), 10u);
  ASSERT_EQ(openReply[7], 0) << Hex(openReply);

  const size_t total = kPackets * (kPayload + 6);
  std::string stream;
  int turns = 0;
  while (stream.size() < total && turns < 200) {
    ++turns;
    if (turns % 2 == 1) {
      const std::vector<std::string> line = InOtherProcess(handle, {"read:101"});
      stream += ReadBytes(line[0]);
    } else {
      std::array<char, 53> chunk{};
      uint32_t received = 0;
      VCOMM_ReadComm(handle, chunk.data(), chunk.size(), &received);
      stream.append(chunk.data(), received);
    }
  }
  ASSERT_EQ(stream.size(), total);
  std::string produced;
  for (int i = 0; i < kPackets; ++i) {
    const std::string packet = stream.substr(static_cast<size_t>(i) * (kPayload + 6), kPayload + 6);
    ASSERT_EQ(Hex(packet.substr(0, 4)), "8003006a") << "packet " << i;
    produced += packet.substr(6);
  }
  for (size_t k = 0; k < produced.size(); ++k) {
    ASSERT_EQ(static_cast<uint8_t>(produced[k]), k % 251) << "byte " << k;
  }
}

TEST_F(CrossProcessTest, AWaitInAnotherProcessSleepsUntilTheBytesCome) {
  // The Init reply comes 1.5 s late: the other process's short wait ends without bytes, its
  // long one wakes for them.
  ASSERT_NO_FATAL_FAILURE(StartSim({"--late", "init=1500"}));
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(SetMode(VCOMM_MODE_MLC));
  ASSERT_TRUE(Write(kInit));
  const std::vector<std::string> lines = InOtherProcess(handle, {"wait:100", "wait:20000", "read:9"});
  EXPECT_EQ(lines[0], "wait 0");
  EXPECT_EQ(lines[1], "wait 1");
  EXPECT_EQ(lines[2], "read 1 0 " + Hex(kInitReply));
}

TEST_F(CrossProcessTest, ACloseInAnotherProcessEndsTheHandleEverywhere) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(BringUp());
  EXPECT_EQ(VCOMM_WaitForInput(handle, 0), 0);  // this process's wait connection is up too
  EXPECT_EQ(InOtherProcess(handle, {"close"}), (std::vector<std::string>{"close 1"}));

  std::array<uint8_t, 8> buffer{};
  uint32_t count = 5;
  EXPECT_EQ(VCOMM_ReadComm(handle, buffer.data(), 4, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_BAD_HANDLE);
  EXPECT_FALSE(Write("x"));
  EXPECT_FALSE(SetMode(VCOMM_MODE_COMPATIBLE));
  EXPECT_EQ(VCOMM_WaitForInput(handle, 1000), -1);
  EXPECT_EQ(VCOMM_CloseComm(handle), 0);
  // A third process cannot use or close it either.
  EXPECT_EQ(InOtherProcess(handle, {"mode:0", "lasterror", "close"}),
            (std::vector<std::string>{"mode 0 1", "lasterror 1", "close 0"}));

  // The port is free again in this process: the open that was closed elsewhere is gone.
  const int32_t old = handle;
  handle = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_NE(handle, old);
  ASSERT_NO_FATAL_FAILURE(BringUp());
  EXPECT_EQ(VCOMM_GetLastError(old), VCOMM_ERROR_BAD_HANDLE);
}

TEST_F(CrossProcessTest, ThePortOutlivesTheProcessThatOpenedIt) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  holder = Spawn({BuiltProgram("tests/morven/port_child"), "open", "mode:0", "hold"});
  const std::string opened = ReadLine(holder, 20000);
  ASSERT_EQ(opened.rfind("handle ", 0), 0u) << opened;
  handle = static_cast<int32_t>(std::stol(opened.substr(7)));
  ASSERT_GT(handle, 0);
  EXPECT_EQ(ReadLine(holder, 20000), "mode 1 0");
  EXPECT_EQ(ReadLine(holder, 20000), "holding");
  // This process joins the open, then the opener is killed.
  ASSERT_TRUE(Write(std::string(1, '\0')));
  Kill(holder, SIGKILL);
  EXPECT_EQ(WaitExit(holder, 10000), -SIGKILL);
  ASSERT_TRUE(SetMode(VCOMM_MODE_MLC));
  ASSERT_TRUE(Write(kInit));
  EXPECT_EQ(Hex(ReadWithin(handle, 9, 10000)), Hex(kInitReply));
  std::array<uint8_t, 256> id{};
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()), 1);
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_BAD_HANDLE);
  handle = 0;
}

}  // namespace
}  // namespace tavmux::test
