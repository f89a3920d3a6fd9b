// The VCOMM_* functions over the virtual port, byte for byte against an in-test peer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "morven_test_util.h"
#include "support/sandbox.h"
#include "vport_peer.h"
#include "vport_wire.h"

namespace tavmux::test {
namespace {

using namespace std::chrono_literals;

// The fixture puts a VportPeer behind LPT1 for each test. TAVMUX_PORTS names the peer's socket, so
// VCOMM_OpenComm connects to that peer, and a test can steer and inspect the far end while it
// calls the library on handle.
class VcommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the peer's constructor is already listening when it returns, the variable
    // then points the port name at its socket, and only then is the port opened. An earlier open
    // would find neither.
    peer = std::make_unique<VportPeer>(sandbox.Directory() + "/lpt1.sock");
    setenv("TAVMUX_PORTS", ("LPT1=sim:" + peer->Path()).c_str(), 1);
    handle = VCOMM_OpenComm("LPT1", -1);
    ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
    ASSERT_TRUE(peer->WaitConnected());
  }
  void TearDown() override {
    // The port closes while the peer still serves, so the close request gets its answer. A test
    // that closed the port itself sets handle to 0, which skips this step.
    if (handle > 0) VCOMM_CloseComm(handle);
    peer.reset();
  }

  // Declared before peer because the peer's socket lives in this directory and the peer unlinks it
  // when destroyed.
  Sandbox sandbox;
  std::unique_ptr<VportPeer> peer;
  int32_t handle = 0;
};

TEST_F(VcommTest, ReadWithNothingWaitingReturnsAtOnceAsShortRead) {
  std::array<uint8_t, 16> buffer{};
  // Starting from 99 proves that the call wrote the zero itself. VCOMM_WaitForInput is the call
  // that blocks; a read just reports how little there was.
  uint32_t received = 99;
  EXPECT_EQ(VCOMM_ReadComm(handle, buffer.data(), buffer.size(), &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_SHORT_READ);
}

TEST_F(VcommTest, ReadDeliversWhatIsWaitingAndKeepsTheRest) {
  peer->SendData("abcdefgh");
  ASSERT_EQ(VCOMM_WaitForInput(handle, 5000), 1);

  // Ask for fewer than waiting: full read, no error, the rest stays.
  std::string got = ReadWithin(handle, 3, 5000);
  // Three reads walk through the eight bytes: "abc" and "def" are full reads and return 1, then
  // "gh" is all that remains for a request of ten.
  EXPECT_EQ(got, "abc");
  std::array<char, 3> three{};
  uint32_t received = 0;
  EXPECT_EQ(VCOMM_ReadComm(handle, three.data(), 3, &received), 1);
  EXPECT_EQ(std::string(three.data(), received), "def");
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_NONE);

  // Ask for more than waiting: the two left, then a short-read failure that is no failure.
  std::array<char, 10> ten{};
  // The return value alone does not say whether bytes came: here it is 0 while received is 2.
  // Callers have to look at received and the last error together.
  EXPECT_EQ(VCOMM_ReadComm(handle, ten.data(), ten.size(), &received), 0);
  EXPECT_EQ(std::string(ten.data(), received), "gh");
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_SHORT_READ);

  // A read of zero bytes asks for nothing and gets it.
  EXPECT_EQ(VCOMM_ReadComm(handle, nullptr, 0, &received), 1);
  EXPECT_EQ(received, 0u);
}

TEST_F(VcommTest, AnswersThatArriveInPiecesGiveEveryByteOnceAndInOrder) {
  // Every answer frame trickles in two bytes at a time, split inside its header and inside
  // its payload; the reader asks in steps of 5 and sees one stream of bytes.
  peer->SetAnswerSplit(2);
  std::string expected;
  // Run lengths cycle through 1 to 7, which gives five full cycles of 28 bytes plus 1+2+3+4+5, 155
  // in all. With a step of 5 that needs at least 31 read requests. Neighbouring runs use different
  // letters, so a lost, doubled or swapped piece shows.
  for (int i = 0; i < 40; ++i) expected += std::string(static_cast<size_t>(i % 7 + 1), static_cast<char>('A' + i % 26));
  peer->SendData(expected);
  EXPECT_EQ(ReadWithin(handle, expected.size(), 10000, /*step=*/5), expected);
  // Each read was one request for at most the bytes still missing.
  EXPECT_GE(peer->Requests(vport::kRead), static_cast<int>(expected.size() / 5));
  // With splitting off again, a mode escape still finds its ack, so the split answers left no
  // stray bytes behind on the connection.
  peer->SetAnswerSplit(0);
  uint8_t mode = VCOMM_MODE_MLC;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 1);
}

TEST_F(VcommTest, AReadAsksOnceForTheCountAndAZeroReadAsksNothing) {
  std::array<uint8_t, 300> buffer{};
  uint32_t received = 0;
  // 400 bytes cover the first request for 300 in full and leave 100 for the last one, which
  // therefore ends as a short read.
  peer->SendData(std::string(400, 'r'));
  ASSERT_EQ(VCOMM_ReadComm(handle, buffer.data(), 300, &received), 1);
  EXPECT_EQ(received, 300u);
  EXPECT_EQ(peer->Requests(vport::kRead), 1);
  ASSERT_EQ(VCOMM_ReadComm(handle, buffer.data(), 0, &received), 1);
  // The count is still 1 after the zero-byte read, so that read was settled inside the library
  // without a frame to the peer.
  EXPECT_EQ(peer->Requests(vport::kRead), 1);
  EXPECT_EQ(VCOMM_ReadComm(handle, buffer.data(), 300, &received), 0);
  EXPECT_EQ(received, 100u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_SHORT_READ);
  // A read is no port request: nothing of it shows among the bytes written.
  EXPECT_EQ(peer->RawReceived(), "");
}

TEST_F(VcommTest, WritesGoOutAsOneDataFrameEachAndZeroByteWritesSendNothing) {
  // The odd start value shows that even a write of nothing reports its count. The null buffer is
  // accepted here because the length is 0; with a length of 1 it is a bad argument.
  uint32_t written = 77;
  EXPECT_EQ(VCOMM_WriteComm(handle, nullptr, 0, &written), 1);
  EXPECT_EQ(written, 0u);
  const uint8_t zero = 0;
  EXPECT_EQ(VCOMM_WriteComm(handle, &zero, 1, &written), 1);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_NONE);
  // The explicit size of 8 is needed because the text starts with a NUL, and the plain string
  // constructor would stop there and give an empty string.
  const std::string init("\x00\x00\x00\x08\x00\x00\x00\x03", 8);
  EXPECT_EQ(VCOMM_WriteComm(handle, init.data(), init.size(), &written), 1);
  EXPECT_EQ(written, 8u);

  ASSERT_TRUE(peer->WaitFrames(2));
  // Waiting for two frames is enough: had the empty write sent one, it would stand first in this
  // text. The expected bytes are a D, a two-byte big-endian length and the payload, 1 byte and
  // then 8.
  EXPECT_EQ(peer->RawReceived(), std::string("D\x00\x01\x00", 4) + std::string("D\x00\x08", 3) + init);
}

TEST_F(VcommTest, LargestWriteArrivesWhole) {
  // 65535 is the largest payload a two-byte length can state, FF FF in the header. One byte more
  // is refused as a bad argument.
  std::string big(65535, '\0');
  // The value moves by 31 modulo 256, for example 7, 38, 69, and since 31 is odd it runs through
  // all 256 byte values before repeating. Bytes lost or swapped within a run therefore break the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(handle, big.data(), big.size(), &written), 1);
  EXPECT_EQ(written, 65535u);
  ASSERT_TRUE(peer->WaitFrames(1));
  EXPECT_EQ(peer->DataReceived(), big);
}

TEST_F(VcommTest, ModeEscapeSendsTheModeAndSucceedsOnAck) {
  for (const uint8_t mode : {VCOMM_MODE_COMPATIBLE, VCOMM_MODE_MLC, VCOMM_MODE_NIBBLE}) {
    // The escape takes its input through a non-const pointer, so the const loop variable is copied
    // first.
    uint8_t value = mode;
    EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &value, nullptr), 1);
    EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_NONE);
  }
  ASSERT_TRUE(peer->WaitFrames(3));
  // Three frames of four bytes make the 12. The size has to be given because of the NULs inside,
  // and each \x4D or \x4E escape ends where it should because M is no hex digit.
  EXPECT_EQ(peer->RawReceived(), std::string("M\x00\x01\x00M\x00\x01\x4DM\x00\x01\x4E", 12));
}

TEST_F(VcommTest, RefusedModeIsAFailedEscapeAndThePortStillWorks) {
  // A non-zero ack is a refusal. It travels in a well-formed answer, so the connection stays in
  // step and the later calls can succeed on it.
  peer->SetModeAck(1);
  uint8_t mode = VCOMM_MODE_MLC;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
  const uint32_t error = VCOMM_GetLastError(handle);
  // The test leaves the exact code open and only rules out two: NONE would hide the failure, and
  // SHORT_READ is the code callers treat as harmless after a read.
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);

  peer->SetModeAck(0);
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 1);
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(handle, "x", 1, &written), 1);
}

TEST_F(VcommTest, UnansweredModeFailsAndItsLateAckDoesNotAnswerTheNextEscape) {
  peer->SetAnswerModes(false);
  uint8_t mode = VCOMM_MODE_MLC;
  // The peer records the request but sends nothing, so this call returns only once the library
  // itself gives up waiting.
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
  EXPECT_NE(VCOMM_GetLastError(handle), VCOMM_ERROR_NONE);

  // The late ack accepts; the next escape is refused. The library must match the refusal to
  // the next escape, not the stale acceptance.
  ASSERT_TRUE(peer->SendFrame(vport::kModeAck, std::string(1, '\0')));
  peer->SetModeAck(1);
  peer->SetAnswerModes(true);
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
  peer->SetModeAck(0);
  // An accepted escape at the end shows that the acks are paired correctly again and that the
  // refusal before it was not a lasting failure.
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 1);
}

TEST_F(VcommTest, BytesWaitingAcrossEscapesAndWritesStayForReads) {
  // The bytes wait on the peripheral side: escapes and writes in between take none of them.
  peer->SendData("xyz");
  uint8_t mode = VCOMM_MODE_MLC;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 1);
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(handle, "w", 1, &written), 1);
  // This second batch queues behind the first in the peer, so the final read has to give "xyz!!"
  // in sending order although three calls ran in between.
  peer->SendData("!!");
  std::array<uint8_t, 256> id{};
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()), 1);
  EXPECT_EQ(ReadWithin(handle, 5, 5000), "xyz!!");
}

// One row per relation between the count asked for and the answer's size. In each row delivered is
// the smallest of asked, answerSize and 255: asking 400 of a 300-byte answer gives 255, asking 10
// of 60 gives 10.
struct DeviceIdCase {
  const char* name;
  uint32_t asked;
  size_t answerSize;  // bytes the peer's answer holds
  uint32_t delivered;
};

class DeviceIdTest : public VcommTest, public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(DeviceIdTest, FillsTheBufferAndRewritesTheCount) {
  const DeviceIdCase& c = GetParam();
  std::string answer;
  const std::string text = "MFG:Varn;CMD:PJL,MLC;MDL:Trelmark 5;DES:a long description of it;";
  while (answer.size() < c.answerSize) answer += text;
  answer.resize(c.answerSize);
  // The two bytes are big-endian: 300 is stored as 01 2C and 60 as 00 3C. An answer too short to
  // hold them is left as it is.
  if (c.answerSize >= 2) {  // the length counts its own two bytes, as a device ID's does
    answer[0] = static_cast<char>(c.answerSize >> 8);
    answer[1] = static_cast<char>(c.answerSize & 0xFF);
  }
  peer->SetDeviceIdAnswer(answer);

  // At 300 bytes the buffer is longer than the 255 that can be delivered, so an overrun lands
  // inside the array where the last loop sees it. The fill value 0xEE appears in none of the
  // answers.
  std::array<uint8_t, 300> buffer;
  buffer.fill(0xEE);
  // The count goes both ways: the room asked for on the way in, the bytes delivered on the way
  // out.
  uint32_t count = c.asked;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, buffer.data()), 1);
  EXPECT_EQ(count, c.delivered);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), count), answer.substr(0, count));
  // Nothing past what was delivered is touched.
  for (size_t i = count; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
}

// The lambda turns each row's name into the test's suffix, so names must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceIdTest,
    ::testing::Values(DeviceIdCase{"whole", 255, 60, 60},
                      DeviceIdCase{"cut_to_count", 10, 60, 10},
                      DeviceIdCase{"full_255", 255, 255, 255},
                      DeviceIdCase{"count_above_255", 400, 300, 255},
                      DeviceIdCase{"oversized_answer", 255, 300, 255},
                      DeviceIdCase{"empty_answer", 255, 0, 0},
                      DeviceIdCase{"nothing_asked", 0, 60, 0}),
    [](const ::testing::TestParamInfo<DeviceIdCase>& param) { return std::string(param.param.name); });

TEST_F(VcommTest, PeerThatGoesAwayIsAPortFailureForEveryCall) {
  EXPECT_EQ(VCOMM_WaitForInput(handle, 0), 0);  // the wait connection is up too
  // These bytes stay unread on the peer's side when it drops the connection. They must not turn up
  // later as received data or as input for the wait.
  peer->SendData("never read");
  peer->Disconnect();
  ASSERT_TRUE(peer->WaitDisconnected());

  std::array<uint8_t, 8> buffer{};
  uint32_t received = 9;
  EXPECT_EQ(VCOMM_ReadComm(handle, buffer.data(), buffer.size(), &received), 0);
  // The three outputs below start at non-zero values and have to come back as 0, so a caller who
  // looks only at the count is not misled after a failure.
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_DISCONNECTED);
  // A lost port is -1, distinct from the 0 of a timeout, so a waiting loop can tell when to stop.
  EXPECT_EQ(VCOMM_WaitForInput(handle, 5000), -1);

  // A write to the dead peer fails instead of raising SIGPIPE.
  uint32_t written = 9;
  EXPECT_EQ(VCOMM_WriteComm(handle, "abc", 3, &written), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_DISCONNECTED);
  uint8_t mode = VCOMM_MODE_MLC;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
  uint32_t count = 255;
  std::array<uint8_t, 256> id{};
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()), 0);
  EXPECT_EQ(count, 0u);
  // Closing still succeeds on a dead connection, because the handle itself is open until then.
  // Zeroing handle keeps TearDown from closing it a second time.
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  handle = 0;
}

TEST_F(VcommTest, WriteToAPeerThatLeftWithoutReadingFails) {
  // The peer goes away before reading anything: the first write may still land in the
  // socket buffer, but later ones must fail, and none may kill the process.
  peer->Disconnect();
  ASSERT_TRUE(peer->WaitDisconnected());
  bool failed = false;
  // The loop stops at the first failure so that the last error read below belongs to that write
  // and not to a later call.
  for (int i = 0; i < 100 && !failed; ++i) {
    uint32_t written = 0;
    failed = VCOMM_WriteComm(handle, "data", 4, &written) == 0;
  }
  EXPECT_TRUE(failed);
  const uint32_t error = VCOMM_GetLastError(handle);
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);
}

TEST_F(VcommTest, WriteToAPeerThatStopsTakingBytesFailsInsteadOfBlocking) {
  // The switch does not wake the peer's thread: a poll already running may still take some input,
  // so the first write may succeed. The loop allows for that.
  peer->SetReading(false);
  std::string chunk(65535, 'w');
  bool failed = false;
  // 200 writes of 65535 bytes are 13,107,000 in total, the 13 MB of the failure message, meant to
  // be far more than socket buffers hold.
  for (int i = 0; i < 200 && !failed; ++i) {
    uint32_t written = 0;
    failed = VCOMM_WriteComm(handle, chunk.data(), static_cast<uint32_t>(chunk.size()), &written) == 0;
    if (failed) {
      // A failed write may have passed on part of its bytes, but it must not report the whole
      // chunk as written.
      EXPECT_LT(written, chunk.size());
    }
  }
  ASSERT_TRUE(failed) << "13 MB went into a peer that reads nothing";
  const uint32_t error = VCOMM_GetLastError(handle);
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);
}

TEST_F(VcommTest, WaitForInputTimesOutThenWakesForDataFromAnotherThread) {
  // With nothing pending both a short timeout and a zero timeout give 0, so the 1 further down can
  // only come from the new data.
  EXPECT_EQ(VCOMM_WaitForInput(handle, 30), 0);
  EXPECT_EQ(VCOMM_WaitForInput(handle, 0), 0);

  // The delay lets the main thread get into its wait first. If the data should come early, the
  // result is still 1, so the test does not depend on exact timing.
  std::thread sender([this] {
    std::this_thread::sleep_for(100ms);
    peer->SendData("ping");
  });
  EXPECT_EQ(VCOMM_WaitForInput(handle, 10000), 1);
  sender.join();
  EXPECT_EQ(ReadWithin(handle, 4, 1000), "ping");
}

TEST_F(VcommTest, WaitForInputIgnoresNonDataFramesAndKeepsWaiting) {
  // A stale ack is no input: the wait must go on until data comes.
  peer->SetAnswerModes(false);
  uint8_t mode = VCOMM_MODE_MLC;
  // This escape does two jobs: it leaves an ack owed, and it makes its connection the one that
  // SendFrame writes to.
  ASSERT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
  std::thread sender([this] {
    EXPECT_TRUE(peer->SendFrame(vport::kModeAck, std::string(1, '\0')));
    std::this_thread::sleep_for(100ms);
    peer->SendData("d");
  });
  // Were the ack taken for input, the wait would end before the data was sent. The read after it
  // confirms that the byte was really there.
  EXPECT_EQ(VCOMM_WaitForInput(handle, 10000), 1);
  sender.join();
  EXPECT_EQ(ReadWithin(handle, 1, 1000), "d");
}

TEST_F(VcommTest, CloseWakesAWaiterInAnotherThread) {
  // The 60-second timeout is far beyond the 10 seconds allowed below, so a waiter that returns in
  // time was woken by the close and did not just run out.
  auto waiter = std::async(std::launch::async, [this] { return VCOMM_WaitForInput(handle, 60000); });
  std::this_thread::sleep_for(50ms);
  // The close runs in a thread of its own so that wait_for can put a limit on it and report a hang
  // as a failed assertion.
  auto closer = std::async(std::launch::async, [this] { return VCOMM_CloseComm(handle); });
  ASSERT_EQ(closer.wait_for(10s), std::future_status::ready) << "close hangs behind a waiter";
  EXPECT_EQ(closer.get(), 1);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), -1);
  handle = 0;
}

TEST_F(VcommTest, ConcurrentReaderAndWriterOnOneHandleLoseNothing) {
  // The peer echoes by the test thread's hand: the writer thread writes numbered chunks, the
  // test forwards them back, the reader thread collects them.
  constexpr int kChunks = 200;
  std::string sent;
  for (int i = 0; i < kChunks; ++i) sent += "chunk" + std::to_string(i) + ";";
  std::thread writer([this, &sent] {
    size_t at = 0;
    while (at < sent.size()) {
      // Writes of 13 bytes ignore the chunk borders: the first is "chunk0;chunk1", the next
      // ";chunk2;chunk". The whole text is 1690 bytes, so there are 130 writes, and a lost or
      // reordered one garbles the numbering.
      const size_t n = std::min<size_t>(13, sent.size() - at);
      uint32_t written = 0;
      ASSERT_EQ(VCOMM_WriteComm(handle, sent.data() + at, static_cast<uint32_t>(n), &written), 1);
      at += n;
    }
  });
  // Reading one byte at a time makes many small read requests overlap with the writes on the same
  // handle, which is where mixed-up answers would show.
  auto reader = std::async(std::launch::async, [this, &sent] {
    return ReadWithin(handle, sent.size(), 20000, /*step=*/1);
  });
  // A failed ASSERT in the writer ends just that lambda, and sent would then never be echoed in
  // full. The deadline keeps this loop from running on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t echoed = 0;
  while (echoed < sent.size() && std::chrono::steady_clock::now() < deadline) {
    const std::string data = peer->DataReceived();
    if (data.size() > echoed) {
      // DataReceived returns everything since the start, so only the new tail is echoed: with 26
      // bytes echoed and 39 received, the last 13 go back.
      peer->SendData(data.substr(echoed));
      echoed = data.size();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  writer.join();
  EXPECT_EQ(peer->DataReceived(), sent);
  EXPECT_EQ(reader.get(), sent);
}

TEST_F(VcommTest, CloseAndReopenGivesAFreshHandleAndConnection) {
  const int32_t first = handle;
  EXPECT_EQ(VCOMM_CloseComm(first), 1);
  handle = 0;
  // The old connections have to be gone before the reopen, or WaitConnected below could be
  // satisfied by one of them.
  ASSERT_TRUE(peer->WaitDisconnected());
  EXPECT_EQ(peer->Requests(vport::kClose), 1);
  // Closing twice is an error and not a second success, and the number keeps reporting BAD_HANDLE
  // after the port is gone.
  EXPECT_EQ(VCOMM_CloseComm(first), 0);
  EXPECT_EQ(VCOMM_GetLastError(first), VCOMM_ERROR_BAD_HANDLE);

  // Lower case and a trailing colon still find the LPT1 entry. The successful open also leaves the
  // failure text empty.
  handle = VCOMM_OpenComm("lpt1:", -1);
  ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  EXPECT_NE(handle, first);
  EXPECT_STREQ(VCOMM_LastOpenFailure(), "");
  ASSERT_TRUE(peer->WaitConnected());
  // The peer counts open requests, not connections, so a further connection joined to the same
  // session does not raise this number.
  EXPECT_EQ(peer->Opens(), 2);
  // The old handle stays dead even though the same port is open again.
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(first, "x", 1, &written), 0);
  EXPECT_EQ(VCOMM_GetLastError(first), VCOMM_ERROR_BAD_HANDLE);
  EXPECT_EQ(VCOMM_WriteComm(handle, "y", 1, &written), 1);
  ASSERT_TRUE(peer->WaitFrames(1));
  // Only "y" arrived: the write through the old handle was stopped in the library and did not slip
  // onto the new connection.
  EXPECT_EQ(peer->DataReceived(), "y");
}

TEST_F(VcommTest, APortIsOpenOnceAtATime) {
  // The fixture already holds LPT1. The refused open must leave that first handle alone, since
  // TearDown still closes it.
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  EXPECT_NE(std::string(VCOMM_LastOpenFailure()).find("already open"), std::string::npos)
      << VCOMM_LastOpenFailure();
}

// Bad arguments on an open handle: failure, a per-handle last error, no crash, and the port
// keeps working.
struct BadCall {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; each gets
  // the fixture's open handle as its argument.
  int32_t (*call)(int32_t handle);
};

// Each row spoils one thing and keeps the rest usable. The read of 65536 is just one above the
// limit. The big buffers really have the stated size, so the count alone is at fault, and being
// static they stay off the stack.
const BadCall kBadCalls[] = {
    {"read_null_buffer", [](int32_t h) { uint32_t n; return VCOMM_ReadComm(h, nullptr, 5, &n); }},
    {"read_null_count", [](int32_t h) { char b[4]; return VCOMM_ReadComm(h, b, 4, nullptr); }},
    {"read_count_65536", [](int32_t h) { static char b[65536]; uint32_t n; return VCOMM_ReadComm(h, b, 65536, &n); }},
    {"write_null_buffer", [](int32_t h) { uint32_t n; return VCOMM_WriteComm(h, nullptr, 1, &n); }},
    {"write_null_count", [](int32_t h) { return VCOMM_WriteComm(h, "a", 1, nullptr); }},
    {"write_count_70000", [](int32_t h) { static char b[70000]; uint32_t n; return VCOMM_WriteComm(h, b, 70000, &n); }},
    {"escape_16", [](int32_t h) { uint8_t m = 77; return VCOMM_EscapeCommFunction(h, 16, &m, nullptr); }},
    {"escape_19", [](int32_t h) { uint32_t c = 255; uint8_t b[256]; return VCOMM_EscapeCommFunction(h, 19, &c, b); }},
    {"mode_null_in", [](int32_t h) { return VCOMM_EscapeCommFunction(h, 17, nullptr, nullptr); }},
    {"device_id_null_in", [](int32_t h) { uint8_t b[256]; return VCOMM_EscapeCommFunction(h, 18, nullptr, b); }},
    {"device_id_null_out", [](int32_t h) { uint32_t c = 255; return VCOMM_EscapeCommFunction(h, 18, &c, nullptr); }},
};

class BadArgumentTest : public VcommTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(BadArgumentTest, FailsWithBadArgumentAndLeavesThePortUsable) {
  EXPECT_EQ(GetParam().call(handle), 0);
  // The error must be read before the write below, because a successful call sets it back to NONE.
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_BAD_ARGUMENT);
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(handle, "ok", 2, &written), 1);
  EXPECT_EQ(VCOMM_GetLastError(handle), VCOMM_ERROR_NONE);
  ASSERT_TRUE(peer->WaitFrames(1));
  // Nothing but "ok" came through as data, so the refused writes were stopped before a data frame
  // went out.
  EXPECT_EQ(peer->DataReceived(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Calls, BadArgumentTest, ::testing::ValuesIn(kBadCalls),
                         [](const ::testing::TestParamInfo<BadCall>& param) { return std::string(param.param.name); });

// Every call on a handle that is not open: failure and BAD_HANDLE, no crash.
TEST(VcommHandles, CallsOnHandlesThatAreNotOpenFail) {
  Sandbox sandbox;
  VportPeer peer(sandbox.Directory() + "/lpt2.sock");
  setenv("TAVMUX_PORTS", ("LPT2=sim:" + peer.Path()).c_str(), 1);
  // Opening and closing a real port yields a number that was valid a moment ago, the case a plain
  // range check on handles would miss.
  const int32_t closed = VCOMM_OpenComm("LPT2", -1);
  ASSERT_GT(closed, 0) << VCOMM_LastOpenFailure();
  ASSERT_EQ(VCOMM_CloseComm(closed), 1);

  // The list mixes zero, negatives and the largest value with 1 and 12345, which look like
  // ordinary handles, and ends with the one just closed.
  for (const int32_t bad : {0, -1, -12345, INT32_MAX, 1, 12345, closed}) {
    SCOPED_TRACE(bad);
    uint8_t buffer[256] = {};
    uint32_t count = 255;
    EXPECT_EQ(VCOMM_ReadComm(bad, buffer, 4, &count), 0);
    EXPECT_EQ(count, 0u);
    // Set again to a non-zero value so that the zero expected after the write is the write's own
    // doing.
    count = 7;
    EXPECT_EQ(VCOMM_WriteComm(bad, buffer, 4, &count), 0);
    EXPECT_EQ(count, 0u);
    uint8_t mode = VCOMM_MODE_MLC;
    EXPECT_EQ(VCOMM_EscapeCommFunction(bad, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 0);
    count = 255;
    EXPECT_EQ(VCOMM_EscapeCommFunction(bad, VCOMM_ESCAPE_DEVICE_ID, &count, buffer), 0);
    EXPECT_EQ(VCOMM_WaitForInput(bad, 10), -1);
    EXPECT_EQ(VCOMM_CloseComm(bad), 0);
    // The error can be asked for although no port stands behind the number: the lookup failure
    // itself is the answer.
    EXPECT_EQ(VCOMM_GetLastError(bad), VCOMM_ERROR_BAD_HANDLE);
  }
}

TEST(VcommPeerCheck, ASocketServedByAnotherUserIsRefused) {
  // Only root can switch to another user's ids, so for everyone else the test is skipped rather
  // than failed.
  if (geteuid() != 0) GTEST_SKIP() << "serving a socket as another user needs root";
  Sandbox sandbox;
  const std::string path = sandbox.Directory() + "/other.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // The socket is bound but deliberately not listening yet. The child inherits the descriptor
  // through fork and calls listen under its new identity.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  // The child listens as user 65534: a local socket's peer is whoever called listen().
  const pid_t child = fork();
  if (child == 0) {
    // The group ids change first, because once the user ids are dropped the process may no longer
    // change its groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        listen(listener, 4) != 0) {
      // _exit leaves the forked copy at once, without running exit handlers or the rest of the
      // test in the child.
      _exit(1);
    }
    // The byte is sent only after listen succeeded, so its arrival tells the parent that a
    // connection attempt can now reach the child.
    const char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  // With the parent's write end closed, a child that dies early produces end of file. The read
  // then gives 0 and listening is false, without the full 10-second wait.
  close(ready[1]);
  pollfd waiting{ready[0], POLLIN, 0};
  char byte = 0;
  const bool listening = poll(&waiting, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);

  setenv("TAVMUX_PORTS", ("LPT1=sim:" + path).c_str(), 1);
  const int32_t handle = listening ? VCOMM_OpenComm("LPT1", -1) : 0;
  // The text is copied before the clean-up, and the checks come after it: a failing ASSERT returns
  // from the test and would otherwise leave the child running in pause.
  const std::string reason = VCOMM_LastOpenFailure();
  if (handle > 0) VCOMM_CloseComm(handle);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(listener);
  ASSERT_TRUE(listening);
  EXPECT_LE(handle, 0);
  EXPECT_NE(reason.find("another user"), std::string::npos) << reason;
}

TEST(VcommHandles, HandlesArePositiveAndNotReusedSoon) {
  Sandbox sandbox;
  VportPeer peer(sandbox.Directory() + "/lpt3.sock");
  setenv("TAVMUX_PORTS", ("LPT3=sim:" + peer.Path()).c_str(), 1);
  std::vector<int32_t> seen;
  for (int i = 0; i < 50; ++i) {
    const int32_t h = VCOMM_OpenComm("LPT3", -1);
    ASSERT_GT(h, 0) << VCOMM_LastOpenFailure();
    // Comparing with all earlier handles, not just the previous one, also catches numbers that
    // come back after a short cycle. A reused number would let a stale handle reach a newer port.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0) << "handle " << h << " came back";
    seen.push_back(h);
    // Each round has to close before the next one opens, since a port can be open only once at a
    // time.
    ASSERT_EQ(VCOMM_CloseComm(h), 1);
  }
}

}  // namespace
}  // namespace tavmux::test
