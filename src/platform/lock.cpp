// The process-shared lock: a robust, process-shared pthread mutex in shared memory.
//
// Robust, so that a holder that dies (even by SIGKILL) hands the lock on: the kernel marks
// it, the next acquirer gets EOWNERDEAD, makes it consistent and reports that the holder
// died. Default type, so not recursive: a holder that locks again waits forever, as the
// module expects.
#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/syscalls.h"

namespace tavmux::platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(ProcessLock::storage), "ProcessLock storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(ProcessLock), "ProcessLock storage misaligned");

namespace {

pthread_mutex_t* MutexOf(ProcessLock* lock) { return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->storage)); }

}  // namespace

void InitProcessLock(ProcessLock* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  auto* mutex = new (lock->storage) pthread_mutex_t;
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

LockResult AcquireProcessLock(ProcessLock* lock) {
  pthread_mutex_t* mutex = MutexOf(lock);
  int result;
  do {
    result = pthread_mutex_lock(mutex);
  } while (result == EINTR);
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

void ReleaseProcessLock(ProcessLock* lock) { pthread_mutex_unlock(MutexOf(lock)); }

}  // namespace tavmux::platform
