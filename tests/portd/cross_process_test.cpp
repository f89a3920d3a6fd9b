// One port handle used by two processes in turn through tavmux-portd: this test and
// port_child, each with its own copy of libmorven.
#include <array>

#include "morven_test_util.h"
#include "portd_fixture.h"

namespace tavmux::test {
namespace {

// Passes one port handle between this process and port_child to show that the port belongs to the
// daemon and not to the process that opened it. The handle travels as a plain number on the
// child's command line, and the child prints one line of results for each operation, which the
// tests compare as text. The tests cover shared reading and writing, a close made elsewhere, the
// death of the opening process and a second open of a device in use. Each runs once for a USB and
// once for a parallel port device.
const std::string kInit("\x00\x00\x00\x08\x00\x00\x00\x03", 8);
// The length is given because the bytes include zeros; built from the bare literal, the string
// would end at the first one and be empty.
const std::string kInitReply("\x00\x00\x00\x09\x00\x00\x80\x00\x03", 9);

// Matches the child's way of printing bytes, where "-" keeps the field present when nothing was
// read. The loop variable is unsigned so that a byte such as 0x80 prints as two digits and is not
// sign-extended.
std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", c);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

class CrossProcessTest : public PortdTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    PortdTest::SetUp();
    MapPort(GetParam());
  }
  // Kills and reaps a child that was told to hold, also when its test stopped early, before the
  // base teardown runs.
  void TearDown() override {
    if (holder.pid > 0) {
      Kill(holder, SIGKILL);
      WaitExit(holder, 10000);
    }
    PortdTest::TearDown();
  }
  // Runs the operations in order in a fresh process and returns their output, so that lines[i]
  // answers ops[i]. The child must also exit with 0, which shows that it got through the list.
  std::vector<std::string> InOtherProcess(int32_t h, const std::vector<std::string>& ops) {
    std::vector<std::string> argv = {TAVMUX_PORT_CHILD_PATH, std::to_string(h)};
    argv.insert(argv.end(), ops.begin(), ops.end());
    Child child = Spawn(argv);
    std::vector<std::string> lines;
    for (size_t i = 0; i < ops.size(); ++i) lines.push_back(ReadLine(child, 20000));
    EXPECT_EQ(WaitExit(child, 20000), 0);
    return lines;
  }
  // True only if the call succeeded and took all the bytes; a short write counts as a failure.
  bool Write(const std::string& bytes) {
    uint32_t written = 0;
    return VCOMM_WriteComm(host.handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == 1 &&
           written == bytes.size();
  }
  bool SetMode(uint8_t mode) {
    return VCOMM_EscapeCommFunction(host.handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) == 1;
  }
  // The count in the line is two more than the length of the ID text, so a text of 20 characters
  // would be reported as 22.
  std::string IdLine() const {
    return "id 1 " + std::to_string(std::string(kFakeDeviceId).size() + 2) + " " + kFakeDeviceId;
  }

  Child holder;
};

TEST_P(CrossProcessTest, AnotherProcessEscapesWritesAndReadsOnTheSamePort) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The other process does all the preparation and exits. This one can then write Init at once,
  // because the mode belongs to the port and not to the process that set it.
  const std::vector<std::string> prepared = InOtherProcess(host.handle, {"mode:0", "write:00", "mode:77", "id"});
  EXPECT_EQ(prepared, (std::vector<std::string>{"mode 1 0", "write 1 1 0", "mode 1 0", IdLine()}));
  // This process writes Init; the other reads the first five bytes of the reply, this one the
  // rest: no byte lost or doubled.
  ASSERT_TRUE(Write(kInit));
  ASSERT_EQ(VCOMM_WaitForInput(host.handle, 5000), 1);
  // The reply has 9 bytes: 5 are read there and 4 here. first[0] is the answer to the wait, so the
  // read is first[1].
  const std::vector<std::string> first = InOtherProcess(host.handle, {"wait:5000", "read:5"});
  EXPECT_EQ(first[1], "read 1 0 " + Hex(kInitReply.substr(0, 5)));
  EXPECT_EQ(Hex(ReadWithin(host.handle, 4, 5000)), Hex(kInitReply.substr(5)));
  // All 9 bytes are gone, so a further read fails, and lasterror repeats the error the read
  // reported.
  EXPECT_EQ(InOtherProcess(host.handle, {"read:4", "lasterror"}),
            (std::vector<std::string>{"read 0 512 -", "lasterror 512"}));
}

TEST_P(CrossProcessTest, ACloseInAnotherProcessEndsTheHandleEverywhere) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  EXPECT_EQ(InOtherProcess(host.handle, {"close"}), (std::vector<std::string>{"close 1"}));
  uint8_t byte = 0;
  // Starts at 5 so that the check below proves the failed read sets the count to 0.
  uint32_t count = 5;
  EXPECT_EQ(VCOMM_ReadComm(host.handle, &byte, 1, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(VCOMM_GetLastError(host.handle), VCOMM_ERROR_BAD_HANDLE);
  // A dead handle gives -1 straight from the wait, which keeps it apart from a wait that found
  // input and returned 1.
  EXPECT_EQ(VCOMM_WaitForInput(host.handle, 1000), -1);
  EXPECT_EQ(VCOMM_CloseComm(host.handle), 0);
  host.handle = 0;
  // The device is free for the next open, and its link starts clean.
  host.in.clear();
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

TEST_P(CrossProcessTest, ThePortOutlivesTheProcessThatOpenedIt) {
  holder = Spawn({TAVMUX_PORT_CHILD_PATH, "open", "mode:0", "hold"});
  const std::string opened = ReadLine(holder, 20000);
  ASSERT_EQ(opened.rfind("handle ", 0), 0u) << opened;
  // Skips the 7 characters of "handle " and takes over the child's handle number as this process's
  // own.
  host.handle = static_cast<int32_t>(std::stol(opened.substr(7)));
  EXPECT_EQ(ReadLine(holder, 20000), "mode 1 0");
  EXPECT_EQ(ReadLine(holder, 20000), "holding");
  Remember(ServerPid(SocketPath()));
  // The zero byte follows the holder's mode 0, and the MLC mode comes only after the kill. The
  // preparation is thus split between the two processes, and the Init reply proves that the port
  // kept its state in between.
  ASSERT_TRUE(Write(std::string(1, '\0')));
  Kill(holder, SIGKILL);
  // WaitExit reports death by a signal as the negative signal number.
  EXPECT_EQ(WaitExit(holder, 10000), -SIGKILL);
  ASSERT_TRUE(SetMode(VCOMM_MODE_MLC));
  ASSERT_TRUE(Write(kInit));
  EXPECT_EQ(Hex(ReadWithin(host.handle, 9, 10000)), Hex(kInitReply));
  std::array<uint8_t, 256> id{};
  // One less than the buffer, so the last byte of the array stays zero.
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(host.handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()), 1);
  EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
  host.handle = 0;
}

// A second open of the device (another process's, as an enumeration probe makes) while the
// first holds the link in mode 77: it reads the device ID, but cannot change the mode under
// the link, and the link goes on.
TEST_P(CrossProcessTest, ASecondOpenCannotTakeTheLinkFromTheFirst) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  Child other = Spawn({TAVMUX_PORT_CHILD_PATH, "open", "id", "mode:0", "close"});
  std::vector<std::string> probe;
  // One line for each of the four operations, in the order they were given.
  for (int i = 0; i < 4; ++i) probe.push_back(ReadLine(other, 20000));
  EXPECT_EQ(WaitExit(other, 20000), 0);
  EXPECT_EQ(probe[0].rfind("handle ", 0), 0u) << probe[0];
  EXPECT_EQ(probe[1], IdLine());
  EXPECT_EQ(probe[2], "mode 0 " + std::to_string(VCOMM_ERROR_REFUSED));
  EXPECT_EQ(probe[3], "close 1");
  // Opening a channel after the probe has closed its own handle shows that neither the refused
  // mode change nor that close disturbed the first link.
  EXPECT_GE(OpenChannel(host, 0x80, 2, 1024 + 6, 1), 0) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

INSTANTIATE_TEST_SUITE_P(Devices, CrossProcessTest,
                         ::testing::Values("usb:/dev/fake/lp0", "parport:/dev/fake/parport0"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           // The names go by position: index 0 is the USB device and any other
                           // index becomes "Parport". A third device would need a name of its own,
                           // since GoogleTest requires them to be unique.
                           return std::string(param.index == 0 ? "Usb" : "Parport");
                         });

}  // namespace
}  // namespace tavmux::test
