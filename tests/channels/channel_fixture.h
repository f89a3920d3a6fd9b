// A module attached in a sandbox, a scripted port, a host window whose messages a test can
// read, and a teardown that checks that no channel, window, buffer handle, view or shared
// object is left behind.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/mlc.h>

#include "applet/attach.h"
#include "channels/buffers.h"
#include "channels/channels.h"
#include "imports/peripheral_db.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "platform/window.h"
#include "support/posted.h"
#include "support/sandbox.h"
#include "support/scripted_port.h"

namespace tavmux::test {

constexpr Posted kPollStartMsg{WM_MLC_POLL, MLC_POLL_START, 10000};
constexpr Posted kPollStopMsg{WM_MLC_POLL, MLC_POLL_STOP, 0};
constexpr Posted kCloseMsg{TAVMUX_WM_CLOSE, 0, 0};

// The peripheral's database name, as the open reads it.
inline std::string& PeripheralName() {
  // A function-local static returned by reference, so a test can assign another name before it
  // opens a channel. The value outlives a test, which is why SetUp puts the default back.
  static std::string name = "Generic Printer";
  return name;
}
// Answers the same for any ids. The caller's buffer must hold 128 bytes; a longer name is cut to
// 127 characters and still terminated.
inline int32_t FakeGetNameEx(uint32_t, uint32_t, char* name) {
  std::snprintf(name, 128, "%s", PeripheralName().c_str());
  return 1;
}
// Filled by position: the name function must stay sixth, in step with the fields of PeripheralDb.
inline const PeripheralDb kFakeDb = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                     FakeGetNameEx, nullptr, nullptr, nullptr, nullptr};

inline intptr_t HostProc(platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
  return platform::DefaultWindowProc(w, m, wp, lp);
}

// The channel's buffer objects now in the object directory, by name.
inline std::vector<std::string> BufferObjects(const Sandbox& sandbox) {
  std::vector<std::string> names;
  for (const std::string& name : sandbox.SharedObjects()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("TAVMUX_BUF_", 0) == 0) names.push_back(name);
  }
  // Sorted so that tests can compare the result with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

inline int IsValidChannelIdLocked(uint32_t id) {
  LockState();
  const int valid = IsValidChannelId(id);
  UnlockState();
  return valid;
}

// A test scripts the expected wire traffic on port_, runs the channel calls, and must close all
// its channels before it ends, since TearDown counts whatever is left.
class ChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    PeripheralName() = "Generic Printer";
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kFakeDb);
    ASSERT_TRUE(platform::RegisterWindowClass("ChannelTestHost", instance_, HostProc, 0, 0));
    host_ = platform::CreateHiddenWindow("ChannelTestHost", instance_);
    ASSERT_NE(host_, 0u);
    State().hostWindow = host_;
  }

  void TearDown() override {
    // Reports scripted traffic that the test never used up.
    port_.ExpectDone();
    const SharedState& state = State();
    EXPECT_EQ(state.openChannelCount, 0);
    for (const StreamChannel& c : state.streamChannels) EXPECT_EQ(c.inUse, 0u);
    for (const PacketChannel& c : state.packetChannels) EXPECT_EQ(c.inUse, 0u);
    for (const PortLink& link : state.portLinks) {
      EXPECT_EQ(link.channelCount, 0);
      // -1 marks a host socket without a channel; other values index the channel tables.
      for (int32_t entry : link.channelMap) EXPECT_EQ(entry, -1);
    }
    EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
    EXPECT_EQ(MappedViewCount(), 0);
    EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{});
    // Cleared first, so that the shared state never names a destroyed window.
    State().hostWindow = 0;
    platform::DestroyWindow(host_);
    EXPECT_EQ(platform::OwnedWindowCount(), 0);
    platform::UnregisterWindowClass("ChannelTestHost", instance_);
    platform::UnregisterWindowClass(kCallbackWindowClass, instance_);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    // Unlike the check above, this takes every name, not just buffers, so it has to follow
    // ModuleDetach.
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
  }

  // Every message posted to the host window so far, taken off the queue.
  std::vector<Posted> HostMessages() { return TakeMessages(host_); }

  struct OpenResult {
    int result;
    ChannelId id;
    uint16_t size;
    uint8_t level;
  };
  // Without a size the call gets a null size pointer, and the result's size stays 0. Size and
  // level go in and come back through the same fields. The id starts as 0xFFFF, so an open that
  // stores none doesn't look like port 0, socket 0.
  OpenResult Open(uint8_t peer, uint8_t kind, std::optional<uint16_t> size = std::nullopt,
                  uint8_t level = 0, uint32_t port = 0, WindowHandle notify = 0,
                  uintptr_t callback = 0) {
    OpenResult r{0, 0xFFFF, size.value_or(0), level};
    r.result = ChannelOpen(7, port, peer, kind, size ? &r.size : nullptr, &r.id, notify, 0x500,
                           42, callback, &r.level);
    return r;
  }

  // The wire of a ConfigSocket exchange that the peripheral accepts with the proposal.
  void ScriptConfig(uint8_t peer, uint8_t level = 0, uint8_t replyLevel = 0) {
    port_.Write(ConfigSocketCommand(peer, level))
        .Receive(ConfigSocketReply(0, 0x0806, 0x0406, replyLevel));
  }
  void ScriptOpenChannel(uint8_t hostSocket, uint8_t peer, uint16_t credit,
                         uint16_t grant = 1) {
    port_.Write(OpenChannelCommand(hostSocket, peer, credit)).Receive(OpenChannelReply(0, grant));
  }
  void ScriptClose(uint8_t hostSocket, uint8_t peer, uint8_t result = 0) {
    port_.Write(CloseChannelCommand(hostSocket, peer)).Receive(CloseChannelReply(result));
  }

  const StreamChannel& Stream(ChannelId id) {
    // The id's high byte is the port and its low byte the host socket, counted from 0x80: 0x008A
    // gives port 0, map entry 10. The channel must be open, as a free entry holds -1, which is no
    // valid index. The reference points into the live shared state, so it shows later changes.
    return State().streamChannels[State().portLinks[id >> 8].channelMap[(id & 0xFF) - 0x80]];
  }
  const PacketChannel& Packets(ChannelId id) {
    // The map doesn't tell the two tables apart, so the caller must know that the id is a packet
    // channel.
    return State().packetChannels[State().portLinks[id >> 8].channelMap[(id & 0xFF) - 0x80]];
  }

  // Declared first, so it is destroyed last, after the port that is used inside it.
  Sandbox sandbox_;
  ScriptedPort port_;
  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
};

}  // namespace tavmux::test
