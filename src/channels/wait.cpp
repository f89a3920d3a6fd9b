// The wait of a blocking read or write: a hidden window of the waiting thread whose
// procedure moves the data with the ordinary non-waiting read and write, while the state
// lock is free for the polls (of any thread or process) that deliver what the wait needs.
#include "channels/wait.h"

#include <tavmux/mlc.h>

#include <algorithm>

#include "channels/poll.h"
#include "channels/transfer.h"
#include "mlc/mlc.h"
#include "platform/window.h"

namespace tavmux {

static_assert(kWaitWindowExtraBytes >= kWaitStateBytes,
              "the wait window class must hold the whole wait state");
static_assert(kWaitWindowExtraBytes <= platform::kMaxWindowExtraBytes);

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFF;

// Each kind of wait and the event that moves it.
struct WaitEvent {
  uint16_t kind;
  uint32_t event;
};
constexpr WaitEvent kWaitEvents[] = {
    {kWaitRead, MLC_EVENT_DATA},
    {kWaitWrite, MLC_EVENT_CREDIT},
    {kWaitPacket, MLC_EVENT_PACKET},
};

// The waitWindow slot of the channel `channelId` names, or null when no channel of that id
// is open any more (also when its record has since been given to another channel).
WindowHandle* WaitSlotOf(uint32_t channelId) TAVMUX_REQUIRES(StateLock) {
  if (StreamChannel* stream = LiveStreamChannel(channelId)) return &stream->waitWindow;
  if (PacketChannel* packet = LivePacketChannel(channelId)) return &packet->waitWindow;
  return nullptr;
}

// A live wait window in the slot, or 0 (a window whose thread has ended is no wait).
WindowHandle LiveWindow(WindowHandle window) {
  return window != 0 && platform::IsWindow(window) ? window : 0;
}

// True while the wait `window` is registered with its channel: in the slot, or as the
// partner of the window in the slot.
bool Registered(uint32_t channelId, WindowHandle window) TAVMUX_REQUIRES(StateLock) {
  const WindowHandle* slot = WaitSlotOf(channelId);
  if (slot == nullptr || *slot == 0) return false;
  return *slot == window || platform::GetWindowLong(*slot, kWaitPartnerIndex) == window;
}

// Takes the window off its channel. The partner, if any, takes over the slot.
void Unregister(uint32_t channelId, WindowHandle window) TAVMUX_REQUIRES(StateLock) {
  WindowHandle* slot = WaitSlotOf(channelId);
  if (slot == nullptr) return;
  if (*slot == window) {
    *slot = LiveWindow(platform::GetWindowLong(window, kWaitPartnerIndex));
  } else if (*slot != 0 && platform::GetWindowLong(*slot, kWaitPartnerIndex) == window) {
    platform::SetWindowLong(*slot, kWaitPartnerIndex, 0);
  }
}

// Registers a new wait of `kind`: in the free slot, or as the partner of a wait of the other
// stream direction. False when a wait of the same direction (or any other packet wait) is
// in progress.
bool Register(WindowHandle* slot, WindowHandle window, uint16_t kind) TAVMUX_REQUIRES(StateLock) {
  const WindowHandle holder = LiveWindow(*slot);
  if (holder == 0) {
    *slot = window;
    return true;
  }
  const uint16_t holderKind = platform::GetWindowWord(holder, kWaitKindIndex);
  if (kind == kWaitPacket || holderKind == kind ||
      LiveWindow(platform::GetWindowLong(holder, kWaitPartnerIndex)) != 0) {
    return false;
  }
  return platform::SetWindowLong(holder, kWaitPartnerIndex, window);
}

bool Done(uint16_t kind, uint16_t count) { return kind == kWaitPacket ? count != 0 : count == 0; }

void EndWait(WindowHandle window) { platform::SetWindowWord(window, kWaitEndedIndex, 1); }

// The buffer position of a stream wait in this process: waitBase + waitBuffer.
unsigned char* Position(WindowHandle window) {
  auto* base = reinterpret_cast<unsigned char*>(platform::GetWindowPointer(window, kWaitBaseIndex));
  return base + platform::GetWindowLong(window, kWaitBufferIndex);
}

void Advance(WindowHandle window, uint16_t left, int32_t moved) {
  platform::SetWindowLong(
      window, kWaitBufferIndex,
      platform::GetWindowLong(window, kWaitBufferIndex) + static_cast<uint32_t>(moved));
  platform::SetWindowWord(window, kWaitCountIndex, static_cast<uint16_t>(left - moved));
}

// Event 256 in a read wait: copies what the ring holds, up to what is still wanted.
void ReadMore(WindowHandle window, uint32_t id, uint16_t left) {
  const int32_t stored = ChannelRead(id, nullptr, 0, 0, 0);
  if (stored < 0) return EndWait(window);
  const int32_t n = std::min<int32_t>(stored, left);
  if (n == 0) return;
  const int32_t read = ChannelRead(id, Position(window), n, 0, 0);
  if (read < 0) return EndWait(window);
  if (read > 0) Advance(window, left, read);
}

// Event 257 in a write wait: sends what the credit allows, up to what is still to go, and
// asks again until the credit is spent: credit that came between the size query and the
// write raised a count that was not 0, so no further event would tell of it. A failing size
// query or write ends the wait: left to run, it would wait for credit on a channel that is
// gone or a port that fails, until its time-out (for ever without one), and a write that
// failed after sending cannot be counted, so the next credit would send the same bytes again.
void WriteMore(WindowHandle window, uint32_t id, uint16_t left) {
  while (left != 0) {
    const int32_t sendable = ChannelWrite(id, nullptr, 0, 0, 0);
    int32_t written = sendable;
    if (sendable > 0)
      written = ChannelWrite(id, Position(window), std::min<int32_t>(sendable, left), 0, 0);
    if (written < 0) {
      if (written == MLC_ERR_WRITE) {
        platform::SetWindowWord(window, kWaitFailureIndex, static_cast<uint16_t>(-MLC_ERR_WRITE));
      }
      return EndWait(window);
    }
    if (written == 0) return;
    Advance(window, left, written);
    left = static_cast<uint16_t>(left - written);
  }
}

// Event 258 in a packet wait: notes the length of the packet now held, leaving the packet
// where it is; the waiting call reads it once the wait is over.
void NotePacket(WindowHandle window, uint32_t id) {
  const int32_t held = ChannelRead(id, nullptr, 0, 0, 0);
  if (held > 0) platform::SetWindowWord(window, kWaitCountIndex, static_cast<uint16_t>(held));
}

// Looks, for a moment under the lock, whether the wait still belongs to an open channel.
bool StillRegistered(uint32_t id, WindowHandle window) TAVMUX_EXCLUDES(StateLock) {
  LockState();
  const bool registered = Registered(id, window);
  UnlockState();
  return registered;
}

// The event that tells a wait of `kind` to move more.
uint32_t EventOfKind(uint16_t kind) {
  for (const WaitEvent& entry : kWaitEvents) {
    if (entry.kind == kind) return entry.event;
  }
  return 0;
}

// The wait looks for itself, as if its own event had come: a notice can be lost (the
// thread's queue was full, or the notice went before the reader asked again), but what it
// told of stays in the ring, the credit or the held packet. A wait whose channel has gone
// ends.
void LookForItself(uint32_t id, WindowHandle window, uint16_t kind) TAVMUX_EXCLUDES(StateLock) {
  if (!StillRegistered(id, window)) return EndWait(window);
  (void)P1284WndProc(window, WM_MLC_WAIT, 0, EventOfKind(kind));
}

// The time the loop may sleep before its next look: until the time-out is past (the
// tick count must exceed it), at most one check interval.
uint32_t SleepBudget(uint32_t started, uint32_t timeout) {
  if (timeout == kNoTimeout) return kWaitCheckIntervalMs;
  const uint32_t elapsed = platform::TickCount() - started;
  if (elapsed > timeout) return 0;
  return std::min<uint32_t>(timeout - elapsed + 1, kWaitCheckIntervalMs);
}

}  // namespace

uint16_t WaitKindOfEvent(uint32_t event) {
  for (const WaitEvent& entry : kWaitEvents) {
    if (entry.event == event) return entry.kind;
  }
  return 0;
}

WaitOutcome ChannelWait(uint32_t channelId, void* buffer, uint16_t count, uint32_t startEvent,
                        uint32_t timeout) {
  uint16_t kind = kWaitPacket;
  if (startEvent == MLC_EVENT_DATA) {
    kind = kWaitRead;
  } else if (startEvent == MLC_EVENT_CREDIT) {
    kind = kWaitWrite;
  } else if (startEvent != kNoStartEvent) {
    return WaitOutcome{0, count, true, false};
  }
  if (kind != kWaitPacket && buffer == nullptr) return WaitOutcome{0, count, true, false};
  // The wait names its channel by the full reference from here on: whatever it finds later
  // under the same ChannelId is another channel.
  channelId = LiveChannelRef(channelId);
  WindowHandle* slot = WaitSlotOf(channelId);
  if (slot == nullptr) return WaitOutcome{0, count, true, false};

  const WindowHandle window =
      platform::CreateHiddenWindow(kWaitWindowClass, Process().moduleInstance);
  if (window == 0) return WaitOutcome{MLC_ERR_WINDOW, count, false, false};
  const bool stateSet =
      platform::SetWindowWord(window, kWaitChannelIdIndex, static_cast<uint16_t>(channelId)) &&
      platform::SetWindowWord(window, kWaitGenerationIndex, RefGeneration(channelId)) &&
      platform::SetWindowWord(window, kWaitKindIndex, kind) &&
      platform::SetWindowLong(window, kWaitBufferIndex, 0) &&
      platform::SetWindowWord(window, kWaitCountIndex, count) &&
      platform::SetWindowWord(window, kWaitEndedIndex, 0) &&
      platform::SetWindowLong(window, kWaitPartnerIndex, 0) &&
      platform::SetWindowPointer(window, kWaitBaseIndex, reinterpret_cast<uintptr_t>(buffer)) &&
      platform::SetWindowWord(window, kWaitFailureIndex, 0);
  // A class registered with too few extra bytes cannot hold the wait.
  if (!stateSet) {
    platform::DestroyWindow(window);
    return WaitOutcome{MLC_ERR_WINDOW, count, false, false};
  }
  if (!Register(slot, window, kind)) {
    platform::DestroyWindow(window);
    return WaitOutcome{MLC_ERR_WOULD_WAIT, count, false, false};
  }
  // A start event that finds the thread's queue full is handled in the first turn instead.
  const bool startQueued =
      startEvent == kNoStartEvent || platform::PostMessage(window, WM_MLC_WAIT, 0, startEvent);

  const uint32_t started = platform::TickCount();
  bool timedOut = false;
  bool expired = false;  // the time-out has passed with nothing queued: one last look
  bool gone = false;
  bool look = !startQueued;
  uint32_t missedSeen = platform::MissedPostCount();
  uint16_t left = count;
  UnlockState();
  for (;;) {
    // A window destroyed under the wait (by another process) holds no state any more: its
    // zero words must not read as a completed count.
    if (!platform::IsWindow(window)) {
      gone = true;
      break;
    }
    left = platform::GetWindowWord(window, kWaitCountIndex);
    if (Done(kind, left) || platform::GetWindowWord(window, kWaitEndedIndex) != 0 || timedOut)
      break;
    if (look) {
      // Counted before the look: a notice that finds no room after this wakes the next
      // sleep, so none is missed between the look and that sleep.
      missedSeen = platform::MissedPostCount();
      look = false;
      LookForItself(channelId, window, kind);
      // The count is tested first in the next turn: what the last look brought completes
      // the wait even though the time-out has passed.
      timedOut = expired;
      continue;
    }
    // One event per turn: the first queued, else the first to come while the loop sleeps.
    // A sleep that ends without one (a quiet check interval, or a notice that found the
    // queue full) is followed by a look.
    platform::Message message{};
    bool got = platform::PeekMessage(&message, window, true);
    if (!got &&
        platform::WaitMessageOrMissedPost(window, missedSeen, SleepBudget(started, timeout))) {
      got = platform::PeekMessage(&message, window, true);
    }
    if (got) {
      platform::DispatchMessage(message);
    } else {
      look = true;
    }
    // The time-out counts only once nothing is queued: an event that came before it was
    // noticed is handled first.
    if (timeout != kNoTimeout && platform::TickCount() - started > timeout &&
        !platform::PeekMessage(&message, window, false)) {
      expired = true;
      look = true;
    }
  }
  LockState();

  const bool ended = gone || platform::GetWindowWord(window, kWaitEndedIndex) != 0;
  const uint16_t failure = platform::GetWindowWord(window, kWaitFailureIndex);
  Unregister(channelId, window);
  // Destroyed at once: whatever is still queued for it is dropped with it.
  platform::DestroyWindow(window);
  const bool completed = !gone && Done(kind, left);
  return WaitOutcome{failure != 0 ? -static_cast<int32_t>(failure) : 0, left, ended,
                     timedOut && !completed && !ended};
}

intptr_t P1284WndProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message != WM_MLC_WAIT) return platform::DefaultWindowProc(window, message, wParam, lParam);
  const uint32_t event = static_cast<uint32_t>(lParam) & 0xFFFF;
  const uint16_t kind = platform::GetWindowWord(window, kWaitKindIndex);
  const uint32_t id = MakeChannelRef(platform::GetWindowWord(window, kWaitChannelIdIndex),
                                     platform::GetWindowWord(window, kWaitGenerationIndex));
  const uint16_t left = platform::GetWindowWord(window, kWaitCountIndex);
  if (event == MLC_EVENT_RESET) {
    // The channel is gone for the partner too, whatever became of this wait; the reset was
    // told only to the slot's holder.
    const WindowHandle partner = platform::GetWindowLong(window, kWaitPartnerIndex);
    if (partner != 0) platform::PostMessage(partner, WM_MLC_WAIT, wParam, MLC_EVENT_RESET);
    EndWait(window);
    return 0;
  }
  // Nothing moves once the wait is over, or for an event of the other direction.
  if (platform::GetWindowWord(window, kWaitEndedIndex) != 0 || Done(kind, left)) return 0;
  if (WaitKindOfEvent(event) != kind) return 0;
  switch (kind) {
    case kWaitRead:
      ReadMore(window, id, left);
      break;
    case kWaitWrite:
      WriteMore(window, id, left);
      break;
    case kWaitPacket:
      NotePacket(window, id);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace tavmux
