// Blocking calls on the scripted port: the wait window class registered as the host's set-up
// registers it, and a second thread that acts once a call is waiting, as a poll of another
// thread or process would.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "../data/data_fixture.h"
#include "channels/poll.h"
#include "channels/wait.h"

namespace tavmux::test {

constexpr uint32_t kForever = 0xFFFFFFFF;

class WaitFixture : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    ASSERT_TRUE(platform::RegisterWindowClass(kWaitWindowClass, instance_, P1284WndProc,
                                              kWaitWindowExtraBytes, platform::kClassStyleGlobal));
  }
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    platform::UnregisterWindowClass(kWaitWindowClass, instance_);
    DataFixture::TearDown();
  }

  // The channel's wait window (the slot's holder), read under the lock.
  WindowHandle WaitWindowOf(ChannelId id) {
    LockState();
    const WindowHandle w = IsValidChannelId(id) == 0       ? 0
                           : IsStreamSlot(ChannelSlot(id)) ? Stream(id).waitWindow
                                                           : Packets(id).waitWindow;
    UnlockState();
    return w;
  }

  // Waits (up to 10 s) until `done` holds; false when it did not.
  static bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The window of the wait that is now in progress on the channel (0 after 10 s without).
  WindowHandle AwaitWaiting(ChannelId id) {
    WindowHandle w = 0;
    Eventually([&] { return (w = WaitWindowOf(id)) != 0; });
    return w;
  }
  static bool AwaitCount(WindowHandle window, uint16_t count) {
    return Eventually([&] { return platform::GetWindowWord(window, kWaitCountIndex) == count; });
  }

  // True once a wait of the other direction is linked to the slot's holder.
  static bool AwaitPartner(WindowHandle holder) {
    return Eventually([&] { return platform::GetWindowLong(holder, kWaitPartnerIndex) != 0; });
  }

  // Runs `body` on the helper thread with the wait window of the channel, once it waits.
  void WhenWaiting(ChannelId id, std::function<void(WindowHandle)> body) {
    helper_ = std::thread([this, id, body = std::move(body)] {
      const WindowHandle w = AwaitWaiting(id);
      EXPECT_NE(w, 0u) << "the call did not wait";
      if (w != 0) body(w);
    });
  }
  void JoinHelper() {
    if (helper_.joinable()) helper_.join();
  }

  // The wire of one data packet that a stream write sends on host socket 0x80 to
  // peripheral socket 2: bytes `from` to `from + n` of `data`.
  void ExpectStreamPacket(const Bytes& data, std::size_t from, std::size_t n) {
    port_.Write(Header(0x80, 2, static_cast<uint16_t>(n + 6)))
        .Write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(from + n)));
  }

  // The receive step, run with the lock held by the caller.
  ReceiveOutcome ReceiveLocked() TAVMUX_REQUIRES(StateLock) {
    uint8_t code = 0;
    return ReceivePacket(0, &code, 0);
  }

  // The reset of the link, as a failed poll would make it.
  void ResetFromHelper(int port = 0) {
    LockState();
    LinkReset(port, false);
    UnlockState();
  }

  std::thread helper_;
};

}  // namespace tavmux::test
