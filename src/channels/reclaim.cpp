// The processes that hold each channel, and the closing of channels that nobody holds any
// more: a job killed with a channel open would otherwise keep its socket until the link
// resets, and a few such jobs would use up the port's sockets for every later one.
#include <array>

#include "channels/channels.h"
#include "module/module.h"
#include "platform/platform.h"

namespace tavmux {

namespace {

ChannelHolders& HoldersOf(bool stream, int index) {
  StateSegment& segment = *Process().segment;
  return stream ? segment.streamHolders[index] : segment.packetHolders[index];
}

bool SameProcess(const platform::ProcessStamp& a, const platform::ProcessStamp& b) {
  return a.pid == b.pid && a.startTime == b.startTime;
}

// Liveness of the processes met in one pass, so that a process holding several channels
// costs its /proc reads once.
class LivenessCache {
 public:
  bool Alive(const platform::ProcessStamp& process) {
    for (size_t i = 0; i < count_; ++i) {
      if (SameProcess(known_[i].process, process)) return known_[i].alive;
    }
    const bool alive = platform::StillRunning(process);
    if (count_ < known_.size()) known_[count_++] = {process, alive};
    return alive;
  }

 private:
  struct Known {
    platform::ProcessStamp process;
    bool alive;
  };
  std::array<Known, kHoldersPerChannel * (kStreamChannelCount + kPacketChannelCount)> known_{};
  size_t count_ = 0;
};

// True when the channel has recorded holders and every one of them is gone. A channel with
// no record of its holders (or more than were kept) is never taken for abandoned.
bool Abandoned(const ChannelHolders& holders, LivenessCache& liveness) {
  if (holders.overflow != 0) return false;
  bool anyRecorded = false;
  for (const platform::ProcessStamp& process : holders.processes) {
    if (process.pid == 0) continue;
    anyRecorded = true;
    if (liveness.Alive(process)) return false;
  }
  return anyRecorded;
}

bool IsSharedChannel(const SharedState& state, uint32_t ref) {
  for (const PeripheralSlot& slot : state.peripheralSlots) {
    if (slot.sharedOpen != 0 && MakeChannelRef(slot.sharedChannelId, slot.sharedGeneration) == ref) {
      return true;
    }
  }
  return false;
}

}  // namespace

void NoteChannelOpener(bool stream, int index) {
  ChannelHolders& holders = HoldersOf(stream, index);
  holders = ChannelHolders{};
  holders.processes[0] = platform::ThisProcess();
}

void NoteChannelHolder(bool stream, int index) {
  ChannelHolders& holders = HoldersOf(stream, index);
  const platform::ProcessStamp self = platform::ThisProcess();
  platform::ProcessStamp* place = nullptr;
  for (platform::ProcessStamp& process : holders.processes) {
    if (SameProcess(process, self)) return;
    if (place == nullptr && process.pid == 0) place = &process;
  }
  // Full: a place of a holder that has died is taken again before the list gives up.
  for (platform::ProcessStamp& process : holders.processes) {
    if (place != nullptr) break;
    if (!platform::StillRunning(process)) place = &process;
  }
  if (place == nullptr) {
    holders.overflow = 1;
    return;
  }
  *place = self;
}

void ReclaimAbandonedChannels() {
  SharedState& state = State();
  LivenessCache liveness;
  for (int port = 0; port < kPortCount; ++port) {
    PortLink& link = state.portLinks[port];
    if (link.initialized == 0) continue;  // a link that is down has no channels open
    for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
      const int32_t index = link.channelMap[slot];
      if (index < 0) continue;
      const bool stream = IsStreamSlot(slot);
      if (index >= (stream ? kStreamChannelCount : kPacketChannelCount)) continue;
      const uint32_t ref = stream ? RefOf(state.streamChannels[index]) : RefOf(state.packetChannels[index]);
      const bool open = stream ? state.streamChannels[index].open != 0 : state.packetChannels[index].open != 0;
      if (!open || IsSharedChannel(state, ref) || !Abandoned(HoldersOf(stream, index), liveness)) continue;
      // Closed as its holder would have, with the exchange. When the exchange fails and the
      // link stays up, the record is closed without it, so the socket is free all the same.
      if (CloseOneChannel(ref, 0) != 1) CloseOneChannel(ref, 1);
    }
  }
}

}  // namespace tavmux
