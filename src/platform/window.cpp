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

namespace tavmux::platform {

namespace {

// ---------------------------------------------------------------------------------------
// Handles: low bits the slot index + 1 (never 0), high bits the slot's generation, so that
// a handle kept after its window was destroyed never names the slot's next window.
constexpr int kIndexBits = 10;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = UINT32_MAX >> kIndexBits;
static_assert(kMaxWindows < static_cast<int>(kIndexMask), "slot index must fit below the desktop");
// The desktop window: an index value no slot has.
constexpr WindowHandle kDesktopWindow = kIndexMask;

constexpr uint32_t kSegmentMagic = 0x574E4433;  // layout version of the segment
constexpr const char* kSegmentName = "WIN";
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

// Identity of a process: pid and start time (clock ticks since boot), so that a reused pid
// does not pass for the process that ended.
struct ProcessIdentity {
  int32_t pid;
  uint64_t startTime;
};

// One window. Guarded by WindowSegment::lock.
struct WindowSlot {
  uint32_t generation;  // bumped at every creation in this slot
  uint32_t alive;       // 1 while the window exists
  ProcessIdentity owner;
  int32_t ownerTid;
  int32_t queueIndex;    // the owner thread's queue
  uint32_t queueSerial;  // ...and that queue's serial at creation
  int32_t classIndex;    // in the owner process's class table
  uint32_t classSerial;  // ...and that class entry's serial
  int32_t extraBytes;
  uintptr_t procedure;  // an address in the owner process; only the owner calls it
  unsigned char extra[kMaxWindowExtraBytes];
};

// One thread's queue: a ring of posted messages. Guarded by WindowSegment::lock, except
// wakeSequence, which posters bump under the lock and waiters read and futex-wait on.
struct ThreadQueue {
  uint32_t inUse;
  uint32_t serial;  // bumped at every allocation of this entry
  ProcessIdentity owner;
  int32_t ownerTid;
  uint32_t head;   // index of the oldest message
  uint32_t count;  // messages held
  uint32_t wakeSequence;
  uint32_t sleepers;  // threads in a futex wait on wakeSequence (only the owner waits)
  uint32_t missedPosts;  // posts of other threads that found the ring full (wraps)
  uint32_t wakeBound;    // the owner has bound the queue's wake socket (QueueDescriptor)
  uint32_t wakeArmed;    // the owner sleeps on it: the next post sends it a datagram
  uint32_t wakesSent;    // datagrams sent, bumped after each send (atomically, without the lock)
  std::array<Message, kQueueCapacity> messages;
};

struct WindowSegment {
  ProcessLock lock;
  uint32_t magic;
  std::array<WindowSlot, kMaxWindows> windows;   // guarded by lock
  std::array<ThreadQueue, kMaxThreadQueues> queues;  // guarded by lock
};

// ---------------------------------------------------------------------------------------
// Classes of this process. Guarded by classLock.
constexpr int kMaxClassName = 63;

struct WindowClass {
  bool inUse;
  uint32_t serial;
  char name[kMaxClassName + 1];
  ModuleInstance instance;
  WindowProc procedure;
  int extraBytes;
  uint32_t style;
};

pthread_mutex_t classLock = PTHREAD_MUTEX_INITIALIZER;
std::array<WindowClass, kMaxWindowClasses> classes{};
uint32_t classSerialCounter = 0;

// ---------------------------------------------------------------------------------------
// This process's view of the segment. attachGuard is held shared by every operation and
// exclusively by attach and detach. It is a plain rwlock with no destructor, so that thread
// ends during process exit can still take it.
pthread_rwlock_t attachGuard = PTHREAD_RWLOCK_INITIALIZER;
WindowSegment* segment = nullptr;  // guarded by attachGuard
ProcessIdentity self{};            // guarded by attachGuard
std::atomic<uint32_t> attachEpoch{0};

// The calling thread's queue, as this thread last knew it.
struct ThreadQueueRef {
  int index = -1;
  uint32_t serial = 0;
  uint32_t epoch = 0;
  int wakeFd = -1;          // the bound wake socket of queue `index`, -1 when none
  uint32_t wakesSeen = 0;   // the queue's wakesSent when the socket was last drained
  ~ThreadQueueRef();
};
thread_local ThreadQueueRef threadQueue;

// ---------------------------------------------------------------------------------------
// System helpers.

int32_t CurrentTid() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

uint64_t MonotonicMs() {
  timespec now{};
  sys::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Start time of a process from /proc/PID/stat (field 22), and whether it has ended (a
// zombie still answers kill(pid, 0)). Start time 0 when it cannot be read.
uint64_t StartTimeOf(int32_t pid, bool* ended = nullptr) {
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
  if (threadQueue.index >= 0 && threadQueue.epoch == epoch) {
    ThreadQueue& queue = table->queues[threadQueue.index];
    if (queue.inUse && queue.serial == threadQueue.serial && SameProcess(queue.owner, self) &&
        queue.ownerTid == tid) {
      return &queue;
    }
  }
  threadQueue.index = -1;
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
      threadQueue.index = q;
      threadQueue.serial = queue.serial;
      threadQueue.epoch = epoch;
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

// ---------------------------------------------------------------------------------------
// Classes.

bool ClassNameEquals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool ValidClassName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= static_cast<size_t>(kMaxClassName);
}

// The class a (name, instance) pair names: registered for that instance, or registered
// application-global under that name. -1 when none. Under classLock.
int FindClassIndex(const char* name, ModuleInstance instance) {
  for (int i = 0; i < kMaxWindowClasses; ++i) {
    const WindowClass& entry = classes[i];
    if (entry.inUse && ClassNameEquals(entry.name, name) && entry.instance == instance) return i;
  }
  for (int i = 0; i < kMaxWindowClasses; ++i) {
    const WindowClass& entry = classes[i];
    if (entry.inUse && ClassNameEquals(entry.name, name) && (entry.style & kClassStyleGlobal) != 0) return i;
  }
  return -1;
}

// Whether any window of this process still uses the class entry. Takes the segment lock.
bool ClassHasWindows(int classIndex, uint32_t classSerial) {
  bool found = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    for (const WindowSlot& slot : segment->windows) {
      if (slot.alive && SameProcess(slot.owner, self) && slot.classIndex == classIndex &&
          slot.classSerial == classSerial) {
        found = true;
        break;
      }
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return found;
}

// A forked child is a process of its own: what it makes from now on is its own, and what
// the parent owns stays the parent's.
void AfterForkInChild() {
  self.pid = static_cast<int32_t>(sys::getpid());
  self.startTime = StartTimeOf(self.pid);
  threadQueue.index = -1;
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

// Reads and writes of the extra bytes. `width` bytes at `index`, within the class's count.
bool AccessExtra(WindowHandle window, int index, void* value, int width, bool write) {
  bool done = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment == nullptr) {
    Fail(Error::Invalid);
  } else {
    LockTable(segment);
    WindowSlot* slot = ResolveWindow(segment, window);
    if (slot == nullptr || index < 0 || index > slot->extraBytes - width) {
      Fail(Error::Invalid);
    } else {
      if (write) {
        std::memcpy(slot->extra + index, value, static_cast<size_t>(width));
      } else {
        std::memcpy(value, slot->extra + index, static_cast<size_t>(width));
      }
      done = true;
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return done;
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

// ---------------------------------------------------------------------------------------
// Classes.

bool RegisterWindowClass(const char* name, ModuleInstance instance, WindowProc procedure,
                         int extraBytes, uint32_t style) {
  if (!ValidClassName(name) || procedure == nullptr || extraBytes < 0 ||
      extraBytes > kMaxWindowExtraBytes) {
    return Fail(Error::Invalid);
  }
  pthread_mutex_lock(&classLock);
  bool ok = false;
  if (FindClassIndex(name, instance) >= 0) {
    Fail(Error::Invalid);  // already registered
  } else {
    for (WindowClass& entry : classes) {
      if (entry.inUse) continue;
      entry.inUse = true;
      entry.serial = ++classSerialCounter;
      std::snprintf(entry.name, sizeof(entry.name), "%s", name);
      entry.instance = instance;
      entry.procedure = procedure;
      entry.extraBytes = extraBytes;
      entry.style = style;
      ok = true;
      break;
    }
    if (!ok) Fail(Error::Full);
  }
  pthread_mutex_unlock(&classLock);
  return ok;
}

bool FindWindowClass(const char* name, ModuleInstance instance) {
  if (!ValidClassName(name)) return Fail(Error::Invalid);
  pthread_mutex_lock(&classLock);
  const bool found = FindClassIndex(name, instance) >= 0;
  pthread_mutex_unlock(&classLock);
  return found ? true : Fail(Error::NotFound);
}

bool EnsureWindowClass(const char* name, ModuleInstance instance, WindowProc procedure,
                       int extraBytes, uint32_t style) {
  return FindWindowClass(name, instance) ||
         RegisterWindowClass(name, instance, procedure, extraBytes, style);
}

bool UnregisterWindowClass(const char* name, ModuleInstance instance) {
  if (!ValidClassName(name)) return Fail(Error::Invalid);
  pthread_mutex_lock(&classLock);
  bool ok = false;
  int index = -1;
  for (int i = 0; i < kMaxWindowClasses; ++i) {
    if (classes[i].inUse && ClassNameEquals(classes[i].name, name) && classes[i].instance == instance) index = i;
  }
  if (index < 0) {
    Fail(Error::NotFound);
  } else if (ClassHasWindows(index, classes[index].serial)) {
    // Like a class in use: it stays until its last window is gone.
    Fail(Error::Invalid);
  } else {
    classes[index].inUse = false;
    ok = true;
  }
  pthread_mutex_unlock(&classLock);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Windows.

WindowHandle CreateHiddenWindow(const char* className, ModuleInstance instance) {
  if (!ValidClassName(className)) {
    Fail(Error::Invalid);
    return 0;
  }
  pthread_mutex_lock(&classLock);
  const int classIndex = FindClassIndex(className, instance);
  WindowClass windowClass{};
  if (classIndex >= 0) windowClass = classes[classIndex];
  pthread_mutex_unlock(&classLock);
  if (classIndex < 0) {
    Fail(Error::NotFound);
    return 0;
  }

  WindowHandle handle = 0;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment == nullptr) {
    Fail(Error::Invalid);
  } else {
    LockTable(segment);
    ThreadQueue* queue = OwnQueue(segment, true);
    for (int attempt = 0; queue != nullptr && handle == 0 && attempt < 2; ++attempt) {
      for (int i = 0; i < kMaxWindows; ++i) {
        WindowSlot& slot = segment->windows[i];
        if (slot.alive) continue;
        slot.generation = (slot.generation + 1) & kGenerationMask;
        slot.alive = 1;
        slot.owner = self;
        slot.ownerTid = queue->ownerTid;
        slot.queueIndex = static_cast<int32_t>(queue - segment->queues.data());
        slot.queueSerial = queue->serial;
        slot.classIndex = classIndex;
        slot.classSerial = windowClass.serial;
        slot.extraBytes = windowClass.extraBytes;
        slot.procedure = reinterpret_cast<uintptr_t>(windowClass.procedure);
        std::memset(slot.extra, 0, sizeof(slot.extra));
        handle = HandleOf(i, slot.generation);
        break;
      }
      if (handle == 0 && !ReapDeadProcesses(segment)) break;
    }
    if (queue != nullptr && handle == 0) Fail(Error::Full);
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return handle;
}

bool DestroyWindow(WindowHandle window) {
  bool ok = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    if (WindowSlot* slot = ResolveWindow(segment, window)) {
      FreeWindow(segment, static_cast<int>(slot - segment->windows.data()));
      ok = true;
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return ok ? true : Fail(Error::Invalid);
}

bool DestroyWindowAfterQueued(WindowHandle window) {
  bool ok = false;
  ThreadQueue* woken = nullptr;
  ThreadQueue* armed = nullptr;  // its owner sleeps on its wake socket
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    if (WindowSlot* slot = ResolveWindow(segment, window)) {
      ok = true;
      ThreadQueue& owner = segment->queues[slot->queueIndex];
      const bool queued = owner.inUse && owner.serial == slot->queueSerial &&
                          QueueFind(owner, window) >= 0;
      if (queued && QueueAppend(owner, Message{window, kMsgClose, 0, 0})) {
        std::atomic_ref<uint32_t>(owner.wakeSequence).fetch_add(1, std::memory_order_release);
        if (owner.sleepers != 0) woken = &owner;
        if (TakeWakeArm(owner)) armed = &owner;
      } else {
        FreeWindow(segment, static_cast<int>(slot - segment->windows.data()));
      }
    }
    UnlockTable(segment);
    if (woken != nullptr) WakeQueue(woken);
    if (armed != nullptr) SendWake(armed, static_cast<int>(armed - segment->queues.data()));
  }
  pthread_rwlock_unlock(&attachGuard);
  return ok ? true : Fail(Error::Invalid);
}

bool IsWindow(WindowHandle window) {
  if (window == kDesktopWindow) return true;
  bool alive = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    alive = ResolveWindow(segment, window) != nullptr;
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return alive;
}

WindowHandle DesktopWindow() { return kDesktopWindow; }

uint16_t GetWindowWord(WindowHandle window, int index) {
  uint16_t value = 0;
  return AccessExtra(window, index, &value, sizeof(value), false) ? value : 0;
}

bool SetWindowWord(WindowHandle window, int index, uint16_t value) {
  return AccessExtra(window, index, &value, sizeof(value), true);
}

uint32_t GetWindowLong(WindowHandle window, int index) {
  uint32_t value = 0;
  return AccessExtra(window, index, &value, sizeof(value), false) ? value : 0;
}

bool SetWindowLong(WindowHandle window, int index, uint32_t value) {
  return AccessExtra(window, index, &value, sizeof(value), true);
}

uintptr_t GetWindowPointer(WindowHandle window, int index) {
  uintptr_t value = 0;
  return AccessExtra(window, index, &value, sizeof(value), false) ? value : 0;
}

bool SetWindowPointer(WindowHandle window, int index, uintptr_t value) {
  return AccessExtra(window, index, &value, sizeof(value), true);
}

int OwnedWindowCount() {
  int count = 0;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    for (const WindowSlot& slot : segment->windows) {
      if (slot.alive && SameProcess(slot.owner, self)) ++count;
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return count;
}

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
      if (TakeWakeArm(*queue)) armed = queue;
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

bool PeekMessage(Message* message, WindowHandle filter, bool remove) {
  if (message == nullptr) return Fail(Error::Invalid);
  bool found = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    if (ThreadQueue* queue = OwnQueue(segment, false)) {
      const int position = QueueFind(*queue, filter);
      if (position >= 0) {
        *message = QueueAt(*queue, static_cast<uint32_t>(position));
        if (remove) QueueRemoveAt(*queue, static_cast<uint32_t>(position));
        found = true;
      }
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return found;
}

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
