// Whole open/close cycles against the simulated peripheral over libmorven's virtual port:
// ten thousand of them leave no shared-memory object, descriptor, mapping or window behind.
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "applet/attach.h"
#include "channel_fixture.h"
#include "support/simulator.h"

namespace tavmux::test {
namespace {

int CountEntries(const char* directory) {
  int count = 0;
  if (DIR* dir = opendir(directory)) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Mappings of this process that name a file: the views of shared-memory objects among them.
// Anonymous mappings are left out, since a sanitizer's allocator grows its own as it likes.
int CountNamedMappings() {
  std::ifstream in("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" /") != std::string::npos) ++count;
  }
  return count;
}

struct Footprint {
  std::size_t sharedObjects;
  int descriptors;
  int mappings;
  int windows;
  int bufferHandles;
  int views;
  bool operator==(const Footprint&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << "{shm " << f.sharedObjects << ", fds " << f.descriptors << ", maps "
             << f.mappings << ", windows " << f.windows << ", handles " << f.bufferHandles
             << ", views " << f.views << "}";
}

class SimCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = sandbox_.Directory() + "/lpt1.sock",
                                .socketModes = "2=sink,3=sink",
                                .mapAs = "LPT1"}));
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kFakeDb);
    ASSERT_TRUE(platform::RegisterWindowClass("SimCyclesHost", instance_, HostProc, 0, 0));
    host_ = platform::CreateHiddenWindow("SimCyclesHost", instance_);
    State().hostWindow = host_;
  }

  void TearDown() override {
    State().hostWindow = 0;
    platform::DestroyWindow(host_);
    platform::UnregisterWindowClass("SimCyclesHost", instance_);
    platform::UnregisterWindowClass(kCallbackWindowClass, instance_);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    EXPECT_EQ(test::StopSim(sim_), 0);
  }

  Footprint Measure() {
    platform::Message m{};
    while (platform::PeekMessage(&m, host_, true)) {
    }
    return Footprint{sandbox_.SharedObjects().size(), CountEntries("/proc/self/fd"),
                     CountNamedMappings(), platform::OwnedWindowCount(),
                     platform::OpenBufferHandleCount(), MappedViewCount()};
  }

  // One stream channel with a ring and a callback window, and one packet channel with two
  // receive buffers, opened and closed; the second close ends the link.
  void Cycle(int i) {
    uint16_t ring = 3000;
    uint16_t packet = 1;
    uint16_t streamId = 0;
    uint16_t packetId = 0;
    uint8_t level = 0;
    ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &ring, &streamId, 0, 0, 0,
                          reinterpret_cast<uintptr_t>(&HostProc), &level), 1) << "cycle " << i;
    ASSERT_EQ(ChannelOpen(7, 0, 3, 2, &packet, &packetId, 0, 0, 0, 0, &level), 1)
        << "cycle " << i;
    ASSERT_EQ(ring, 2048);
    ASSERT_EQ(ChannelClose(streamId), 1) << "cycle " << i;
    ASSERT_EQ(ChannelClose(packetId), 1) << "cycle " << i;
    ASSERT_EQ(State().portLinks[0].port, 0) << "cycle " << i;
  }

  Sandbox sandbox_;
  Child sim_;
  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
};

TEST_F(SimCyclesTest, TenThousandOpenCloseCyclesLeaveNothingBehind) {
  // The first cycle sets up what lives as long as the process (the callback class, the
  // port library's tables).
  Cycle(0);
  ASSERT_FALSE(HasFatalFailure());
  const Footprint before = Measure();
  EXPECT_EQ(before.bufferHandles, 0);
  EXPECT_EQ(before.views, 0);
  for (int i = 1; i <= 10000; ++i) {
    Cycle(i);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(Measure(), before);
}

}  // namespace
}  // namespace tavmux::test
