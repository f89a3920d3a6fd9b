// The process-shared lock: a robust, process-shared pthread mutex in shared memory, taken in
// ticket order.
//
// Robust, so that a holder that dies (even by SIGKILL) hands the lock on: the kernel marks
// it, the next acquirer gets EOWNERDEAD, makes it consistent and reports that the holder
// died. Default type, so not recursive: a holder that locks again waits forever, as the
// module expects.
//
// Fair: a bare mutex lets a process that lets go and takes the lock again at once keep it
// for as long as it likes while others sleep. Each caller therefore draws a ticket and goes
// for the mutex only in its turn; the holder's release hands the turn to the next ticket.
// The mutex alone gives mutual exclusion, so the tickets only decide the order: a turn whose
// caller died before it took the mutex (or whose holder died after letting it go and before
// passing the turn on) would stop the queue, and the callers behind it take over once the
// turn has stood still for a while with the mutex free. A caller whose turn was taken over
// so (it was only slow) goes for the mutex at once.
//
// A caller spins briefly before it sleeps: most holds are far shorter than a futex sleep
// and wake-up, and under contention a hand-over then costs a cache line, not a context
// switch.
#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "platform/syscalls.h"

namespace tavmux::platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(ProcessLock::storage), "ProcessLock storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(ProcessLock), "ProcessLock storage misaligned");

namespace {

// Spins before the first sleep; each is one pause of the processor (tens of cycles).
constexpr int kSpinsBeforeSleep = 2000;
// A turn that stands still this long (times the caller's place in the queue) with the mutex
// free is taken over; each futex sleep is as long, so a sleeper looks again at that pace.
constexpr long kStalledTurnNs = 20'000'000;

pthread_mutex_t* MutexOf(ProcessLock* lock) { return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->storage)); }

std::atomic_ref<uint32_t> Word(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// How far `ticket` is behind the turn: 0 in its turn, > 0 waiting, < 0 passed over.
int32_t Place(uint32_t ticket, uint32_t serving) { return static_cast<int32_t>(ticket - serving); }

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

LockResult TakeMutex(ProcessLock* lock, int result) {
  pthread_mutex_t* mutex = MutexOf(lock);
  while (result == EINTR) result = pthread_mutex_lock(mutex);
  switch (result) {
    case 0:
      return LockResult::Acquired;
    case EOWNERDEAD:
      // The holder died; the lock is ours, and the caller is told, so that it repairs what
      // the holder left half done before it goes on (the module's LockState does).
      pthread_mutex_consistent(mutex);
      return LockResult::AcquiredOwnerDied;
    default:
      SetLastError(ErrorFromErrno(result));
      return LockResult::Failed;
  }
}

// Moves the turn on to `next` unless it is already past it, and wakes the sleepers.
void PassTurn(ProcessLock* lock, uint32_t next) {
  uint32_t serving = Word(lock->nowServing).load(std::memory_order_relaxed);
  while (Place(next, serving) > 0 &&
         !Word(lock->nowServing).compare_exchange_weak(serving, next, std::memory_order_release)) {
  }
  if (Word(lock->sleepers).load(std::memory_order_seq_cst) != 0) {
    sys::futex(&lock->nowServing, FUTEX_WAKE, INT_MAX, nullptr);
  }
}

// Waits for the turn of `ticket`. Returns -1 when the turn came (or passed it by) and the
// mutex is still to be taken, else the result of a take-over: the mutex is then held.
int AwaitTurn(ProcessLock* lock, uint32_t ticket) {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if (Place(ticket, Word(lock->nowServing).load(std::memory_order_acquire)) <= 0) return -1;
    Pause();
  }
  uint32_t seen = Word(lock->nowServing).load(std::memory_order_acquire);
  int stalls = 0;
  for (;;) {
    const int32_t place = Place(ticket, seen);
    if (place <= 0) return -1;
    Word(lock->sleepers).fetch_add(1, std::memory_order_seq_cst);
    const timespec limit = {0, kStalledTurnNs};
    const long slept = sys::futex(&lock->nowServing, FUTEX_WAIT, seen, &limit);
    const bool timedOut = slept != 0 && errno == ETIMEDOUT;
    Word(lock->sleepers).fetch_sub(1, std::memory_order_seq_cst);
    const uint32_t now = Word(lock->nowServing).load(std::memory_order_acquire);
    stalls = now == seen && timedOut ? stalls + 1 : 0;
    seen = now;
    if (stalls < place) continue;
    // The turn has stood still: take it over if the mutex is free (or its holder died).
    const int tried = pthread_mutex_trylock(MutexOf(lock));
    if (tried == 0 || tried == EOWNERDEAD) {
      Word(lock->nowServing).store(ticket, std::memory_order_release);
      return tried;
    }
    stalls = 0;  // a live holder: its release passes the turn on
  }
}

}  // namespace

void InitProcessLock(ProcessLock* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  auto* mutex = new (lock->storage) pthread_mutex_t;
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  lock->nextTicket = 0;
  lock->nowServing = 0;
  lock->holderTicket = 0;
  lock->sleepers = 0;
}

LockResult AcquireProcessLock(ProcessLock* lock) {
  const uint32_t ticket = Word(lock->nextTicket).fetch_add(1, std::memory_order_relaxed);
  const int takenOver = AwaitTurn(lock, ticket);
  const LockResult result = TakeMutex(lock, takenOver >= 0 ? takenOver : pthread_mutex_lock(MutexOf(lock)));
  if (result == LockResult::Failed) {
    PassTurn(lock, ticket + 1);  // the next caller must not wait for a turn nobody takes
  } else {
    lock->holderTicket = ticket;
  }
  return result;
}

void ReleaseProcessLock(ProcessLock* lock) {
  const uint32_t next = lock->holderTicket + 1;
  pthread_mutex_unlock(MutexOf(lock));
  PassTurn(lock, next);
}

}  // namespace tavmux::platform
