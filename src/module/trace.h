// The link trace: while a tracer follows a port, every MLC byte the engine writes to or reads
// from it, and the link's start and end, are appended to that port's ring in the shared
// segment "TRACE", made by the first tracer. Nobody tracing costs the engine one test of
// traceMask per port call; the rings are only mapped by processes that append or read.
//
// Appends come from whichever process does the port I/O; a small spin lock per ring orders
// them, so the ring holds the bytes in the order they passed the port even where reads and
// writes of one link run in different processes. Readers take no lock: each keeps its own
// position and finds out from the ring's head when the writers have lapped it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/module.h"

namespace tavmux {

// Record kinds and flags, the values of tavmux/snapshot.h.
constexpr uint8_t kTraceToPeripheral = 1;
constexpr uint8_t kTraceFromPeripheral = 2;
constexpr uint8_t kTraceLinkUp = 3;
constexpr uint8_t kTraceLinkReset = 4;
constexpr uint8_t kTraceLinkEnd = 5;
constexpr uint8_t kTraceStartsPacket = 0x01;

inline bool Tracing(int port) {
  return ((__atomic_load_n(&Process().segment->traceMask, __ATOMIC_RELAXED) >> port) & 1u) != 0;
}

// Appends one record to the port's ring (call only when Tracing(port)).
void TraceBytes(int port, uint8_t kind, uint8_t flags, const void* bytes, size_t n);
void TraceEvent(int port, uint8_t kind);

// The tracer's side, for the exports. TracerBegin and TracerEnd take the state lock.
int32_t TracerBegin(int port) TAVMUX_EXCLUDES(StateLock);
bool TracerEnd(int32_t handle) TAVMUX_EXCLUDES(StateLock);
int32_t TracerRead(int32_t handle, void* buffer, uint32_t size, uint32_t timeoutMs, uint64_t* lost);

}  // namespace tavmux
