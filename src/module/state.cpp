#include <atomic>
#include <cstdio>
#include <cstring>

#include "module/module.h"

namespace tavmux {

StateLockCapability StateLock;

namespace {

constexpr const char* kStateSegmentName = "STATE";

// Installed by the top of the module with every attach, before the lock is first taken.
LockRepair lockRepair = nullptr;

ProcessState process = {
    .moduleInstance = 0,
    .packetTimeout = kDefaultPacketTimeout,
    .minPollInterval = kDefaultMinPollInterval,
    .maxPollInterval = kDefaultMaxPollInterval,
    .buffers = {},
    .segment = nullptr,
};

// Why the last attach failed; plain data, since the library's destructor runs after the
// C++ static destructors.
char attachFailure[600] = {};

// Notes a failure of the window system or the state segment, after the namespace was joined.
void NoteFailure(const char* what) {
  std::snprintf(attachFailure, sizeof(attachFailure), "%s: %s", what,
                platform::ErrorText(platform::LastError()));
}

}  // namespace

void InitStateSegment(void* base, std::size_t size) {
  std::memset(base, 0, size);
  auto* segment = static_cast<StateSegment*>(base);
  platform::InitProcessLock(&segment->stateLock);
  for (ExchangeInFlight& flight : segment->exchanges) platform::InitProcessLock(&flight.token);
  SharedState& state = segment->state;
  for (PortLink& link : state.portLinks) {
    for (int32_t& entry : link.channelMap) entry = -1;
    link.awaitedReply = kNoReplyAwaited;
  }
  state.pollState = kPollActive;
}

bool AttachState(platform::ModuleInstance instance) {
  process.moduleInstance = instance;
  if (process.segment != nullptr) return true;
  // Every attach starts from the defaults; the registry's values come with the first open.
  process.packetTimeout = kDefaultPacketTimeout;
  process.minPollInterval = kDefaultMinPollInterval;
  process.maxPollInterval = kDefaultMaxPollInterval;
  if (!platform::ProcessAttach()) {
    std::snprintf(attachFailure, sizeof(attachFailure), "%s", platform::AttachFailureText());
    return false;
  }
  if (!platform::AttachWindowSystem()) {
    NoteFailure("cannot join the window system");
    platform::ProcessDetach();
    return false;
  }
  void* base = platform::AttachSegment(kStateSegmentName, sizeof(StateSegment), InitStateSegment);
  if (base == nullptr) {
    NoteFailure("cannot map the shared state");
    platform::DetachWindowSystem();
    platform::ProcessDetach();
    return false;
  }
  process.segment = static_cast<StateSegment*>(base);
  attachFailure[0] = '\0';
  return true;
}

const char* ModuleFailure() { return attachFailure; }

void DetachState() {
  if (process.segment == nullptr) return;
  process.segment = nullptr;
  platform::DetachWindowSystem();
  platform::ProcessDetach();
}

bool ModuleAttached() { return process.segment != nullptr; }

SharedState& State() { return process.segment->state; }
ProcessState& Process() { return process; }

namespace {

}  // namespace

bool RequesterWaiting(int port) {
  ExchangeInFlight& flight = process.segment->exchanges[port];
  if (flight.active == 0) return false;
  // The requester holds the token for as long as it waits: taking it means it is gone.
  if (platform::TryAcquireProcessLock(&flight.token) == platform::LockResult::Busy) return true;
  platform::ReleaseProcessLock(&flight.token);
  return false;
}

// The capability stands for the process lock in the segment, which the analysis cannot see
// being taken here; callers are checked against these two annotations instead.
void LockState() TAVMUX_TSA(no_thread_safety_analysis) {
  const bool holderDied = platform::AcquireProcessLock(&process.segment->stateLock) ==
                          platform::LockResult::AcquiredOwnerDied;
  // Before anything changes under this hold: a look without the lock that still sees the
  // old generation after its reads has seen the state of a poll that proved it idle.
  std::atomic_ref<uint64_t>(process.segment->lockGeneration).fetch_add(1, std::memory_order_seq_cst);
  lockRepair(holderDied);
}

void InstallLockRepair(LockRepair repair) { lockRepair = repair; }

void AnnounceExchangeEnd(int port) {
  uint32_t& finished = process.segment->exchanges[port].finished;
  std::atomic_ref<uint32_t>(finished).fetch_add(1);
  platform::WakeWord(&finished);
}

void UnlockState() TAVMUX_TSA(no_thread_safety_analysis) {
  platform::ReleaseProcessLock(&process.segment->stateLock);
}

}  // namespace tavmux
