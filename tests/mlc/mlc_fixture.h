// A module attached in a sandbox, a scripted port on a fake clock, a host window whose
// messages a test can read, channel records set up by hand, and a teardown that checks
// that no link, channel, window or buffer is left behind.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/mlc.h>

#include "applet/attach.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "support/posted.h"
#include "support/sandbox.h"
#include "support/scripted_port.h"

namespace tavmux::test {

inline intptr_t MlcTestWindowProc(platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
  return platform::DefaultWindowProc(w, m, wp, lp);
}

constexpr const char* kTestWindowClass = "MlcTestWindow";

class MlcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&MlcTestWindowProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    ASSERT_TRUE(platform::RegisterWindowClass(kTestWindowClass, instance_, MlcTestWindowProc, 0, 0));
    host_ = MakeWindow();
    ASSERT_NE(host_, 0u);
    State().hostWindow = host_;
    beeps_ = platform::BeepCount();
    LockState();
    locked_ = true;
  }

  void TearDown() override {
    if (!ModuleAttached()) return;
    if (locked_) UnlockState();
    port_.ExpectDone();
    const SharedState& state = State();
    EXPECT_EQ(state.openChannelCount, 0);
    for (const StreamChannel& c : state.streamChannels) EXPECT_EQ(c.inUse, 0u);
    for (const PacketChannel& c : state.packetChannels) EXPECT_EQ(c.inUse, 0u);
    for (const PortLink& link : state.portLinks) {
      EXPECT_EQ(link.port, 0) << "a port was left open";
      EXPECT_EQ(link.channelCount, 0);
      EXPECT_EQ(link.resetting, 0u);
      for (int32_t entry : link.channelMap) EXPECT_EQ(entry, -1);
    }
    State().hostWindow = 0;
    for (platform::WindowHandle w : windows_) platform::DestroyWindow(w);
    EXPECT_EQ(platform::OwnedWindowCount(), 0);
    EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
    platform::UnregisterWindowClass(kTestWindowClass, instance_);
    ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
  }

  platform::WindowHandle MakeWindow() {
    const platform::WindowHandle w = platform::CreateHiddenWindow(kTestWindowClass, instance_);
    if (w != 0) windows_.push_back(w);
    return w;
  }

  static std::vector<Posted> Messages(platform::WindowHandle window) { return TakeMessages(window); }
  std::vector<Posted> HostMessages() { return Messages(host_); }

  uint64_t Beeps() const { return platform::BeepCount() - beeps_; }

  PortLink& Link(int port = 0) { return State().portLinks[port]; }

  // A port opened through the port table, not brought up (prepared state).
  void OpenByHand(int port = 0) {
    port_.Open(kPortNames[port]);
    Link(port).port = Port().openComm(kPortNames[port], -1);
    ASSERT_EQ(Link(port).port, kScriptHandle);
  }

  // A link brought up with the ordinary exchange.
  void BringUp(int port = 0, bool trelmark = false) {
    Link(port).trelmarkPeripheral = trelmark ? 1 : 0;
    ScriptBringUp(port_, port, trelmark);
    ASSERT_EQ(LinkBringUp(port), 1);
    ASSERT_EQ(Link(port).initialized, 1u);
  }

  // Ends a test whose link is still open: the reset closes the port.
  void ResetLink(int port = 0) {
    port_.Close();
    LinkReset(port, false);
  }

  // A channel record taken by hand, as allocation and open leave it.
  StreamChannel& AddStream(int port, int slot, int record, uint8_t peerSocket) {
    StreamChannel& c = State().streamChannels[record];
    c = StreamChannel{};
    c.inUse = 1;
    c.open = 1;
    c.peerSocket = peerSocket;
    c.channelId = MakeChannelId(port, kFirstHostSocket + slot);
    Map(port, slot, record);
    return c;
  }
  PacketChannel& AddPacket(int port, int slot, int record, uint8_t peerSocket) {
    PacketChannel& c = State().packetChannels[record];
    c = PacketChannel{};
    c.inUse = 1;
    c.open = 1;
    c.peerSocket = peerSocket;
    c.nextRead = -1;
    c.channelId = MakeChannelId(port, kFirstHostSocket + slot);
    Map(port, slot, record);
    return c;
  }

  // Drops every channel record of the port by hand, for tests whose subject is not the
  // channel's end.
  void ForgetChannels(int port = 0) {
    for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
      const int32_t record = Link(port).channelMap[slot];
      if (record == -1) continue;
      if (IsStreamSlot(slot)) {
        State().streamChannels[record].inUse = 0;
      } else {
        State().packetChannels[record].inUse = 0;
      }
      Link(port).channelMap[slot] = -1;
      --Link(port).channelCount;
      --State().openChannelCount;
    }
  }

  Sandbox sandbox_;
  ScriptedPort port_;
  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
  std::vector<platform::WindowHandle> windows_;
  uint64_t beeps_ = 0;
  bool locked_ = false;

 private:
  void Map(int port, int slot, int record) {
    Link(port).channelMap[slot] = record;
    ++Link(port).channelCount;
    ++State().openChannelCount;
  }
};

}  // namespace tavmux::test
