// The poll against the simulated peripheral over libmorven's virtual port: consumed ring
// space goes back as credit so the peripheral keeps sending, and an idle poll is one read.
#include <signal.h>

#include <cstdlib>

#include "applet/attach.h"
#include "channels/channel_fixture.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "imports/port_io.h"
#include "support/simulator.h"

namespace tavmux::test {
namespace {

// Counts the read attempts that go through the module's port table to libmorven.
uint64_t reads = 0;
uint64_t waits = 0;
PortIo counting{};
const PortIo* morven = nullptr;
int32_t CountedRead(int32_t port, void* buffer, uint32_t count, uint32_t* received) {
  ++reads;
  return morven->readComm(port, buffer, count, received);
}
int32_t CountedWait(int32_t port, uint32_t timeoutMs) {
  ++waits;
  return morven->waitForInput(port, timeoutMs);
}

class PollSimTest : public ::testing::Test {
 protected:
  void StartSim(const std::vector<std::string>& args) {
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = sandbox_.Directory() + "/lpt1.sock", .extra = args, .mapAs = "LPT1"}));
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kFakeDb);
    ASSERT_TRUE(platform::RegisterWindowClass("PollSimHost", instance_, HostProc, 0, 0));
    host_ = platform::CreateHiddenWindow("PollSimHost", instance_);
    State().hostWindow = host_;
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    SetPortIo(nullptr);
    State().hostWindow = 0;
    platform::DestroyWindow(host_);
    platform::UnregisterWindowClass("PollSimHost", instance_);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    EXPECT_EQ(test::StopSim(sim_), 0);
    unsetenv("TAVMUX_PORTS");
  }

  Sandbox sandbox_;
  Child sim_;
  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
  bool started_ = false;
};

TEST_F(PollSimTest, ReaderThatConsumesGetsFreshCreditFromThePollAndThePeripheralKeepsSending) {
  constexpr int kTotal = 40000;
  StartSim({"--socket-mode", "3=produce", "--produce-bytes", std::to_string(kTotal)});
  uint16_t ring = 3000;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 3, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  // The ring holds two packets: without credit given back the peripheral stops after 2048.
  ASSERT_EQ(ring, 2048);

  std::vector<uint8_t> got;
  std::vector<uint8_t> chunk(4096);
  for (int turn = 0; turn < 200000 && got.size() < static_cast<std::size_t>(kTotal); ++turn) {
    ASSERT_EQ(PollChannels(), 1);
    const int32_t n = ChannelRead(id, chunk.data(), static_cast<int32_t>(chunk.size()), 0, 0);
    ASSERT_GE(n, 0);
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    if (n == 0) (void)platform::WaitMessage(host_, 1);  // the peripheral is still on its way
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(got[k], static_cast<uint8_t>(k % 251)) << "byte " << k;
  }
  EXPECT_EQ(ChannelClose(id), 1);
}

TEST_F(PollSimTest, TenThousandIdlePollsMakeExactlyTenThousandReadAttempts) {
  StartSim({"--socket-mode", "2=sink"});
  uint16_t ring = 2048;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &id, 0, 0, 0, 0, &level), 1);
  morven = &Port();
  counting = *morven;
  counting.readComm = CountedRead;
  counting.waitForInput = CountedWait;
  reads = 0;
  waits = 0;
  SetPortIo(&counting);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(PollChannels(), 1);
  EXPECT_EQ(reads, 10000u);
  EXPECT_EQ(waits, 0u) << "an idle poll never waits";
  EXPECT_EQ(State().pollState, kPollIdle);
  SetPortIo(nullptr);
  EXPECT_EQ(ChannelClose(id), 1);
}

}  // namespace
}  // namespace tavmux::test
