// The module's own link bring-up, channel opens and closes, and release through tavmux-portd,
// over each fake device kind.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "applet/attach.h"
#include "channels/channel_fixture.h"
#include "portd_fixture.h"

namespace tavmux::test {
namespace {

class ModuleThroughDaemonTest : public PortdTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    PortdTest::SetUp();
    SetPeripheral(std::string("--device-id ") + kFakeDeviceId + " --trace --socket-mode 2=sink,3=sink");
    MapPort(GetParam());
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kFakeDb);
    ASSERT_TRUE(platform::RegisterWindowClass("PortdHost", instance_, HostProc, 0, 0));
    host_ = platform::CreateHiddenWindow("PortdHost", instance_);
    State().hostWindow = host_;
  }
  void TearDown() override {
    State().hostWindow = 0;
    platform::DestroyWindow(host_);
    platform::UnregisterWindowClass("PortdHost", instance_);
    platform::UnregisterWindowClass(kCallbackWindowClass, instance_);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
    PortdTest::TearDown();
  }

  // The daemon's socket goes once it stopped; waits a few seconds for that.
  bool SocketPathGone() {
    for (int i = 0; i < 500; ++i) {
      struct stat st{};
      if (lstat(SocketPath().c_str(), &st) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
};

TEST_P(ModuleThroughDaemonTest, BringUpOpenAndCloseRunThroughTheDaemon) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    uint16_t ring = 3000;
    uint16_t packet = 1;
    uint16_t streamId = 0;
    uint16_t packetId = 0;
    uint8_t level = 0;
    ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &streamId, 0, 0, 0, reinterpret_cast<uintptr_t>(&HostProc), &level), 1);
    ASSERT_NE(State().portLinks[0].port, 0);
    if (cycle == 0) {
      const pid_t daemon = ServerPid(SocketPath());
      ASSERT_GT(daemon, 0);
      Remember(daemon);
    }
    ASSERT_EQ(ChannelOpen(7, 0, 3, 2, &packet, &packetId, 0, 0, 0, 0, &level), 1);
    EXPECT_EQ(ring, 2048);
    ASSERT_EQ(ChannelClose(streamId), 1);
    ASSERT_EQ(ChannelClose(packetId), 1);
    EXPECT_EQ(State().portLinks[0].port, 0);
  }
  const std::string log = PeripheralLog();
  EXPECT_EQ(log.find("host fault"), std::string::npos) << log;
  // What the peripheral saw: three whole links, each opened and released.
  size_t inits = 0;
  size_t exits = 0;
  for (size_t at = log.find("host> Init"); at != std::string::npos; at = log.find("host> Init", at + 1)) ++inits;
  for (size_t at = log.find("host> Exit"); at != std::string::npos; at = log.find("host> Exit", at + 1)) ++exits;
  EXPECT_EQ(inits, 3u) << log;
  EXPECT_EQ(exits, 3u) << log;
  EXPECT_NE(log.find("OpenChannel 80/02"), std::string::npos) << log;
  EXPECT_NE(log.find("CloseChannel 8a/03"), std::string::npos) << log;
}

// The device unplugged in the middle of the module's channel open: the open fails, the
// module resets the link and forgets the port, the daemon goes, and nothing hangs.
TEST_P(ModuleThroughDaemonTest, ADeviceUnpluggedDuringAnOpenResetsTheLink) {
  // Init (8 bytes) and ConfigSocket (13) go out whole; the OpenChannel (11) is cut.
  SetFaults(std::string("gone-after=") + (std::string(GetParam()).rfind("usb:", 0) == 0 ? "26" : "27"));
  uint16_t ring = 3000;
  uint16_t streamId = 0;
  uint8_t level = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(ChannelOpen(7, 0, 2, 1, &ring, &streamId, 0, 0, 0, reinterpret_cast<uintptr_t>(&HostProc), &level), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(State().portLinks[0].port, 0);
  EXPECT_EQ(SocketPathGone(), true) << "the daemon of the unplugged device stayed";
  // Plugged in again (a new daemon, a new fake), the next open works.
  unsetenv("TAVMUX_FAKE_FAULTS");
  ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &streamId, 0, 0, 0, reinterpret_cast<uintptr_t>(&HostProc), &level), 1);
  Remember(ServerPid(SocketPath()));
  ASSERT_EQ(ChannelClose(streamId), 1);
}

INSTANTIATE_TEST_SUITE_P(Devices, ModuleThroughDaemonTest,
                         ::testing::Values("usb:/dev/fake/lp0", "parport:/dev/fake/parport0"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.index == 0 ? "Usb" : "Parport");
                         });

}  // namespace
}  // namespace tavmux::test
