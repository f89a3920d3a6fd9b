// The poll loop and the host's poll-control handshake.
//
// The module has no reader of its own: every packet that no reply wait takes in on the way
// comes off the port in a poll. One poll gives each qualifying port's peripheral the credit
// its readers have freed, then reads at most one packet from that port, and tells the host
// window when the links turn idle or active.
#include "channels/poll.h"

#include <tavmux/mlc.h>

#include <atomic>

#include "channels/channels.h"
#include "channels/credit.h"
#include "channels/wait.h"
#include "platform/window.h"

namespace tavmux {

namespace {

// A poll-control notice; one that finds no host window is not repeated.
void PostPollNotice(uint16_t code, uint32_t interval) {
  PostToHostWindow(WM_MLC_POLL, code, static_cast<intptr_t>(interval));
}

bool EnsureWaitWindowClass(platform::ModuleInstance instance) {
  return platform::EnsureWindowClass(kWaitWindowClass, instance, P1284WndProc,
                                     kWaitWindowExtraBytes, platform::kClassStyleGlobal);
}

// One port's turn: replenish its stream channels in slot order, then one receive step.
ReceiveOutcome PollPort(int port) TAVMUX_REQUIRES(StateLock) {
  // A requester awaiting its credit reply reads the port itself; this turn has nothing to do
  // there (and starts no exchange of its own meanwhile).
  if (RequesterWaiting(port)) return Nothing;
  SharedState& state = State();
  const PortLink& link = state.portLinks[port];
  for (int slot = 0; slot < kStreamSlots; ++slot) {
    const int32_t index = link.channelMap[slot];
    if (index < 0 || index >= kStreamChannelCount) continue;
    (void)ReplenishCredit(state.streamChannels[index]);
  }
  // A Credit exchange that failed the link has reset it and closed the port: there is
  // nothing left to read, and the turn ends in that failure.
  if (link.initialized == 0) return Failed;
  uint8_t code = 0;
  return ReceivePacket(port, &code, 0);
}

}  // namespace

ReceiveOutcome PollStep() {
  SharedState& state = State();
  ReceiveOutcome outcome = Nothing;
  for (int port = 0; port < kPortCount; ++port) {
    const PortLink& link = state.portLinks[port];
    if (link.initialized == 0 || link.channelCount == 0) continue;
    outcome = PollPort(port);  // the last port polled decides
  }
  if (outcome == Failed) return outcome;

  const ProcessState& process = Process();
  if (outcome == Nothing && state.pollState == kPollActive) {
    PostPollNotice(kPollIdle, process.minPollInterval);
    state.pollState = kPollIdle;
  } else if ((outcome == Handled || outcome == Refused) && state.pollState == kPollIdle) {
    PostPollNotice(kPollActive, process.maxPollInterval);
    state.pollState = kPollActive;
  }
  return outcome;
}

int32_t SetupHost(WindowHandle hostWindow) {
  SharedState& state = State();
  const platform::ModuleInstance instance = Process().moduleInstance;
  if (state.setupDone != 0) {
    // A setup whose window is no window any more (its process died without the cleanup,
    // or the host destroyed it) holds nothing: this setup takes its place, or else no
    // process could ever be the host again and every poll notice would be lost. Of two
    // setups that find it so at once, one does.
    WindowHandle held = state.hostWindow;
    const bool abandoned = held != 0 && !platform::IsWindow(held) &&
                           std::atomic_ref<WindowHandle>(state.hostWindow)
                               .compare_exchange_strong(held, hostWindow);
    // Classes belong to each process: this one gets its own either way, so that its
    // blocking calls can make their wait windows.
    const bool classFound = EnsureWaitWindowClass(instance);
    return abandoned && classFound ? 1 : 0;
  }
  // Recorded before the class is dealt with, and kept if the registration fails.
  state.hostWindow = hostWindow;
  if (!EnsureWaitWindowClass(instance)) return 0;
  state.setupDone = 1;
  return 1;
}

int32_t CleanupHost() {
  const platform::ModuleInstance instance = Process().moduleInstance;
  // A class whose windows still exist stays registered; a later setup finds it.
  (void)platform::UnregisterWindowClass(kWaitWindowClass, instance);
  (void)platform::UnregisterWindowClass(kCallbackWindowClass, instance);
  SharedState& state = State();
  state.hostWindow = 0;
  state.setupDone = 0;
  return 1;
}

int32_t PollChannels() {
  LockState();
  (void)PollStep();
  UnlockState();
  return 1;
}

}  // namespace tavmux
