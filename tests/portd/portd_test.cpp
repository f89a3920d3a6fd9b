// tavmux-portd over the fake USB node and the fake parallel port: whole MLC sessions through
// libmorven and the daemon, byte for byte, and devices that misbehave as real ones do.
#include <sys/stat.h>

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

}  // namespace
}  // namespace tavmux::test
