// The shared-memory data path of a virtual-port session: two single-producer/single-consumer
// byte rings in one object that the serving side makes and passes (with its wake-up
// descriptors) to every connection that joins the session with rings.
//
// Who produces and consumes:
//   toPeripheral: host processes produce (one at a time, under producerLock), the server
//                 consumes.
//   toHost:       the server produces, host processes consume (one at a time, under
//                 consumerLock).
// The locks are robust process-shared mutexes: a host process killed while it holds one
// leaves the ring as it was before its call (indices are published only after the copy), and
// the next taker goes on. The module itself orders its producers by StateLock; the locks
// here order the users that hold no StateLock (an enumeration probe opens its own session,
// so it never shares these rings).
//
// Wake-ups cost a system call only when the other side sleeps: a host that published bytes
// writes the server's eventfd only when `serverSleeping` is set; the server bumps a futex
// word and wakes only when a host counts itself in the matching `...Waiters`, and writes a
// host's own eventfd (the descriptor it sleeps on in poll) only when that host armed it in
// `hostArmed`. Whoever sets a flag looks at the ring again after it, and whoever publishes
// looks at the flag after publishing, so one of the two always sees the other.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavmux::vport {

constexpr uint32_t kRingMagic = 0x54565231;  // "TVR1"
// 2: ring objects are sealed memory files, and the host refuses any other.
// 3: a third descriptor, the host's own eventfd, its slot, and the flags that arm it.
constexpr uint32_t kRingVersion = 3;
constexpr uint32_t kRingHostSlots = 64;  // bits of RingHeader::hostArmed
constexpr uint64_t kRingCapacity = 1u << 18;  // bytes per direction; a power of two > 65535
constexpr uint64_t kRingDataOffset = 4096;
constexpr uint64_t kRingObjectSize = kRingDataOffset + 2 * kRingCapacity;
static_assert((kRingCapacity & (kRingCapacity - 1)) == 0);
static_assert(kRingCapacity > 65535, "one write of the largest count must fit");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "indices shared between processes must be lock-free");

// Values of RingHeader::ended.
constexpr uint32_t kRingOpen = 0;
constexpr uint32_t kRingClosed = 1;  // closed by a host (kClose): the handle is gone
constexpr uint32_t kRingGone = 2;    // the peripheral hung up, or the server stopped

// Indices count bytes ever moved (never wrap in practice): used = head - tail.
struct alignas(64) RingIndex {
  std::atomic<uint64_t> value;
};

struct RingHeader {
  // Written once by the server before the object is passed on.
  uint32_t magic;
  uint32_t version;
  uint32_t token;
  uint32_t capacity;
  uint64_t objectSize;
  // Set by the server (only): the session is over (kRingClosed or kRingGone); every later
  // host call fails.
  alignas(64) std::atomic<uint32_t> ended;
  // Set by the server while it sleeps in poll: a host that publishes bytes wakes it.
  std::atomic<uint32_t> serverSleeping;
  // Set by the server when it holds bytes for the host that do not fit (or must be read
  // alone): a host that frees room wakes it.
  std::atomic<uint32_t> serverWantsRoom;
  // Futex words, bumped by the server: bytes came for the host / room came for the host.
  alignas(64) std::atomic<uint32_t> toHostSequence;
  std::atomic<uint32_t> toHostWaiters;
  std::atomic<uint32_t> roomSequence;
  std::atomic<uint32_t> roomWaiters;
  // The hosts' wake-ups. Every connection that joined with rings has an eventfd of its own
  // (passed with the ring) and a slot: bit `slot` of `hostArmed`, set by that host before it
  // sleeps on its eventfd. The server, when it puts bytes in for the host, takes the bits
  // that are set (clearing them) and writes those hosts' eventfds. More hosts than slots
  // share slots (they are then woken together).
  alignas(64) std::atomic<uint64_t> hostArmed;
  alignas(64) pthread_mutex_t producerLock;  // guards toPeripheralHead and the producer's copy
  alignas(64) pthread_mutex_t consumerLock;  // guards toHostTail and the consumer's copy
  RingIndex toPeripheralHead;  // host producers
  RingIndex toPeripheralTail;  // server
  RingIndex toHostHead;        // server
  RingIndex toHostTail;        // host consumers
};
static_assert(sizeof(RingHeader) <= kRingDataOffset);

inline uint8_t* ToPeripheralData(RingHeader* header) {
  return reinterpret_cast<uint8_t*>(header) + kRingDataOffset;
}
inline uint8_t* ToHostData(RingHeader* header) {
  return reinterpret_cast<uint8_t*>(header) + kRingDataOffset + kRingCapacity;
}

// Copies `n` bytes into / out of a ring's data at byte position `at` (wrapping).
void RingPut(uint8_t* data, uint64_t at, const uint8_t* bytes, size_t n);
void RingGet(const uint8_t* data, uint64_t at, uint8_t* bytes, size_t n);

// Server: makes a ring object for session `token` (an anonymous memory file: no name, so
// nothing is left behind when the server dies), with its memory reserved and sealed at its
// size (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), maps it and sets it up. Returns the
// descriptor, *header the mapping; -1 and *error on failure.
int MakeRingObject(uint32_t token, RingHeader** header, std::string* error);

// Host: checks a ring object passed by the server (a regular file of this user, mode 0600,
// of the right size, sealed so that it can neither shrink nor grow and still writable,
// laid out for `token`) and maps it. False and *error when refused.
bool MapRingObject(int fd, uint32_t token, RingHeader** header, std::string* error);

void UnmapRing(RingHeader* header);

// Sends `n` bytes on a local socket with `count` descriptors attached (SCM_RIGHTS), without
// blocking. Returns what send returns.
long SendWithDescriptors(int socket, const uint8_t* bytes, size_t n, const int* fds, size_t count);

// Futex on a shared word: sleeps while *word == expected, at most timeoutMs. Wakes all.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs);
void FutexWakeAll(std::atomic<uint32_t>* word);

// Takes a robust ring lock: true once held (a dead holder's lock is taken over); false when
// it stayed held for timeoutMs (a holder that is stopped), so that no call hangs on it.
bool LockRing(pthread_mutex_t* lock, int timeoutMs);

}  // namespace tavmux::vport
