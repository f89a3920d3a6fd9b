// Windows and messages across processes: the shared window table, the thread queues and
// the per-process window classes.
//
// The segment "WIN" of the namespace holds a fixed table of window slots and a fixed table
// of thread queues, both guarded by one robust process-shared lock. A window belongs to a
// thread through that thread's queue; posting appends to the queue and wakes its futex word
// (a shared futex: the word lives in a shared mapping, so waiters in any process meet it).
//
// A thread that sleeps in poll instead of WaitMessage asks for its queue's descriptor: a
// local datagram socket bound in the object directory under the queue's name. It costs
// nothing while the thread is awake: the thread arms it (ArmQueue) just before it sleeps,
// and only the first post after that sends the socket one datagram. Both happen under the
// segment lock, so a post either finds its message seen by the arm or the arm seen by the
// post.
//
// Lifetimes:
// - a thread's queue is made when the thread first needs one (a window, a wait, a post to
//   the desktop) and freed, with the thread's windows, by a thread_local destructor;
// - DetachWindowSystem frees every window and queue of this process;
// - a process that died without detaching is recognised by its pid and start time, and its
//   windows and queues are reclaimed by whoever meets them first.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/objects.h"
#include "platform/syscalls.h"
#include "platform/window.h"
#include "platform/window_table.h"

namespace tavmux::platform::window_table {

// ---------------------------------------------------------------------------------------
// System helpers.

// The calling thread's id, asked of the kernel once per thread: every queue look needs it.
// A forked child's one thread has another id, so the fork handler forgets it.
thread_local int32_t cachedTid = 0;

int32_t CurrentTid() {
  if (cachedTid == 0) cachedTid = static_cast<int32_t>(::syscall(SYS_gettid));
  return cachedTid;
}

uint64_t MonotonicMs() {
  timespec now{};
  sys::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Start time of a process from /proc/PID/stat (field 22), and whether it has ended (a
// zombie still answers kill(pid, 0)). Start time 0 when it cannot be read.
uint64_t StartTimeOf(int32_t pid, bool* ended) {
  if (ended != nullptr) *ended = false;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = sys::read(fd, text, sizeof(text) - 1);
  sys::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name (field 2) may hold spaces and parentheses: count from the last ')'.
  const char* cursor = std::strrchr(text, ')');
  if (cursor == nullptr || cursor[1] != ' ') return 0;
  ++cursor;  // the space before field 3, the state
  if (ended != nullptr) *ended = cursor[1] == 'Z' || cursor[1] == 'X';
  for (int field = 3; field < 22; ++field) {
    cursor = std::strchr(cursor + 1, ' ');
    if (cursor == nullptr) return 0;
  }
  return std::strtoull(cursor + 1, nullptr, 10);
}

bool SameProcess(const ProcessIdentity& a, const ProcessIdentity& b) {
  return a.pid == b.pid && a.startTime == b.startTime;
}

// Whether the process still runs. Errs on the side of alive when /proc cannot tell.
bool ProcessAlive(const ProcessIdentity& process) {
  if (SameProcess(process, self)) return true;
  if (sys::kill(process.pid, 0) != 0 && errno == ESRCH) return false;
  bool ended = false;
  const uint64_t start = StartTimeOf(process.pid, &ended);
  if (start == 0) return sys::kill(process.pid, 0) == 0 || errno != ESRCH;
  return start == process.startTime && !ended;
}

// ---------------------------------------------------------------------------------------
// The segment lock. A holder that died mid-change may leave a queue's ring counters out of
// range; they are brought back in range so that no later access goes out of bounds.
void RepairAfterOwnerDied(WindowSegment* table) {
  for (ThreadQueue& queue : table->queues) {
    if (queue.head >= static_cast<uint32_t>(kQueueCapacity)) queue.head = 0;
    if (queue.count > static_cast<uint32_t>(kQueueCapacity)) queue.count = 0;
  }
}

void LockTable(WindowSegment* table) {
  if (AcquireProcessLock(&table->lock) == LockResult::AcquiredOwnerDied) RepairAfterOwnerDied(table);
}

void UnlockTable(WindowSegment* table) { ReleaseProcessLock(&table->lock); }

void WakeQueue(ThreadQueue* queue) {
  sys::futex(&queue->wakeSequence, FUTEX_WAKE, INT_MAX, nullptr);
}

// ---------------------------------------------------------------------------------------
// Queue rings. All under the segment lock.

Message& QueueAt(ThreadQueue& queue, uint32_t position) {
  return queue.messages[(queue.head + position) % kQueueCapacity];
}

// Position of the first message for `filter` (0: any), or -1.
int QueueFind(ThreadQueue& queue, WindowHandle filter) {
  for (uint32_t position = 0; position < queue.count; ++position) {
    if (filter == 0 || QueueAt(queue, position).window == filter) return static_cast<int>(position);
  }
  return -1;
}

void QueueRemoveAt(ThreadQueue& queue, uint32_t position) {
  for (uint32_t i = position; i + 1 < queue.count; ++i) QueueAt(queue, i) = QueueAt(queue, i + 1);
  --queue.count;
  if (queue.count == 0) queue.head = 0;
}

// Drops every queued message for `window`, keeping the order of the rest.
void QueueDropWindow(ThreadQueue& queue, WindowHandle window) {
  uint32_t kept = 0;
  for (uint32_t position = 0; position < queue.count; ++position) {
    const Message message = QueueAt(queue, position);
    if (message.window != window) QueueAt(queue, kept++) = message;
  }
  queue.count = kept;
  if (queue.count == 0) queue.head = 0;
}

bool QueueAppend(ThreadQueue& queue, const Message& message) {
  if (queue.count >= static_cast<uint32_t>(kQueueCapacity)) return false;
  QueueAt(queue, queue.count) = message;
  ++queue.count;
  return true;
}

// ---------------------------------------------------------------------------------------
// Windows and queues in the table. All under the segment lock.

WindowHandle HandleOf(int index, uint32_t generation) {
  return (generation << kIndexBits) | static_cast<uint32_t>(index + 1);
}

void FreeWindow(WindowSegment* table, int index) {
  WindowSlot& slot = table->windows[index];
  if (!slot.alive) return;
  const WindowHandle handle = HandleOf(index, slot.generation);
  slot.alive = 0;
  if (slot.queueIndex >= 0 && slot.queueIndex < kMaxThreadQueues) {
    ThreadQueue& queue = table->queues[slot.queueIndex];
    if (queue.inUse && queue.serial == slot.queueSerial) QueueDropWindow(queue, handle);
  }
}

// ---------------------------------------------------------------------------------------
// Wake sockets. The name is the queue's ("NS.+wq12"), reached through this process's own
// descriptor of the object directory, so that the address is short whatever the
// directory's path and no other user can reach it.
std::string WakeSocketName(int queueIndex) {
  return ObjectFileName(AttachedNamespace(), "+wq") + std::to_string(queueIndex);
}

bool WakeSocketAddress(int queueIndex, sockaddr_un* address) {
  const int dir = ObjectDirectoryFd();
  if (dir < 0) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const int n = std::snprintf(address->sun_path, sizeof(address->sun_path), "/proc/self/fd/%d/%s", dir,
                              WakeSocketName(queueIndex).c_str());
  return n > 0 && static_cast<size_t>(n) < sizeof(address->sun_path);
}

void RemoveWakeSocket(int queueIndex) {
  const int dir = ObjectDirectoryFd();
  if (dir >= 0) sys::unlinkat(dir, WakeSocketName(queueIndex).c_str(), 0);
}

// Sends the owner of queue `queueIndex` its wake-up, then counts it (see ArmQueue). Called
// without the segment lock.
void SendWake(ThreadQueue* queue, int queueIndex) {
  static int sender = -1;  // one unbound socket of this process for every wake-up it sends
  static std::atomic<bool> senderMade{false};
  if (!senderMade.load(std::memory_order_acquire)) {
    static pthread_mutex_t senderLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&senderLock);
    if (sender < 0) sender = sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    senderMade.store(sender >= 0, std::memory_order_release);
    pthread_mutex_unlock(&senderLock);
  }
  sockaddr_un address{};
  if (sender >= 0 && WakeSocketAddress(queueIndex, &address)) {
    char byte = 1;
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof(address);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // A full socket is readable already; a socket that is gone belongs to an owner that is.
    (void)sys::sendmsg(sender, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  std::atomic_ref<uint32_t>(queue->wakesSent).fetch_add(1, std::memory_order_release);
}

// Under the lock, after a message (or a missed post) came to `queue`: true when its owner
// sleeps on the wake socket and this post must send it (after the lock is released).
bool TakeWakeArm(ThreadQueue& queue) {
  if (queue.wakeArmed == 0) return false;
  queue.wakeArmed = 0;
  return true;
}

void FreeQueue(WindowSegment* table, int queueIndex) {
  ThreadQueue& queue = table->queues[queueIndex];
  for (int i = 0; i < kMaxWindows; ++i) {
    const WindowSlot& slot = table->windows[i];
    if (slot.alive && slot.queueIndex == queueIndex && slot.queueSerial == queue.serial) FreeWindow(table, i);
  }
  if (queue.wakeBound != 0) RemoveWakeSocket(queueIndex);
  queue.inUse = 0;
  queue.count = 0;
  queue.head = 0;
  queue.wakeBound = 0;
  queue.wakeArmed = 0;
}

// Frees every window and queue of a process.
void ReapProcess(WindowSegment* table, const ProcessIdentity& process) {
  for (int i = 0; i < kMaxWindows; ++i) {
    if (table->windows[i].alive && SameProcess(table->windows[i].owner, process)) FreeWindow(table, i);
  }
  for (int q = 0; q < kMaxThreadQueues; ++q) {
    if (table->queues[q].inUse && SameProcess(table->queues[q].owner, process)) FreeQueue(table, q);
  }
}

// Reclaims everything of processes that ended without detaching. Returns true when
// anything was freed.
bool ReapDeadProcesses(WindowSegment* table) {
  bool freed = false;
  for (ThreadQueue& queue : table->queues) {
    if (queue.inUse && !ProcessAlive(queue.owner)) {
      const ProcessIdentity dead = queue.owner;
      ReapProcess(table, dead);
      freed = true;
    }
  }
  for (WindowSlot& slot : table->windows) {
    if (slot.alive && !ProcessAlive(slot.owner)) {
      const ProcessIdentity dead = slot.owner;
      ReapProcess(table, dead);
      freed = true;
    }
  }
  return freed;
}

// The live window a handle names, or nullptr. A window of a process that has ended is
// reclaimed here.
WindowSlot* ResolveWindow(WindowSegment* table, WindowHandle handle) {
  const uint32_t low = handle & kIndexMask;
  if (low == 0 || low > static_cast<uint32_t>(kMaxWindows)) return nullptr;
  const int index = static_cast<int>(low) - 1;
  WindowSlot& slot = table->windows[index];
  if (!slot.alive || (slot.generation & kGenerationMask) != (handle >> kIndexBits)) return nullptr;
  if (!ProcessAlive(slot.owner)) {
    const ProcessIdentity dead = slot.owner;
    ReapProcess(table, dead);
    return nullptr;
  }
  return &slot;
}

// The calling thread's queue, or nullptr. With `create`, one is made when the thread has
// none (nullptr and LastError Full when the table has no room).
ThreadQueue* OwnQueue(WindowSegment* table, bool create) {
  const uint32_t epoch = attachEpoch.load(std::memory_order_relaxed);
  const int32_t tid = CurrentTid();
  ThreadQueueRef& ref = threadQueue;  // one look-up of the thread's storage
  if (ref.index >= 0 && ref.epoch == epoch) {
    ThreadQueue& queue = table->queues[ref.index];
    if (queue.inUse && queue.serial == ref.serial && SameProcess(queue.owner, self) &&
        queue.ownerTid == tid) {
      return &queue;
    }
  }
  ref.index = -1;
  ref.emptySeen = false;
  if (!create) return nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (int q = 0; q < kMaxThreadQueues; ++q) {
      ThreadQueue& queue = table->queues[q];
      if (queue.inUse) continue;
      queue.inUse = 1;
      queue.serial = queue.serial + 1;
      queue.owner = self;
      queue.ownerTid = tid;
      queue.head = 0;
      queue.count = 0;
      queue.sleepers = 0;
      queue.missedPosts = 0;
      ref.index = q;
      ref.serial = queue.serial;
      ref.epoch = epoch;
      return &queue;
    }
    if (!ReapDeadProcesses(table)) break;
  }
  Fail(Error::Full);
  return nullptr;
}

// True when the calling thread owns the queue.
bool PostedByOwner(const ThreadQueue& queue) {
  return SameProcess(queue.owner, self) && queue.ownerTid == CurrentTid();
}

// Under the lock, after the owner thread looked at its queue: remembers whether it was empty.
void NoteOwnQueueLook(const ThreadQueue& queue) {
  ThreadQueueRef& ref = threadQueue;
  ref.emptySeen = queue.count == 0;
  ref.emptySequence = std::atomic_ref<const uint32_t>(queue.wakeSequence).load(std::memory_order_relaxed);
}

// Without the lock: true when no post came to the calling thread's queue since a look found
// it empty. A post that races with this look is seen by the next one, or by ArmQueue before
// a sleep, which looks under the lock.
bool OwnQueueKnownEmpty(WindowSegment* table) {
  const ThreadQueueRef& ref = threadQueue;
  if (!ref.emptySeen || ref.index < 0 || ref.epoch != attachEpoch.load(std::memory_order_relaxed)) return false;
  const ThreadQueue& queue = table->queues[ref.index];
  return std::atomic_ref<const uint32_t>(queue.wakeSequence).load(std::memory_order_acquire) == ref.emptySequence;
}

bool OwnedByCaller(WindowSegment* table, const WindowSlot& slot) {
  ThreadQueue* queue = OwnQueue(table, false);
  return queue != nullptr && slot.queueIndex == queue - table->queues.data() &&
         slot.queueSerial == queue->serial;
}

// The thread ends: its windows go, and its queue is freed.
ThreadQueueRef::~ThreadQueueRef() {
  if (wakeFd >= 0) sys::close(wakeFd);
  wakeFd = -1;
  if (index < 0) return;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr && epoch == attachEpoch.load(std::memory_order_relaxed)) {
    LockTable(segment);
    ThreadQueue& queue = segment->queues[index];
    if (queue.inUse && queue.serial == serial && SameProcess(queue.owner, self)) FreeQueue(segment, index);
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  index = -1;
}

}  // namespace tavmux::platform::window_table

namespace tavmux::platform {

using namespace window_table;

namespace {

// A forked child is a process of its own: what it makes from now on is its own, and what
// the parent owns stays the parent's.
void AfterForkInChild() {
  self.pid = static_cast<int32_t>(sys::getpid());
  self.startTime = StartTimeOf(self.pid);
  threadQueue.index = -1;
  cachedTid = 0;
  // The parent's socket, bound under the parent's queue: not the child's to watch.
  if (threadQueue.wakeFd >= 0) sys::close(threadQueue.wakeFd);
  threadQueue.wakeFd = -1;
}

void InitWindowSegment(void* base, std::size_t size) {
  std::memset(base, 0, size);
  auto* table = static_cast<WindowSegment*>(base);
  InitProcessLock(&table->lock);
  table->magic = kSegmentMagic;
}


}  // namespace

// ---------------------------------------------------------------------------------------
// Attach and detach.

bool AttachWindowSystem() {
  pthread_rwlock_wrlock(&attachGuard);
  bool ok = segment != nullptr;
  if (!ok) {
    void* base = AttachSegment(kSegmentName, sizeof(WindowSegment), InitWindowSegment);
    auto* table = static_cast<WindowSegment*>(base);
    if (table == nullptr) {
      // AttachSegment has set LastError.
    } else if (table->magic != kSegmentMagic) {
      Fail(Error::WrongSize);
    } else {
      self.pid = static_cast<int32_t>(sys::getpid());
      self.startTime = StartTimeOf(self.pid);
      segment = table;
      static const bool forkHandlerSet = pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
      (void)forkHandlerSet;
      attachEpoch.fetch_add(1, std::memory_order_relaxed);
      LockTable(segment);
      ReapProcess(segment, self);  // nothing of an earlier attach of this pid survives
      ReapDeadProcesses(segment);
      UnlockTable(segment);
      ok = true;
    }
  }
  pthread_rwlock_unlock(&attachGuard);
  return ok;
}

void DetachWindowSystem() {
  pthread_rwlock_wrlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    ReapProcess(segment, self);
    UnlockTable(segment);
    segment = nullptr;
    attachEpoch.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_rwlock_unlock(&attachGuard);
  // Classes belong to the process's attach; a later attach starts with none.
  pthread_mutex_lock(&classLock);
  for (WindowClass& entry : classes) entry.inUse = false;
  pthread_mutex_unlock(&classLock);
}


}  // namespace tavmux::platform
