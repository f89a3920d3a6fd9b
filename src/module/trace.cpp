#include "module/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace tavmux {

namespace {

constexpr const char* kTraceSegmentName = "TRACE";
constexpr size_t kRingBytes = 512 * 1024;
constexpr size_t kRecordHeaderBytes = 16;
// The largest record: a header and one port call's bytes (at most 65535), rounded up.
constexpr size_t kLargestRecord = kRecordHeaderBytes + 65536;

struct RecordHeader {
  uint32_t length;
  uint8_t kind;
  uint8_t flags;
  uint16_t port;
  uint64_t timeNs;
};
static_assert(sizeof(RecordHeader) == kRecordHeaderBytes);

struct TraceRing {
  std::atomic<uint32_t> busy;     // appenders' spin lock
  uint32_t wakeSequence;          // bumped after appends that a sleeping reader waits for
  std::atomic<uint32_t> sleepers; // readers asleep in WaitWordChange
  uint32_t reserved;
  std::atomic<uint64_t> head;     // bytes ever appended, published after the record is whole
  unsigned char data[kRingBytes];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring is shared between processes");

struct TraceArea {
  TraceRing rings[kPortCount];
};

size_t Padded(size_t n) { return (n + 7) & ~size_t{7}; }

// The whole area is zero at first: every ring empty and unlocked.
void InitTraceArea(void* base, size_t size) { std::memset(base, 0, size); }

std::atomic<TraceArea*> mappedArea{nullptr};
std::mutex mapGuard;

// This process's view of the rings, mapped on first use; null when it cannot be made.
TraceArea* Area() {
  if (TraceArea* area = mappedArea.load(std::memory_order_acquire)) return area;
  const std::lock_guard<std::mutex> hold(mapGuard);
  if (mappedArea.load(std::memory_order_relaxed) == nullptr) {
    void* base = platform::AttachSegment(kTraceSegmentName, sizeof(TraceArea), InitTraceArea);
    mappedArea.store(static_cast<TraceArea*>(base), std::memory_order_release);
  }
  return mappedArea.load(std::memory_order_relaxed);
}

void CopyIn(TraceRing& ring, uint64_t at, const void* from, size_t n) {
  const size_t offset = static_cast<size_t>(at % kRingBytes);
  const size_t first = std::min(n, kRingBytes - offset);
  std::memcpy(ring.data + offset, from, first);
  std::memcpy(ring.data, static_cast<const unsigned char*>(from) + first, n - first);
}

void CopyOut(const TraceRing& ring, uint64_t at, void* to, size_t n) {
  const size_t offset = static_cast<size_t>(at % kRingBytes);
  const size_t first = std::min(n, kRingBytes - offset);
  std::memcpy(to, ring.data + offset, first);
  std::memcpy(static_cast<unsigned char*>(to) + first, ring.data, n - first);
}

void Append(int port, uint8_t kind, uint8_t flags, const void* bytes, size_t n) {
  TraceArea* area = Area();
  if (area == nullptr) return;
  TraceRing& ring = area->rings[port];
  n = std::min<size_t>(n, 65535);
  const RecordHeader header{static_cast<uint32_t>(n), kind, flags, static_cast<uint16_t>(port),
                            platform::WallClockNs()};
  while (ring.busy.exchange(1, std::memory_order_acquire) != 0) {
  }
  const uint64_t at = ring.head.load(std::memory_order_relaxed);
  CopyIn(ring, at, &header, sizeof(header));
  if (n != 0) CopyIn(ring, at + sizeof(header), bytes, n);
  ring.head.store(at + Padded(sizeof(header) + n), std::memory_order_release);
  ring.busy.store(0, std::memory_order_release);
  if (ring.sleepers.load(std::memory_order_acquire) != 0) {
    __atomic_add_fetch(&ring.wakeSequence, 1, __ATOMIC_RELEASE);
    platform::WakeWordWaiters(&ring.wakeSequence);
  }
}

// A tracer of this process: where it reads, and which directions wait for the start of a
// packet after records were lost.
struct Reader {
  int32_t handle;
  int port;
  uint64_t tail;
  uint8_t resyncing;  // bit per direction (kind 1, 2)
};
Reader readers[kTracerSlots] = {};
std::mutex readersGuard;

int32_t HandleOf(int slot, uint32_t serial) {
  return static_cast<int32_t>(((serial & 0x7FFFFF) << 8) | static_cast<uint32_t>(slot + 1));
}

uint32_t RecomputeMask(const StateSegment& segment) {
  uint32_t mask = 0;
  for (const TracerSlot& slot : segment.tracers) {
    if (slot.process.pid != 0) mask |= 1u << slot.port;
  }
  return mask;
}

Reader* ReaderOf(int32_t handle) {
  for (Reader& reader : readers) {
    if (reader.handle == handle && handle != 0) return &reader;
  }
  return nullptr;
}

}  // namespace

void TraceBytes(int port, uint8_t kind, uint8_t flags, const void* bytes, size_t n) {
  if (n != 0) Append(port, kind, flags, bytes, n);
}

void TraceEvent(int port, uint8_t kind) {
  if (Tracing(port)) Append(port, kind, 0, nullptr, 0);
}

int32_t TracerBegin(int port) {
  if (port < 0 || port >= kPortCount) return 0;
  TraceArea* area = Area();
  if (area == nullptr) return 0;
  const platform::ProcessStamp self = platform::ThisProcess();
  LockState();
  StateSegment& segment = *Process().segment;
  int taken = -1;
  for (int i = 0; i < kTracerSlots; ++i) {
    TracerSlot& slot = segment.tracers[i];
    if (slot.process.pid != 0 && !platform::StillRunning(slot.process)) slot.process = {};
    if (slot.process.pid == 0 && taken < 0) taken = i;
  }
  int32_t handle = 0;
  if (taken >= 0) {
    TracerSlot& slot = segment.tracers[taken];
    slot.process = self;
    slot.port = port;
    slot.serial = slot.serial + 1;
    handle = HandleOf(taken, slot.serial);
    // Where the records of this tracer begin: after everything appended before it.
    {
      const std::lock_guard<std::mutex> hold(readersGuard);
      readers[taken] = Reader{handle, port, area->rings[port].head.load(std::memory_order_acquire), 0};
    }
  }
  __atomic_store_n(&segment.traceMask, RecomputeMask(segment), __ATOMIC_RELEASE);
  UnlockState();
  return handle;
}

bool TracerEnd(int32_t handle) {
  const int index = (handle & 0xFF) - 1;
  if (index < 0 || index >= kTracerSlots) return false;
  {
    const std::lock_guard<std::mutex> hold(readersGuard);
    if (readers[index].handle != handle) return false;
    readers[index] = Reader{};
  }
  LockState();
  StateSegment& segment = *Process().segment;
  segment.tracers[index].process = {};
  __atomic_store_n(&segment.traceMask, RecomputeMask(segment), __ATOMIC_RELEASE);
  UnlockState();
  return true;
}

int32_t TracerRead(int32_t handle, void* buffer, uint32_t size, uint32_t timeoutMs, uint64_t* lost) {
  const std::lock_guard<std::mutex> hold(readersGuard);
  Reader* reader = ReaderOf(handle);
  TraceArea* area = mappedArea.load(std::memory_order_acquire);
  if (reader == nullptr || area == nullptr || buffer == nullptr) return -1;
  TraceRing& ring = area->rings[reader->port];
  const uint32_t start = platform::TickCount();
  uint64_t head = ring.head.load(std::memory_order_acquire);
  while (head == reader->tail) {
    const uint32_t waited = platform::TickCount() - start;
    if (waited >= timeoutMs) return 0;
    const uint32_t sequence = __atomic_load_n(&ring.wakeSequence, __ATOMIC_ACQUIRE);
    ring.sleepers.fetch_add(1, std::memory_order_acq_rel);
    // Checked again after saying so: an append between the first look and here has woken
    // nobody, but moved the head.
    if (ring.head.load(std::memory_order_acquire) == reader->tail) {
      (void)platform::WaitWordChange(&ring.wakeSequence, sequence, timeoutMs - waited);
    }
    ring.sleepers.fetch_sub(1, std::memory_order_acq_rel);
    head = ring.head.load(std::memory_order_acquire);
  }

  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t used = 0;
  uint64_t tail = reader->tail;
  // Records an appender may be overwriting are not read: the oldest safe byte lies one ring
  // (less the largest record in progress) behind the head.
  auto overrun = [&](uint64_t at, uint64_t now) { return now + kLargestRecord - at > kRingBytes; };
  if (overrun(tail, head)) {
    if (lost != nullptr) *lost += head - tail;
    tail = head;
    reader->resyncing = 0x3;
  }
  const uint64_t first = tail;
  while (tail < head) {
    RecordHeader header{};
    CopyOut(ring, tail, &header, sizeof(header));
    const size_t total = Padded(sizeof(header) + header.length);
    const bool bytesRecord = header.kind == kTraceToPeripheral || header.kind == kTraceFromPeripheral;
    const uint8_t direction = bytesRecord ? static_cast<uint8_t>(1u << (header.kind - 1)) : 0;
    if (direction != 0 && (reader->resyncing & direction) != 0) {
      if ((header.flags & kTraceStartsPacket) == 0) {
        tail += total;  // the rest of a packet whose start was lost
        continue;
      }
      reader->resyncing = static_cast<uint8_t>(reader->resyncing & ~direction);
    }
    if (header.kind == kTraceLinkUp) reader->resyncing = 0;  // a new link starts clean
    if (total > size - used) {
      if (used == 0) return -1;
      break;
    }
    CopyOut(ring, tail, out + used, sizeof(header) + header.length);
    used += static_cast<uint32_t>(total);
    tail += total;
  }
  // Lapped while copying: what was copied may be torn.
  if (overrun(first, ring.head.load(std::memory_order_acquire))) {
    const uint64_t now = ring.head.load(std::memory_order_acquire);
    if (lost != nullptr) *lost += now - first;
    reader->tail = now;
    reader->resyncing = 0x3;
    return 0;
  }
  reader->tail = tail;
  return static_cast<int32_t>(used);
}

}  // namespace tavmux
