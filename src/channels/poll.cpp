// The poll loop and the host's poll-control handshake.
//
// The module has no reader of its own: every packet that no reply wait takes in on the way
// comes off the port in a poll. One poll gives each qualifying port's peripheral the credit
// its readers have freed, then reads at most one packet from that port, and tells the host
// window when the links turn idle or active.
//
// Most polls find nothing, and a host polls often. A poll that found every link idle and
// had nothing else to do leaves what it saw (IdlePollProof); a poll after it that finds the
// state lock not taken since, and asks the port library whether the same ports have
// anything to bring, without a lock, skips the lock and the pass when they have not: that
// poll would have done nothing either. Every duty of a poll that does not come from the
// ports (credit that a reader freed, a requester that died, the idle notice after an active
// turn, a link opened or reset) is made under the state lock, which breaks the proof.
#include "channels/poll.h"

#include <tavmux/mlc.h>

#include <atomic>

#include "channels/channels.h"
#include "channels/credit.h"
#include "channels/wait.h"
#include "imports/port_io.h"
#include "platform/window.h"

namespace tavmux {

namespace {

// A poll-control notice; one that finds no host window is not repeated. The post itself
// finds out whether the window still exists: a separate look first would take the window
// table's cross-process lock once more on every idle/active turn of the links.
void PostPollNotice(uint16_t code, uint32_t interval) {
  const WindowHandle host = State().hostWindow;
  if (host != 0) (void)platform::PostMessage(host, WM_MLC_POLL, code, static_cast<intptr_t>(interval));
}

bool EnsureWaitWindowClass(platform::ModuleInstance instance) {
  return platform::EnsureWindowClass(kWaitWindowClass, instance, P1284WndProc,
                                     kWaitWindowExtraBytes, platform::kClassStyleGlobal);
}

// One port's turn: replenish its stream channels in slot order, then one receive step.
// Clears *idle unless the turn found nothing to read and no credit to give.
ReceiveOutcome PollPort(int port, bool* idle) TAVMUX_REQUIRES(StateLock) {
  // A requester awaiting its credit reply reads the port itself; this turn has nothing to do
  // there (and starts no exchange of its own meanwhile).
  if (RequesterWaiting(port)) {
    *idle = false;
    return Nothing;
  }
  SharedState& state = State();
  const PortLink& link = state.portLinks[port];
  for (int slot = 0; slot < kStreamSlots; ++slot) {
    const int32_t index = link.channelMap[slot];
    if (index < 0 || index >= kStreamChannelCount) continue;
    if (ReplenishCredit(state.streamChannels[index]) != 0) *idle = false;
  }
  // A Credit exchange that failed the link has reset it and closed the port: there is
  // nothing left to read, and the turn ends in that failure.
  if (link.initialized == 0) return Failed;
  uint8_t code = 0;
  const ReceiveOutcome outcome = ReceivePacket(port, &code, 0);
  if (outcome != Nothing) *idle = false;
  return outcome;
}

std::atomic_ref<uint64_t> LockGeneration() { return std::atomic_ref<uint64_t>(Process().segment->lockGeneration); }

uint64_t BytesWritten() TAVMUX_REQUIRES(StateLock) {
  uint64_t total = 0;
  for (const PortStats& port : Process().segment->stats.ports) total += port.bytesOut;
  return total;
}

// Whether the poll about to run has nothing of the shared state's to see to: no credit
// replenish that would be skipped (another holder's replenish is under way) and no credit
// exchange of any port awaited without the lock (its requester may die while it waits).
bool StartsIdle() TAVMUX_REQUIRES(StateLock) {
  if (State().replenishBusy != 0) return false;
  for (const ExchangeInFlight& flight : Process().segment->exchanges) {
    if (flight.active != 0) return false;
  }
  return true;
}

void RecordIdleProof(const IdlePollProof& seen) TAVMUX_REQUIRES(StateLock) {
  IdlePollProof& proof = Process().segment->idleProof;
  // The handles first: a look that finds the new generation reads them whole.
  for (int port = 0; port < kPortCount; ++port) {
    std::atomic_ref<int32_t>(proof.ports[port]).store(seen.ports[port], std::memory_order_seq_cst);
  }
  std::atomic_ref<uint64_t>(proof.generation).store(seen.generation, std::memory_order_seq_cst);
}

// True when a poll now would do nothing: no holder has taken the state lock since the poll
// that proved every link idle, and none of the ports it read has anything to bring or to
// report (the port library's look, which takes no lock). Changes nothing.
bool ProvenIdle() TAVMUX_EXCLUDES(StateLock) {
  const InputPendingCall inputPending = PortInputPending();
  if (inputPending == nullptr) return false;
  IdlePollProof& proof = Process().segment->idleProof;
  const uint64_t generation = LockGeneration().load(std::memory_order_seq_cst);
  if (generation == 0 || std::atomic_ref<uint64_t>(proof.generation).load(std::memory_order_seq_cst) != generation) {
    return false;
  }
  for (int port = 0; port < kPortCount; ++port) {
    const int32_t handle = std::atomic_ref<int32_t>(proof.ports[port]).load(std::memory_order_seq_cst);
    if (handle != 0 && inputPending(handle) != 0) return false;
  }
  // Still the same generation: the handles read belong to it, and the state stood still
  // while the ports were looked at.
  return LockGeneration().load(std::memory_order_seq_cst) == generation;
}

// The poll step; *proof receives what it saw when it proved every link idle, else a proof
// of generation 0.
ReceiveOutcome PollPass(IdlePollProof* proof) TAVMUX_REQUIRES(StateLock) {
  SharedState& state = State();
  const uint64_t generation = LockGeneration().load(std::memory_order_relaxed);
  const uint64_t bytesWritten = BytesWritten();
  bool idle = StartsIdle();
  IdlePollProof seen = {generation, {}};
  *proof = IdlePollProof{};
  ReceiveOutcome outcome = Nothing;
  for (int port = 0; port < kPortCount; ++port) {
    const PortLink& link = state.portLinks[port];
    if (link.initialized == 0 || link.channelCount == 0) continue;
    seen.ports[port] = link.port;
    outcome = PollPort(port, &idle);  // the last port polled decides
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
  // A poll that wrote nothing, found nothing and never let the lock go on the way leaves
  // the state as the polls after it would find it.
  if (idle && state.pollState == kPollIdle && BytesWritten() == bytesWritten &&
      LockGeneration().load(std::memory_order_relaxed) == generation) {
    *proof = seen;
  }
  return outcome;
}

}  // namespace

ReceiveOutcome PollStep() {
  IdlePollProof unused;
  return PollPass(&unused);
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
  if (ProvenIdle()) return 1;
  LockState();
  IdlePollProof proof;
  (void)PollPass(&proof);
  // Left only by a hold that ends with the poll: the state is then the one the poll saw.
  if (proof.generation != 0) RecordIdleProof(proof);
  UnlockState();
  return 1;
}

}  // namespace tavmux
