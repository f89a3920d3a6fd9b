// tavmux-portd over the fake USB node and the fake parallel port: whole MLC sessions through
// libmorven and the daemon, byte for byte, and devices that misbehave as real ones do.
#include <poll.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "portd_fixture.h"

namespace tavmux::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct TransferCase {
  const char* name;
  const char* device;
  const char* faults;
  size_t bytes;  // each way
};

class TransferTest : public PortdTest, public ::testing::WithParamInterface<TransferCase> {};

// 8 MiB to the peripheral's sink (saved to a file) and 8 MiB from its producing socket, at
// once, with the credit of both directions kept; the bytes compared at both ends.
TEST_P(TransferTest, BytesGoBothWaysExactlyThroughTheDaemon) {
  const TransferCase& c = GetParam();
  const std::string saveDir = sandbox.Directory() + "/saved";
  fs::create_directory(saveDir);
  SetPeripheral(std::string("--device-id ") + kFakeDeviceId + " --grant 8 --save " + saveDir +
                " --produce-bytes " + std::to_string(c.bytes));
  SetFaults(c.faults);
  MapPort(c.device);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  const int sinkCredit = OpenChannel(host, 0x80, 1, 4096 + 6, 0);
  ASSERT_GT(sinkCredit, 0) << host.failure;
  ASSERT_GE(OpenChannel(host, 0x81, 3, 4096 + 6, 8), 0) << host.failure;

  Bytes out(c.bytes);
  uint32_t seed = 7;
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  Bytes in;
  ASSERT_TRUE(Transfer(host, 0x80, 1, sinkCredit, out, 4096, 0x81, 3, c.bytes, &in, 60000)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
  EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
  host.handle = 0;

  EXPECT_TRUE(in == Pattern(c.bytes)) << "the produced bytes came back altered";
  // The sink's file is complete once the link is released.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  Bytes saved;
  while (Clock::now() < deadline) {
    saved = FileBytes(saveDir + "/job-0001.bin");
    if (saved.size() >= out.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(saved.size(), out.size());
  EXPECT_TRUE(saved == out) << "the peripheral received other bytes than were sent";
  EXPECT_EQ(PeripheralLog().find("host fault"), std::string::npos) << PeripheralLog();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, TransferTest,
    ::testing::Values(TransferCase{"Usb", "usb:/dev/fake/lp0", "", 8u << 20},
                      TransferCase{"Parport", "parport:/dev/fake/parport0", "", 8u << 20},
                      TransferCase{"UsbShortReadsAndWrites", "usb:/dev/fake/lp0", "short=7", 1u << 20},
                      TransferCase{"ParportShortReadsAndWrites", "parport:/dev/fake/parport0", "short=13", 1u << 20},
                      TransferCase{"UsbOneByteReads", "usb:/dev/fake/lp0", "onebyte", 256u << 10},
                      TransferCase{"ParportWithoutEcp", "parport:/dev/fake/parport0", "ecp-fails", 1u << 20}),
    [](const ::testing::TestParamInfo<TransferCase>& param) { return std::string(param.param.name); });

// A transfer on a device that fails under it: the host gets a port failure within bounded
// time, never a hang.
struct FailureCase {
  const char* name;
  const char* device;
  const char* faults;
  bool daemonStops;  // the device went away: the daemon goes too
};

class DeviceFailureTest : public PortdTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DeviceFailureTest, TheHostGetsAPortFailureAndNothingHangs) {
  const FailureCase& c = GetParam();
  SetPeripheral(std::string("--device-id ") + kFakeDeviceId + " --grant 8 --produce-bytes 1048576");
  SetFaults(c.faults);
  MapPort(c.device);
  ASSERT_NO_FATAL_FAILURE(Open());
  const pid_t daemon = ServerPid(SocketPath());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  const int sinkCredit = OpenChannel(host, 0x80, 1, 4096 + 6, 0);
  ASSERT_GT(sinkCredit, 0) << host.failure;
  ASSERT_GE(OpenChannel(host, 0x81, 3, 4096 + 6, 8), 0) << host.failure;

  const auto start = Clock::now();
  Bytes in;
  EXPECT_FALSE(Transfer(host, 0x80, 1, sinkCredit, Pattern(4u << 20), 4096, 0x81, 3, 1u << 20, &in, 30000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(took, 15000) << host.failure;
  EXPECT_EQ(host.failure.find("stalled"), std::string::npos) << "no port failure: " << host.failure;
  // What had come before the failure may still be read; after it, every read fails.
  uint32_t error = VCOMM_ERROR_NONE;
  for (int i = 0; i < 1000; ++i) {
    std::array<uint8_t, 65535> rest{};
    uint32_t received = 0;
    VCOMM_ReadComm(host.handle, rest.data(), rest.size(), &received);
    error = VCOMM_GetLastError(host.handle);
    if (received == 0) break;
  }
  EXPECT_NE(error, VCOMM_ERROR_NONE);
  EXPECT_NE(error, VCOMM_ERROR_SHORT_READ);
  if (c.daemonStops) {
    EXPECT_TRUE(WaitGone(daemon, 5000)) << "the daemon of an unplugged device stayed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketPath()))) << "socket left behind";
  } else {
    // The device is still there and served: the next open reaches it. (Its link is another
    // matter: the peripheral holds half a packet of the dead link until its own time-out.)
    VCOMM_CloseComm(host.handle);
    host.handle = 0;
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t length = 255;
    std::array<uint8_t, 256> answer{};
    ASSERT_EQ(VCOMM_EscapeCommFunction(host.handle, VCOMM_ESCAPE_DEVICE_ID, &length, answer.data()), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()) + 2, length - 2), kFakeDeviceId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceFailureTest,
    ::testing::Values(FailureCase{"UsbWriteTimesOut", "usb:/dev/fake/lp0", "stall-after=100000", false},
                      FailureCase{"ParportWriteTimesOut", "parport:/dev/fake/parport0", "stall-after=100000", false},
                      FailureCase{"UsbUnplugged", "usb:/dev/fake/lp0", "gone-after=300000", true},
                      FailureCase{"ParportUnplugged", "parport:/dev/fake/parport0", "gone-after=300000", true}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// The device ID comes as a port delivers it, cut to what the escape gives, however long the
// device's is.
TEST_F(PortdTest, ADeviceIdLongerThanTheBufferIsCutToIt) {
  for (const char* device : {"usb:/dev/fake/lp0", "parport:/dev/fake/parport0"}) {
    SCOPED_TRACE(device);
    SetFaults("long-id=1500");
    MapPort(device);
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t length = 255;
    std::array<uint8_t, 256> answer{};
    answer.fill(0xEE);
    ASSERT_EQ(VCOMM_EscapeCommFunction(host.handle, VCOMM_ESCAPE_DEVICE_ID, &length, answer.data()), 1);
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(answer[0], 1500 >> 8);
    EXPECT_EQ(answer[1], 1500 & 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()) + 2, 11), "MFG:TAVMUX;");
    EXPECT_EQ(answer[255], 0xEE) << "written past the count";
    EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
    host.handle = 0;
  }
}

struct BadDeviceCase {
  const char* device;
  const char* faults;
  const char* reason;  // in VCOMM_LastOpenFailure
};

TEST_F(PortdTest, ADeviceThatCannotBeServedFailsTheOpenWithItsReason) {
  const BadDeviceCase cases[] = {
      {"usb:/dev/fake/missing", "", "/dev/fake/missing: no such device"},
      {"usb:/dev/fake/regular", "", "/dev/fake/regular: not a character device"},
      {"usb:/dev/fake/lp0", "noperm", "/dev/fake/lp0: no permission to open the device"},
      {"usb:serial=NOSUCH", "", "no USB printer with serial number NOSUCH is attached"},
      {"parport:/dev/fake/missing", "", "/dev/fake/missing: no such device"},
      {"parport:/dev/fake/regular", "", "/dev/fake/regular: not a character device"},
      {"parport:/dev/fake/parport0", "noperm", "/dev/fake/parport0: no permission to open the device"},
  };
  for (const BadDeviceCase& c : cases) {
    SCOPED_TRACE(c.device);
    SetFaults(c.faults);
    MapPort(c.device);
    EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
    EXPECT_NE(std::string(VCOMM_LastOpenFailure()).find(c.reason), std::string::npos) << VCOMM_LastOpenFailure();
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketPath()))) << "a daemon stayed for a device it cannot serve";
  }
}

// Bytes a device still had from an earlier link are drained in the idle mode, and what the
// daemon still holds of them is discarded when mode 77 starts: the new link starts clean.
TEST_F(PortdTest, BytesLeftFromAnEarlierLinkAreDiscardedWhenMlcModeStarts) {
  for (const char* device : {"usb:/dev/fake/lp0", "parport:/dev/fake/parport0"}) {
    SCOPED_TRACE(device);
    SetFaults("stale=3000");
    MapPort(device);
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(BringUp(host)) << host.failure;
    ASSERT_TRUE(Release(host)) << host.failure;
    EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
    host.handle = 0;
  }
}

TEST_F(PortdTest, AUsbPrinterIsFoundByItsSerialNumber) {
  MapPort("usb:serial=FAKE0001");
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

// A local client that sends what the protocol does not know is hung up on; the daemon and
// the other sessions go on.
TEST_F(PortdTest, MalformedProtocolBytesFromALocalClientAreRefusedAndTheDaemonSurvives) {
  MapPort("usb:/dev/fake/lp0");
  ASSERT_NO_FATAL_FAILURE(Open());
  const pid_t daemon = ServerPid(SocketPath());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  const std::vector<Bytes> garbage = {
      {0xEE, 0x00, 0x01, 0x00},              // a kind nobody knows
      {'J', 0x00, 0x02, 0x01, 0x02},         // a join of the wrong length
      {'D', 0x00, 0x03, 0x01, 0x02, 0x03},   // data before any open
      {'O', 0xFF, 0xFF},                     // an open that claims a huge payload, then hangs up
  };
  for (const Bytes& bytes : garbage) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (bytes[0] != 'O') {
      // Refused: answered "gone" (a request without a session) or hung up on.
      pollfd p{fd, POLLIN, 0};
      uint8_t answer[64];
      ssize_t got = 0;
      if (poll(&p, 1, 5000) > 0) got = recv(fd, answer, sizeof(answer), 0);
      EXPECT_TRUE(got == 0 || (got == 3 && answer[0] == 'X' && answer[1] == 0 && answer[2] == 0))
          << "answer of " << got << " bytes to garbage " << static_cast<int>(bytes[0]);
    }
    close(fd);
  }
  EXPECT_EQ(ServerPid(SocketPath()), daemon);
  // The host's session is unharmed.
  EXPECT_GE(OpenChannel(host, 0x80, 2, 1024 + 6, 1), 0) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

// A daemon killed while a host waits on it is a port failure at once, not a hang.
TEST_F(PortdTest, ADaemonThatDiesMidCallIsAPortFailure) {
  MapPort("parport:/dev/fake/parport0");
  ASSERT_NO_FATAL_FAILURE(Open());
  const pid_t daemon = ServerPid(SocketPath());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  std::thread killer([daemon] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(daemon, SIGKILL);
  });
  const auto start = Clock::now();
  const int32_t waited = VCOMM_WaitForInput(host.handle, 8000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  killer.join();
  EXPECT_EQ(waited, -1);
  EXPECT_LT(took, 4000);
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(host.handle, "\0", 1, &written), 0);
  EXPECT_NE(VCOMM_GetLastError(host.handle), VCOMM_ERROR_NONE);
  EXPECT_TRUE(WaitGone(daemon, 5000));
  // The next open starts a fresh daemon over the dead one's socket.
  VCOMM_CloseComm(host.handle);  // the port is gone already; this only drops the handle
  host.handle = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_NE(ServerPid(SocketPath()), daemon);
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

}  // namespace
}  // namespace tavmux::test
