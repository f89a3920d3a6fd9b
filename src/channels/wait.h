// Blocking calls: the wait window of a read or write that waits, and its procedure.
//
// A wait window carries the state of one wait in its extra bytes, which any thread of any
// process can read and write (under the window table's own lock):
//
//   index  width  field
//   0      16     waitChannelId   the waiting call's ChannelId
//   2      16     waitKind        kWaitRead, kWaitWrite or kWaitPacket
//   4      32     waitBuffer      where the next bytes go or come from, as an offset from
//                                 waitBase (a 64-bit address does not fit 32 bits)
//   8      16     waitCount       stream waits: bytes still to move; packet waits: 0 until a
//                                 packet is held, then its length
//   10     16     waitEnded       0 while the wait may go on; 1 ends it
//   12     32     waitPartner     the wait window of the other direction on the same stream
//                                 channel, 0 when none
//   16     ptr    waitBase        the caller's buffer; only the waiting thread uses it
//   24     16     waitFailure     the magnitude of the code a failing write ended the wait with
//   26     16     waitGeneration  the generation of the waiting call's channel: an event that
//                                 comes after the channel closed finds no channel, not the next
//                                 one on the same ChannelId
//
// One stream channel has one waitWindow slot for both directions. A reader and a writer may
// wait on it at the same time: the first holds the slot and the second is linked to it as
// its partner; notices go to the wait of their own direction (a read wait never sends from
// its buffer, a write wait never receives into it), and when the first wait ends the
// partner takes over the slot. A second wait of the same direction is refused with -18.
#pragma once

#include <cstdint>

#include "module/module.h"

namespace tavmux {

constexpr uint32_t kNoStartEvent = 0;

// Byte indexes of the wait window's extra bytes.
constexpr int kWaitChannelIdIndex = 0;
constexpr int kWaitKindIndex = 2;
constexpr int kWaitBufferIndex = 4;
constexpr int kWaitCountIndex = 8;
constexpr int kWaitEndedIndex = 10;
constexpr int kWaitPartnerIndex = 12;
constexpr int kWaitBaseIndex = 16;
constexpr int kWaitFailureIndex = 24;
constexpr int kWaitGenerationIndex = 26;
constexpr int kWaitStateBytes = 28;

// What a wait waits for.
constexpr uint16_t kWaitRead = 1;    // stream data (start event MLC_EVENT_DATA)
constexpr uint16_t kWaitWrite = 2;   // stream credit (start event MLC_EVENT_CREDIT)
constexpr uint16_t kWaitPacket = 3;  // a packet (no start event)

// While nothing arrives, the wait looks this often (ms) for itself: whether its channel
// still exists, so that a channel closed by another process does not leave it waiting for
// ever, and whether what it waits for is there although no notice said so. It also looks
// at once when a notice for its thread found the queue full.
constexpr uint32_t kWaitCheckIntervalMs = 200;

struct WaitOutcome {
  int32_t result;  // 0; -19 when the wait window could not be made; -18 when a wait of the
                   // same direction is already in progress on the channel; -17 when a
                   // write inside a write wait failed on the port (the wait then ended)
  uint16_t count;  // the last waitCount read
  bool ended;      // waitEnded was set (a reset, a failing read or write, the channel gone)
  bool timedOut;   // the time-out ended the wait (not set when the count completed in the
                   // turn in which the time-out passed)
};

// Waits for the channel's events in a hidden wait window of the calling thread, with the
// state lock released for the whole wait (it is taken only for a moment whenever the wait
// looks for itself). The wait never depends on its notices finding room in the thread's
// queue: a sleep that ends without one is followed by a look at the ring, the credit or the
// held packet, as if the wait's own event had come. `startEvent` is MLC_EVENT_DATA (a
// stream read), MLC_EVENT_CREDIT (a stream write) or kNoStartEvent (a packet read). A packet wait does not take the packet: it
// ends, with waitCount its length, while the packet is still held, so the caller reads it
// in the ordinary way and a buffer that is too short leaves it readable. `buffer` is not
// used by a packet wait; a stream wait with a null buffer ends at once (ended). The wait
// window is destroyed before this returns, so no event queued for it afterwards touches the
// channel or the buffer. Called and returns with the lock held; the channel may be gone
// when it returns.
WaitOutcome ChannelWait(uint32_t channelId, void* buffer, uint16_t count, uint32_t startEvent,
                        uint32_t timeout) TAVMUX_REQUIRES(StateLock);

// The procedure of the class "QuentaMLCClass": moves data and credit for the wait.
intptr_t P1284WndProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The wait kind that an event code is for (kWaitRead for MLC_EVENT_DATA, ...), 0 for others.
uint16_t WaitKindOfEvent(uint32_t event);

}  // namespace tavmux
