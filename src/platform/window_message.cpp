// Messages: posting to a window's owner queue, peeking, waiting on the queue's futex word,
// the queue's wake socket for threads that sleep in poll, and dispatch.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/syscalls.h"
#include "platform/window_table.h"

namespace tavmux::platform {

using namespace window_table;

// ---------------------------------------------------------------------------------------
// Messages.

bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  bool posted = false;
  ThreadQueue* woken = nullptr;
  ThreadQueue* armed = nullptr;  // its owner sleeps on its wake socket
  pthread_rwlock_rdlock(&attachGuard);
  if (segment == nullptr) {
    Fail(Error::Invalid);
  } else {
    LockTable(segment);
    ThreadQueue* queue = nullptr;
    if (window == kDesktopWindow) {
      queue = OwnQueue(segment, true);
    } else if (WindowSlot* slot = ResolveWindow(segment, window)) {
      ThreadQueue& owner = segment->queues[slot->queueIndex];
      if (owner.inUse && owner.serial == slot->queueSerial) queue = &owner;
    }
    if (queue == nullptr) {
      Fail(window == kDesktopWindow ? Error::Full : Error::Invalid);
    } else if (!QueueAppend(*queue, Message{window, message, wParam, lParam})) {
      // The message is lost, but not the fact that one came: the owner is woken, so that a
      // wait that can look for itself does (WaitMessageOrMissedPost). A thread posting to
      // its own queue is awake and learns it from the result.
      if (!PostedByOwner(*queue)) {
        ++queue->missedPosts;
        std::atomic_ref<uint32_t>(queue->wakeSequence).fetch_add(1, std::memory_order_release);
        if (queue->sleepers != 0) woken = queue;
        if (TakeWakeArm(*queue)) armed = queue;
      }
      Fail(Error::Full);
    } else {
      std::atomic_ref<uint32_t>(queue->wakeSequence).fetch_add(1, std::memory_order_release);
      if (queue->sleepers != 0) woken = queue;
      // A thread that handles its own events takes what it posts itself before it sleeps
      // again: its arm stays for the posts of others.
      const bool heldBack = threadQueue.holdingOwnWakeUps && PostedByOwner(*queue);
      if (!heldBack && TakeWakeArm(*queue)) armed = queue;
      posted = true;
    }
    UnlockTable(segment);
    // The queue cannot be unmapped while attachGuard is held; a wake of an entry that was
    // freed meanwhile only makes a waiter look again.
    if (woken != nullptr) WakeQueue(woken);
    if (armed != nullptr) SendWake(armed, static_cast<int>(armed - segment->queues.data()));
  }
  pthread_rwlock_unlock(&attachGuard);
  return posted;
}

namespace {

// Takes (or, without `remove`, copies) the first message of the calling thread's queue for
// `filter`; with `procedure`, also the procedure of its window when the thread owns it. An
// empty queue that no one has posted to since it was last seen empty is passed by without
// the segment lock. Under attachGuard.
bool TakeOwnMessage(Message* message, WindowHandle filter, bool remove, WindowProc* procedure) {
  if (segment == nullptr || OwnQueueKnownEmpty(segment)) return false;
  bool found = false;
  LockTable(segment);
  if (ThreadQueue* queue = OwnQueue(segment, false)) {
    const int position = QueueFind(*queue, filter);
    if (position >= 0) {
      *message = QueueAt(*queue, static_cast<uint32_t>(position));
      if (remove) QueueRemoveAt(*queue, static_cast<uint32_t>(position));
      found = true;
      if (procedure != nullptr) {
        WindowSlot* slot = ResolveWindow(segment, message->window);
        if (slot != nullptr && OwnedByCaller(segment, *slot)) *procedure = reinterpret_cast<WindowProc>(slot->procedure);
      }
    }
    NoteOwnQueueLook(*queue);
  }
  UnlockTable(segment);
  return found;
}

}  // namespace

bool PeekMessage(Message* message, WindowHandle filter, bool remove) {
  if (message == nullptr) return Fail(Error::Invalid);
  pthread_rwlock_rdlock(&attachGuard);
  const bool found = TakeOwnMessage(message, filter, remove, nullptr);
  pthread_rwlock_unlock(&attachGuard);
  return found;
}

bool DispatchNextMessage() {
  Message message{};
  WindowProc procedure = nullptr;
  pthread_rwlock_rdlock(&attachGuard);
  const bool taken = TakeOwnMessage(&message, 0, true, &procedure);
  pthread_rwlock_unlock(&attachGuard);
  // The procedure runs with no lock held, as in DispatchMessage.
  if (procedure != nullptr) procedure(message.window, message.message, message.wParam, message.lParam);
  return taken;
}

void HoldOwnWakeUps(bool hold) { threadQueue.holdingOwnWakeUps = hold; }

namespace {

// WaitMessage and WaitMessageOrMissedPost: `missedSeen` null waits for a message alone.
bool WaitForMessage(WindowHandle filter, uint32_t timeoutMs, const uint32_t* missedSeen) {
  const uint64_t start = MonotonicMs();
  bool found = false;
  pthread_rwlock_rdlock(&attachGuard);
  WindowSegment* const table = segment;
  const uint32_t epoch = attachEpoch.load(std::memory_order_relaxed);
  while (table != nullptr) {
    LockTable(table);
    ThreadQueue* queue = OwnQueue(table, true);
    if (queue == nullptr) {
      UnlockTable(table);
      break;
    }
    if (QueueFind(*queue, filter) >= 0) {
      found = true;
      UnlockTable(table);
      break;
    }
    if (missedSeen != nullptr && queue->missedPosts != *missedSeen) {
      UnlockTable(table);
      break;
    }
    const uint64_t elapsed = MonotonicMs() - start;
    if (timeoutMs != kNoTimeLimit && elapsed >= timeoutMs) {
      UnlockTable(table);
      break;
    }
    const uint32_t sequence = std::atomic_ref<uint32_t>(queue->wakeSequence).load(std::memory_order_acquire);
    const uint32_t serial = queue->serial;
    ++queue->sleepers;
    UnlockTable(table);

    timespec remaining{};
    const timespec* limit = nullptr;
    if (timeoutMs != kNoTimeLimit) {
      const uint64_t left = timeoutMs - elapsed;
      remaining.tv_sec = static_cast<time_t>(left / 1000);
      remaining.tv_nsec = static_cast<long>((left % 1000) * 1000000);
      limit = &remaining;
    }
    // Sleep without attachGuard, so that a detach is never held up by a waiter. The
    // futex is shared: posters in other processes wake it through their own mapping. It
    // returns at once when a post came between the unlock and here (the word moved).
    pthread_rwlock_unlock(&attachGuard);
    sys::futex(&queue->wakeSequence, FUTEX_WAIT, sequence, limit);
    pthread_rwlock_rdlock(&attachGuard);
    if (segment != table || attachEpoch.load(std::memory_order_relaxed) != epoch) break;

    LockTable(table);
    if (queue->inUse && queue->serial == serial && queue->sleepers > 0) --queue->sleepers;
    UnlockTable(table);
  }
  pthread_rwlock_unlock(&attachGuard);
  return found;
}

}  // namespace

bool WaitMessage(WindowHandle filter, uint32_t timeoutMs) {
  return WaitForMessage(filter, timeoutMs, nullptr);
}

uint32_t MissedPostCount() {
  uint32_t missed = 0;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    if (ThreadQueue* queue = OwnQueue(segment, true)) missed = queue->missedPosts;
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return missed;
}

bool WaitMessageOrMissedPost(WindowHandle filter, uint32_t missedSeen, uint32_t timeoutMs) {
  return WaitForMessage(filter, timeoutMs, &missedSeen);
}

namespace {

// The thread's wake socket, bound now when it has none. Under the segment lock.
int BindWakeSocket(ThreadQueue& queue, int queueIndex) {
  if (threadQueue.wakeFd >= 0 && queue.wakeBound != 0) return threadQueue.wakeFd;
  if (threadQueue.wakeFd >= 0) sys::close(threadQueue.wakeFd);
  threadQueue.wakeFd = -1;
  sockaddr_un address{};
  if (!WakeSocketAddress(queueIndex, &address)) {
    Fail(Error::Invalid);
    return -1;
  }
  const int fd = sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailFromErrno();
    return -1;
  }
  // A name left by an owner of this entry that died is ours to take (the directory is ours
  // alone); anything else is refused by bind.
  RemoveWakeSocket(queueIndex);
  if (sys::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    FailFromErrno();
    sys::close(fd);
    return -1;
  }
  queue.wakeBound = 1;
  queue.wakeArmed = 0;
  threadQueue.wakeFd = fd;
  threadQueue.wakesSeen = std::atomic_ref<uint32_t>(queue.wakesSent).load(std::memory_order_acquire);
  return fd;
}

}  // namespace

int QueueDescriptor() {
  int fd = -1;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment == nullptr) {
    Fail(Error::Invalid);
  } else {
    LockTable(segment);
    if (ThreadQueue* queue = OwnQueue(segment, true)) {
      fd = BindWakeSocket(*queue, static_cast<int>(queue - segment->queues.data()));
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return fd;
}

bool ArmQueue() {
  bool queued = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    ThreadQueue* queue = OwnQueue(segment, false);
    if (queue != nullptr && queue->wakeBound != 0 && threadQueue.wakeFd >= 0) {
      // Datagrams of earlier wake-ups are read now, and only when one was sent: an arm with
      // nothing sent since costs no system call.
      const uint32_t sent = std::atomic_ref<uint32_t>(queue->wakesSent).load(std::memory_order_acquire);
      if (sent != threadQueue.wakesSeen) {
        threadQueue.wakesSeen = sent;
        char bytes[64];
        for (;;) {
          iovec part{bytes, sizeof(bytes)};
          msghdr message{};
          message.msg_iov = &part;
          message.msg_iovlen = 1;
          if (sys::recvmsg(threadQueue.wakeFd, &message, MSG_DONTWAIT) < 0) break;
        }
      }
      queued = queue->count > 0;
      queue->wakeArmed = queued ? 0 : 1;
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return queued;
}

intptr_t DispatchMessage(const Message& message) {
  if (message.window == 0 || message.window == kDesktopWindow) return 0;
  WindowProc procedure = nullptr;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    WindowSlot* slot = ResolveWindow(segment, message.window);
    if (slot != nullptr && OwnedByCaller(segment, *slot)) {
      procedure = reinterpret_cast<WindowProc>(slot->procedure);
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  // The procedure runs with no lock held: it may create, destroy and post freely.
  if (procedure == nullptr) return 0;
  return procedure(message.window, message.message, message.wParam, message.lParam);
}

intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t /*wParam*/,
                           intptr_t /*lParam*/) {
  if (message == kMsgClose) DestroyWindow(window);
  return 0;
}


}  // namespace tavmux::platform
