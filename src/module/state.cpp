#include <cstring>

#include "module/module.h"

namespace tavmux {

StateLockCapability StateLock;

namespace {

constexpr const char* kStateSegmentName = "STATE";

ProcessState process = {
    .moduleInstance = 0,
    .packetTimeout = kDefaultPacketTimeout,
    .minPollInterval = kDefaultMinPollInterval,
    .maxPollInterval = kDefaultMaxPollInterval,
    .buffers = {},
    .segment = nullptr,
};

}  // namespace

void InitStateSegment(void* base, std::size_t size) {
  std::memset(base, 0, size);
  auto* segment = static_cast<StateSegment*>(base);
  platform::InitProcessLock(&segment->stateLock);
  SharedState& state = segment->state;
  for (PortLink& link : state.portLinks) {
    for (int32_t& entry : link.channelMap) entry = -1;
    link.awaitedReply = kNoReplyAwaited;
  }
  state.pollState = kPollActive;
}

bool ModuleAttach(platform::ModuleInstance instance) {
  process.moduleInstance = instance;
  if (process.segment != nullptr) return true;
  // Every attach starts from the defaults; the registry's values come with the first open.
  process.packetTimeout = kDefaultPacketTimeout;
  process.minPollInterval = kDefaultMinPollInterval;
  process.maxPollInterval = kDefaultMaxPollInterval;
  if (!platform::ProcessAttach()) return false;
  if (!platform::AttachWindowSystem()) {
    platform::ProcessDetach();
    return false;
  }
  void* base = platform::AttachSegment(kStateSegmentName, sizeof(StateSegment), InitStateSegment);
  if (base == nullptr) {
    platform::DetachWindowSystem();
    platform::ProcessDetach();
    return false;
  }
  process.segment = static_cast<StateSegment*>(base);
  return true;
}

void ModuleDetach() {
  if (process.segment == nullptr) return;
  CloseProcessBuffers();
  process.segment = nullptr;
  platform::DetachWindowSystem();
  platform::ProcessDetach();
}

bool ModuleAttached() { return process.segment != nullptr; }

SharedState& State() { return process.segment->state; }
ProcessState& Process() { return process; }

// The capability stands for the process lock in the segment, which the analysis cannot see
// being taken here; callers are checked against these two annotations instead.
void LockState() TAVMUX_TSA(no_thread_safety_analysis) {
  // A holder that died hands the lock on; the state it was changing is used as it stands,
  // as it would be after any other failure between two steps.
  (void)platform::AcquireProcessLock(&process.segment->stateLock);
}

void UnlockState() TAVMUX_TSA(no_thread_safety_analysis) {
  platform::ReleaseProcessLock(&process.segment->stateLock);
}

// CloseBufferHandle and CloseProcessBuffers live with the buffer views they unmap
// (src/channels/buffers.cpp).

}  // namespace tavmux
