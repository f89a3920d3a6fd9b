// The process-shared lock: a robust, process-shared pthread mutex in shared memory, with a
// queue in front of it.
//
// Robust, so that a holder that dies (even by SIGKILL) hands the lock on: the kernel marks
// it, the next acquirer gets EOWNERDEAD, makes it consistent and reports that the holder
// died. Default type, so not recursive: a holder that locks again waits forever, as the
// module expects.
//
// Fair: a bare mutex lets a process that lets go and takes the lock again at once keep it
// for as long as it likes while others sleep. A caller that finds the lock free takes it
// (the fast path, and the throughput of a lock that changes hands rarely). One that finds it
// taken draws a ticket and queues; only the first in the queue goes for the mutex. Once that
// first has waited kStarvedNs the lock is marked starved: nobody takes it ahead of the queue
// any more, so the lock goes from holder to holder in queue order, each caller behind at
// most one turn of each other. The mark goes when a first in the queue gets the lock with
// nobody behind it.
//
// The mutex alone gives mutual exclusion; the tickets only decide the order. A turn whose
// caller died in the queue (or whose holder died after letting the mutex go and before
// passing the turn on) would stop the queue: the callers behind it take the turn over once
// it has stood still for a while with the mutex free. A caller whose turn was taken over so
// (it was only slow) goes for the mutex at once.
//
// The first two in the queue spin briefly before they sleep: most holds are far shorter than
// a futex sleep and wake-up, and a hand-over then costs a cache line, not a context switch
// (the second is spinning already when it becomes the first). The callers behind them sleep
// at once: none of them can have the lock before those two, and their spinning would only
// take processor time from the holder. A release wakes only the sleepers whose ticket's bit
// is that of the turn or the next (a bit per ticket modulo 32), not all.
//
// Every sleep of a waiter is timed, so a waiter that has waited kLockWaitNoticeMs can look at
// the holder now and then and tell the process's notifier whom it waits for (a stopped
// holder keeps everyone waiting). The looking is done by the waiter itself: a process that
// waits for nothing spends nothing on it.
#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(ProcessLock::storage), "ProcessLock storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(ProcessLock), "ProcessLock storage misaligned");

namespace {

constexpr uint32_t kNoTicket = 0xFFFFFFFF;  // never drawn: tickets wrap at 2^32 - 1 callers
// Spins before each sleep; each is one pause of the processor (tens of cycles).
constexpr int kSpinsBeforeSleep = 4000;
// How long the first in the queue waits before nobody may go ahead of it.
constexpr int64_t kStarvedNs = 1'000'000;
// A turn that stands still this long (times the caller's place in the queue) with the mutex
// free is taken over; a sleep lasts at most as long, so a sleeper looks again at that pace.
constexpr long kStalledTurnNs = 20'000'000;
// How often a waiter past kLockWaitNoticeMs looks at the holder (a read of /proc).
constexpr int64_t kLookAtHolderNs = 250'000'000;

pthread_mutex_t* MutexOf(ProcessLock* lock) { return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->storage)); }

std::atomic_ref<uint32_t> Word(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// How far `ticket` is behind the turn: 0 in its turn, > 0 waiting, < 0 passed over.
int32_t Place(uint32_t ticket, uint32_t serving) { return static_cast<int32_t>(ticket - serving); }

int64_t NowNs() {
  timespec now{};
  if (sys::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The futex bit a sleeper with `ticket` waits on.
uint32_t BitOf(uint32_t ticket) { return 1u << (ticket % 32); }

// Wakes the sleepers whose turn it is or is next, if any sleep. A sleeper counts itself before it looks
// at the lock a last time, so a release that finds none has nothing to wake; the turn is read
// after it was moved on.
void WakeWaiters(ProcessLock* lock) {
  if (Word(lock->sleepers).load(std::memory_order_seq_cst) == 0) return;
  Word(lock->releases).fetch_add(1, std::memory_order_seq_cst);
  const uint32_t serving = Word(lock->nowServing).load(std::memory_order_seq_cst);
  sys::futex_bitset(&lock->releases, FUTEX_WAKE_BITSET, INT_MAX, nullptr, BitOf(serving) | BitOf(serving + 1));
}

// Moves the turn on to `next` unless it is already past it.
void PassTurn(ProcessLock* lock, uint32_t next) {
  uint32_t serving = Word(lock->nowServing).load(std::memory_order_relaxed);
  while (Place(next, serving) > 0 &&
         !Word(lock->nowServing).compare_exchange_weak(serving, next, std::memory_order_seq_cst)) {
  }
}

bool Got(int result) { return result == 0 || result == EOWNERDEAD; }

// Who is told of a long wait (SetLockWaitNotifier).
struct Notifier {
  LockWaitNotifier call = nullptr;
  void* context = nullptr;
};
std::mutex notifierMutex;
Notifier notifier;  // under notifierMutex

// Calls the notifier, when one is set; whether it was called.
bool Tell(int32_t pid, bool stopped) {
  Notifier current;
  {
    const std::lock_guard<std::mutex> guard(notifierMutex);
    current = notifier;
  }
  if (current.call == nullptr) return false;
  current.call(pid, stopped ? 1 : 0, current.context);
  return true;
}

// One caller's wait for the lock: when it began, when it next looks at the holder, and what
// it last told.
struct WaitWatch {
  int64_t since;
  int64_t nextLook;
  int32_t toldPid = 0;
  bool toldStopped = false;
};

// This process's pid, asked of the kernel once (and again in a forked child), since every
// acquisition notes it.
std::atomic<int32_t> cachedPid{0};

int32_t ThisPid() {
  // A local static rather than std::call_once, which costs a call and thread-local set-up at
  // every acquisition.
  static const bool forgottenInChild = pthread_atfork(nullptr, nullptr, [] { cachedPid.store(0); }) == 0;
  (void)forgottenInChild;
  int32_t pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = sys::getpid();
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

WaitWatch StartWatch() {
  const int64_t now = NowNs();
  return WaitWatch{now, now + int64_t{kLockWaitNoticeMs} * 1'000'000};
}

// Called whenever a waiter wakes: once the wait is long enough, looks at the holder (at
// kLookAtHolderNs at most) and tells of a new holder or a change of its being stopped.
void LookAtHolder(const ProcessLock* lock, WaitWatch& watch) {
  const int64_t now = NowNs();
  if (now < watch.nextLook) return;
  watch.nextLook = now + kLookAtHolderNs;
  int32_t pid = 0;
  uint32_t heldMs = 0;
  // Another thread of this process needs no naming: it is not stopped, or this one is too.
  if (!ProcessLockHolder(lock, &pid, &heldMs) || pid == ThisPid()) return;
  const bool stopped = ProcessStopped(pid);
  if (pid == watch.toldPid && stopped == watch.toldStopped) return;
  if (Tell(pid, stopped)) {
    watch.toldPid = pid;
    watch.toldStopped = stopped;
  }
}

void EndWatch(const WaitWatch& watch) {
  if (watch.toldPid != 0) (void)Tell(0, false);
}

// Notes this process as the holder, for ProcessLockHolder: two stores of lines the
// acquisition has just written anyway, and the coarse clock's reading.
void NoteHolder(ProcessLock* lock) {
  Word(lock->heldSince).store(CoarseTickCount(), std::memory_order_relaxed);
  std::atomic_ref<int32_t>(lock->holderPid).store(ThisPid(), std::memory_order_release);
}

// The result of a pthread lock call as a LockResult.
LockResult Taken(ProcessLock* lock, int result) {
  if (Got(result)) NoteHolder(lock);
  switch (result) {
    case 0:
      return LockResult::Acquired;
    case EOWNERDEAD:
      // The holder died; the lock is ours, and the caller is told, so that it repairs what
      // the holder left half done before it goes on (the module's LockState does).
      pthread_mutex_consistent(MutexOf(lock));
      return LockResult::AcquiredOwnerDied;
    default:
      SetLastError(ErrorFromErrno(result));
      return LockResult::Failed;
  }
}


// Waits for the mutex alone, in timed sleeps; the pthread result.
int LockMutex(ProcessLock* lock, WaitWatch& watch) {
  for (;;) {
    timespec deadline{};
    (void)sys::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kLookAtHolderNs;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    const int result = pthread_mutex_timedlock(MutexOf(lock), &deadline);
    if (result != ETIMEDOUT && result != EINTR) return result;
    LookAtHolder(lock, watch);
  }
}

// Waits in the queue with `ticket` until the mutex is ours; the pthread result.
int Queue(ProcessLock* lock, uint32_t ticket, WaitWatch& watch) {
  int stalls = 0;
  uint32_t lastServing = Word(lock->nowServing).load(std::memory_order_acquire);
  for (;;) {
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
      const int32_t place = Place(ticket, Word(lock->nowServing).load(std::memory_order_acquire));
      if (place < 0) return LockMutex(lock, watch);  // passed over while slow: no turn to wait for
      if (place > 1) break;  // further back: sleep until the turn comes near
      if (place == 0) {
        const int result = pthread_mutex_trylock(MutexOf(lock));
        if (result != EBUSY) return result;
        if (NowNs() - watch.since > kStarvedNs) Word(lock->starved).store(1, std::memory_order_seq_cst);
      }
      Pause();
    }
    Word(lock->sleepers).fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = Word(lock->releases).load(std::memory_order_seq_cst);
    const int32_t place = Place(ticket, Word(lock->nowServing).load(std::memory_order_seq_cst));
    if (place < 0) {
      Word(lock->sleepers).fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    if (place == 0) {
      // A last look, now that a release would see this sleeper.
      const int result = pthread_mutex_trylock(MutexOf(lock));
      if (result != EBUSY) {
        Word(lock->sleepers).fetch_sub(1, std::memory_order_seq_cst);
        return result;
      }
    }
    const int64_t wakeAt = NowNs() + kStalledTurnNs;
    const timespec deadline = {static_cast<time_t>(wakeAt / 1'000'000'000), static_cast<long>(wakeAt % 1'000'000'000)};
    const long slept = sys::futex_bitset(&lock->releases, FUTEX_WAIT_BITSET, seen, &deadline, BitOf(ticket));
    const bool timedOut = slept != 0 && errno == ETIMEDOUT;
    Word(lock->sleepers).fetch_sub(1, std::memory_order_seq_cst);
    LookAtHolder(lock, watch);
    const uint32_t now = Word(lock->nowServing).load(std::memory_order_acquire);
    stalls = now == lastServing && timedOut ? stalls + 1 : 0;
    lastServing = now;
    if (stalls < Place(ticket, now)) continue;
    // The turn has stood still: take it over if the mutex is free (or its holder died).
    const int tried = pthread_mutex_trylock(MutexOf(lock));
    if (Got(tried)) {
      Word(lock->nowServing).store(ticket, std::memory_order_release);
      return tried;
    }
    stalls = 0;  // a live holder: its release moves the queue on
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
  lock->holderTicket = kNoTicket;
  lock->starved = 0;
  lock->releases = 0;
  lock->sleepers = 0;
  lock->holderPid = 0;
  lock->heldSince = 0;
}

LockResult AcquireProcessLock(ProcessLock* lock) {
  // Ahead of the queue while nobody in it has waited long.
  if (Word(lock->starved).load(std::memory_order_seq_cst) == 0) {
    const int result = pthread_mutex_trylock(MutexOf(lock));
    if (Got(result)) {
      lock->holderTicket = kNoTicket;
      return Taken(lock, result);
    }
  }
  uint32_t ticket = Word(lock->nextTicket).fetch_add(1, std::memory_order_relaxed);
  if (ticket == kNoTicket) ticket = Word(lock->nextTicket).fetch_add(1, std::memory_order_relaxed);
  WaitWatch watch = StartWatch();
  const int result = Queue(lock, ticket, watch);
  const LockResult taken = Taken(lock, result);
  EndWatch(watch);
  if (taken == LockResult::Failed) {
    PassTurn(lock, ticket + 1);  // the next caller must not wait for a turn nobody takes
    WakeWaiters(lock);
    return taken;
  }
  lock->holderTicket = ticket;
  // Nobody behind: the queue is empty again, and callers may go ahead of it once more.
  if (Word(lock->nextTicket).load(std::memory_order_relaxed) == ticket + 1) {
    Word(lock->starved).store(0, std::memory_order_seq_cst);
  }
  return taken;
}

LockResult TryAcquireProcessLock(ProcessLock* lock) {
  const int result = pthread_mutex_trylock(MutexOf(lock));
  if (result == EBUSY) return LockResult::Busy;
  if (Got(result)) lock->holderTicket = kNoTicket;
  return Taken(lock, result);
}

void ReleaseProcessLock(ProcessLock* lock) {
  const uint32_t ticket = lock->holderTicket;
  std::atomic_ref<int32_t>(lock->holderPid).store(0, std::memory_order_release);
  pthread_mutex_unlock(MutexOf(lock));
  if (ticket != kNoTicket) PassTurn(lock, ticket + 1);
  WakeWaiters(lock);
}

void SetLockWaitNotifier(LockWaitNotifier call, void* context) {
  const std::lock_guard<std::mutex> guard(notifierMutex);
  notifier = Notifier{call, context};
}

bool ProcessLockHolder(const ProcessLock* lock, int32_t* pid, uint32_t* heldMs) {
  auto& shared = const_cast<ProcessLock&>(*lock);
  const int32_t holder = std::atomic_ref<int32_t>(shared.holderPid).load(std::memory_order_acquire);
  if (holder == 0) return false;
  *pid = holder;
  *heldMs = CoarseTickCount() - Word(shared.heldSince).load(std::memory_order_relaxed);
  return true;
}

void WaitOnWord(uint32_t* word, uint32_t seen, uint32_t timeoutMs) {
  const timespec limit = {static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1'000'000};
  (void)sys::futex(word, FUTEX_WAIT, seen, &limit);
}

void WakeWord(uint32_t* word) { (void)sys::futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

}  // namespace tavmux::platform
