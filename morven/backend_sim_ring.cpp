// The "sim:" back-end's ring data path: reads, writes and waits in the shared-memory rings
// of the session, and the server's liveness as the rings and the socket show it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <tavmux/morven.h>

#include "backend_sim_port.h"

namespace tavmux::morven::sim_port {

// ---- The ring data path ----------------------------------------------------------------

// What the server said by the ring alone: VCOMM_ERROR_NONE while the session is on.
uint32_t RingEnded(const vport::RingHeader& ring) {
  switch (ring.ended.load(std::memory_order_acquire)) {
    case vport::kRingOpen: return VCOMM_ERROR_NONE;
    case vport::kRingClosed: return VCOMM_ERROR_BAD_HANDLE;
    default: return VCOMM_ERROR_DISCONNECTED;
  }
}

// Is the session still served? The ring's word first, then the socket (without blocking):
// its hang-up is how a server that died is noticed. Only the thread that owns `io` calls it.
uint32_t RingLiveness(SimPort& port) {
  uint32_t failure = port.dead.load(std::memory_order_acquire);
  if (failure == 0) failure = RingEnded(*port.ring);
  if (failure != 0 && port.io.failure == 0) port.io.failure = failure;
  failure = CheckIdle(port.io);
  if (failure != 0) port.dead.store(failure, std::memory_order_release);
  return failure;
}

// The same from a thread that must not touch `io` (a wait, an arm): a look at the socket's
// state.
uint32_t LivenessFromAside(SimPort& port) {
  auto ended = [&port] { return port.ring != nullptr ? RingEnded(*port.ring) : VCOMM_ERROR_NONE; };
  uint32_t failure = port.dead.load(std::memory_order_acquire);
  if (failure == 0) failure = ended();
  if (failure == 0) {
    pollfd look{port.io.fd, POLLRDHUP, 0};
    if (poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      failure = ended() != VCOMM_ERROR_NONE ? ended() : VCOMM_ERROR_DISCONNECTED;
    }
  }
  if (failure != 0) {
    uint32_t none = 0;
    port.dead.compare_exchange_strong(none, failure, std::memory_order_acq_rel);
  }
  return failure;
}

// Never blocks: the descriptor is a non-blocking eventfd (TakeRings made sure), and one
// whose count is full has a wake-up pending anyway.
void WakeServer(const SimPort& port) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(port.wakeFd, &one, sizeof(one));
}

// Before a read or write: what the ring and the other threads say costs nothing; the
// socket is looked at once every kLookMs at most, so that a server that went away fails the
// calls within that time without a system call in every one of them.
uint32_t RingCheck(SimPort& port) {
  if (port.io.failure != 0) return port.io.failure;
  if (port.dead.load(std::memory_order_acquire) != 0 || RingEnded(*port.ring) != VCOMM_ERROR_NONE) {
    return RingLiveness(port);
  }
  const int64_t now = CoarseNowMs();
  if (now - port.lastLookMs.load(std::memory_order_relaxed) < kLookMs) return VCOMM_ERROR_NONE;
  port.lastLookMs.store(now, std::memory_order_relaxed);
  return RingLiveness(port);
}

// What a read would find, from the ring's published words alone: anything but an open ring
// with nothing in it and no look at the socket due means "read". The look stays with the
// reads (RingCheck), so a server that died is still found by the first read after kLookMs.
bool RingPending(const SimPort& port) {
  const vport::RingHeader& ring = *port.ring;
  if (ring.toHostHead.value.load(std::memory_order_acquire) !=
      ring.toHostTail.value.load(std::memory_order_acquire)) {
    return true;
  }
  if (port.dead.load(std::memory_order_acquire) != 0 || RingEnded(ring) != VCOMM_ERROR_NONE) return true;
  return CoarseNowMs() - port.lastLookMs.load(std::memory_order_relaxed) >= kLookMs;
}

uint32_t RingRead(SimPort& port, uint8_t* buffer, uint32_t count, uint32_t* received) {
  vport::RingHeader& ring = *port.ring;
  // A peripheral that hung up (the server said so in the ring) had its last bytes delivered
  // into the ring before it went: they are read first, as a real port's buffer would be. A
  // server that died said nothing, and fails the calls at once.
  const bool drainOnly = RingEnded(ring) == VCOMM_ERROR_DISCONNECTED;
  if (!drainOnly) {
    if (const uint32_t error = RingCheck(port); error != VCOMM_ERROR_NONE) return error;
  }
  if (!vport::LockRing(&ring.consumerLock, kRingLockTimeoutMs)) return VCOMM_ERROR_IO;
  const uint64_t tail = ring.toHostTail.value.load(std::memory_order_relaxed);
  const uint64_t head = ring.toHostHead.value.load(std::memory_order_acquire);
  if (head - tail > vport::kRingCapacity) {
    pthread_mutex_unlock(&ring.consumerLock);
    port.io.failure = VCOMM_ERROR_IO;
    return port.io.failure;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(head - tail, count));
  if (n > 0) {
    vport::RingGet(vport::ToHostData(&ring), tail, buffer, n);
    ring.toHostTail.value.store(tail + n, std::memory_order_seq_cst);
  }
  pthread_mutex_unlock(&ring.consumerLock);
  *received = static_cast<uint32_t>(n);
  // As for writes: the first reader to make room for a server that waits for it wakes it.
  if (n > 0 && ring.serverWantsRoom.load(std::memory_order_seq_cst) != 0 &&
      ring.serverWantsRoom.exchange(0, std::memory_order_seq_cst) != 0) {
    WakeServer(port);
  }
  if (n == 0 && drainOnly) return RingLiveness(port);
  return VCOMM_ERROR_NONE;
}

uint32_t RingWrite(SimPort& port, const uint8_t* buffer, uint32_t count, uint32_t* written) {
  vport::RingHeader& ring = *port.ring;
  uint32_t error = RingCheck(port);
  if (error != VCOMM_ERROR_NONE) return error;
  if (!vport::LockRing(&ring.producerLock, kWriteTimeoutMs + kRingLockTimeoutMs)) return VCOMM_ERROR_IO;
  int64_t deadline = -1;  // set when the ring is first found full
  uint64_t head = ring.toPeripheralHead.value.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t tail = ring.toPeripheralTail.value.load(std::memory_order_acquire);
    if (head - tail > vport::kRingCapacity) {
      error = port.io.failure = VCOMM_ERROR_IO;
      break;
    }
    if (vport::kRingCapacity - (head - tail) >= count) break;
    // Full: sleep until the server takes bytes, looking at it now and then.
    if (deadline < 0) deadline = NowMs() + kWriteTimeoutMs;
    const uint32_t sequence = ring.roomSequence.load(std::memory_order_seq_cst);
    ring.roomWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool stillFull = vport::kRingCapacity - (head - ring.toPeripheralTail.value.load(std::memory_order_seq_cst)) < count;
    const int64_t left = deadline - NowMs();
    if (stillFull && left > 0) {
      vport::FutexWait(&ring.roomSequence, sequence, static_cast<int>(std::min<int64_t>(left, kLivenessSliceMs)));
    }
    ring.roomWaiters.fetch_sub(1, std::memory_order_seq_cst);
    error = RingCheck(port);
    if (error != VCOMM_ERROR_NONE) break;
    if (stillFull && left <= 0) {
      error = VCOMM_ERROR_TIMEOUT;
      break;
    }
  }
  if (error == VCOMM_ERROR_NONE) {
    vport::RingPut(vport::ToPeripheralData(&ring), head, buffer, count);
    ring.toPeripheralHead.value.store(head + count, std::memory_order_seq_cst);
  }
  pthread_mutex_unlock(&ring.producerLock);
  if (error != VCOMM_ERROR_NONE) return error;
  // The first writer to see the server asleep wakes it; the ones after it find the flag
  // cleared and leave the bytes for the same wake-up.
  if (ring.serverSleeping.load(std::memory_order_seq_cst) != 0 &&
      ring.serverSleeping.exchange(0, std::memory_order_seq_cst) != 0) {
    WakeServer(port);
  }
  *written = count;
  return VCOMM_ERROR_NONE;
}

uint32_t RingWait(SimPort& port, uint32_t timeoutMs, bool* ready) {
  vport::RingHeader& ring = *port.ring;
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(port.waiterLock);
      if (port.interrupted) return VCOMM_ERROR_DISCONNECTED;
    }
    const uint32_t sequence = ring.toHostSequence.load(std::memory_order_seq_cst);
    ring.toHostWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool waiting = ring.toHostHead.value.load(std::memory_order_seq_cst) !=
                         ring.toHostTail.value.load(std::memory_order_seq_cst);
    // What a peripheral that hung up left in the ring is still read (see RingRead); after
    // any other failure the wait fails at once.
    const bool drainOnly = waiting && RingEnded(ring) == VCOMM_ERROR_DISCONNECTED;
    const uint32_t failure = drainOnly ? 0 : port.dead.load(std::memory_order_acquire);
    if (failure != 0) {
      ring.toHostWaiters.fetch_sub(1, std::memory_order_seq_cst);
      return failure;
    }
    const int64_t left = deadline - NowMs();
    if (!waiting && left > 0) {
      vport::FutexWait(&ring.toHostSequence, sequence, static_cast<int>(std::min<int64_t>(left, kLivenessSliceMs)));
    }
    ring.toHostWaiters.fetch_sub(1, std::memory_order_seq_cst);
    if (waiting || ring.toHostHead.value.load(std::memory_order_seq_cst) !=
                       ring.toHostTail.value.load(std::memory_order_seq_cst)) {
      *ready = true;
      return VCOMM_ERROR_NONE;
    }
    const uint32_t error = LivenessFromAside(port);
    if (error != VCOMM_ERROR_NONE) return error;
    if (left <= 0) return VCOMM_ERROR_NONE;
  }
}

}  // namespace tavmux::morven::sim_port
