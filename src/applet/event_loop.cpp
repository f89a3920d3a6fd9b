// The descriptors a host sleeps on, and the one call that handles what woke it.
//
// The port side is the port library's one input descriptor of the process, armed before
// every sleep for the links that have channels (the ones a poll reads from); the message
// side is the calling thread's queue descriptor of the window system. The time-out is the
// poll interval last handed to the host (active or idle), counted from this process's last
// poll, so that a host that never gets a wake-up still polls as often as it was told.
#include <tavmux/host.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "channels/poll.h"
#include "imports/port_io.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace {

namespace platform = tavmux::platform;

// Packets one TavmuxHandleEvents takes off the ports at most, so that a peripheral that
// never stops sending cannot keep the thread from its messages.
constexpr int kMostPollsPerHandling = 64;

// When this process last polled (tick count), for the handed interval.
std::atomic<uint32_t> lastPollTick{0};

// The port handles of the links a poll reads from: up, with channels. Read without the
// state lock: a handle that goes meanwhile is reported by the port library as gone, and the
// next poll finds out.
int Pollable(std::array<int32_t, tavmux::kPortCount>& handles) {
  tavmux::SharedState& state = tavmux::State();
  int count = 0;
  for (const tavmux::PortLink& link : state.portLinks) {
    const int32_t handle = std::atomic_ref<const int32_t>(link.port).load(std::memory_order_relaxed);
    const uint32_t up = std::atomic_ref<const uint32_t>(link.initialized).load(std::memory_order_relaxed);
    const uint8_t channels = std::atomic_ref<const uint8_t>(link.channelCount).load(std::memory_order_relaxed);
    if (handle != 0 && up != 0 && channels != 0) handles[static_cast<size_t>(count++)] = handle;
  }
  return count;
}

// Dispatches what the calling thread's queue holds now (not what the procedures post
// meanwhile: they are handled in the next turn). True when anything was dispatched.
bool DispatchQueued() {
  bool any = false;
  for (int i = 0; i < platform::kQueueCapacity && platform::DispatchNextMessage(); ++i) any = true;
  return any;
}

}  // namespace

extern "C" {

int TavmuxGetPollDescriptors(TavmuxPollDescriptors* fds) {
  if (!tavmux::ModuleAttached() || fds == nullptr) return 0;
  const int32_t portInput = tavmux::PortInputs().inputDescriptor();
  const int messages = platform::QueueDescriptor();
  if (portInput < 0 || messages < 0) return 0;
  fds->portInput = portInput;
  fds->messages = messages;
  return 1;
}

int TavmuxPrepareSleep(void) {
  if (!tavmux::ModuleAttached()) return -1;
  // Both are armed whatever the first says, so that the sleep after a 0 is armed too.
  const bool queued = platform::ArmQueue();
  std::array<int32_t, tavmux::kPortCount> handles{};
  const int count = Pollable(handles);
  const int32_t armed = tavmux::PortInputs().armInput(handles.data(), static_cast<uint32_t>(count));
  if (queued || armed != 0) return 0;
  if (count == 0) return -1;
  const tavmux::SharedState& state = tavmux::State();
  const tavmux::ProcessState& process = tavmux::Process();
  const uint16_t pollState = std::atomic_ref<const uint16_t>(state.pollState).load(std::memory_order_relaxed);
  const uint32_t interval = pollState == tavmux::kPollActive ? process.maxPollInterval : process.minPollInterval;
  const uint32_t since = platform::TickCount() - lastPollTick.load(std::memory_order_relaxed);
  if (since >= interval) return 0;
  const uint32_t left = interval - since;
  return left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left);
}

int TavmuxHandleEvents(void) {
  if (!tavmux::ModuleAttached()) return -1;
  int handled = DispatchQueued() ? TAVMUX_HANDLED_MESSAGES : 0;
  // The notices the polls post to this thread are dispatched below, before it can sleep:
  // they need not wake its descriptor.
  platform::HoldOwnWakeUps(true);
  for (int i = 0; i < kMostPollsPerHandling; ++i) {
    tavmux::LockState();
    const tavmux::ReceiveOutcome outcome = tavmux::PollStep();
    tavmux::UnlockState();
    if (outcome == tavmux::Failed) handled |= TAVMUX_HANDLED_LINK_FAILED;
    if (outcome != tavmux::Handled && outcome != tavmux::Refused) break;
    handled |= TAVMUX_HANDLED_PACKETS;
  }
  // The polls of one handling follow each other at once: the clock is read after the last,
  // not after each (a host in mid-transfer handles its events on every credit turn).
  lastPollTick.store(platform::TickCount(), std::memory_order_relaxed);
  platform::HoldOwnWakeUps(false);
  if (DispatchQueued()) handled |= TAVMUX_HANDLED_MESSAGES;
  return handled;
}

}  // extern "C"
