// The window system's shared table as its own files see it: the segment's layout (window
// slots and thread queues under one process-shared lock), this process's class table and
// view of the segment, and the helpers that lock, resolve, queue, wake and reap. Internal to
// src/platform/window*.cpp; callers use platform/window.h.
#pragma once

#include <pthread.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/objects.h"
#include "platform/window.h"

namespace tavmux::platform::window_table {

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

inline pthread_mutex_t classLock = PTHREAD_MUTEX_INITIALIZER;
inline std::array<WindowClass, kMaxWindowClasses> classes{};
inline uint32_t classSerialCounter = 0;

// ---------------------------------------------------------------------------------------
// This process's view of the segment. attachGuard is held shared by every operation and
// exclusively by attach and detach. It is a plain rwlock with no destructor, so that thread
// ends during process exit can still take it.
inline pthread_rwlock_t attachGuard = PTHREAD_RWLOCK_INITIALIZER;
inline WindowSegment* segment = nullptr;  // guarded by attachGuard
inline ProcessIdentity self{};            // guarded by attachGuard
inline std::atomic<uint32_t> attachEpoch{0};

// The calling thread's queue, as this thread last knew it.
struct ThreadQueueRef {
  int index = -1;
  uint32_t serial = 0;
  uint32_t epoch = 0;
  int wakeFd = -1;          // the bound wake socket of queue `index`, -1 when none
  uint32_t wakesSeen = 0;   // the queue's wakesSent when the socket was last drained
  // The queue's wakeSequence when a look under the lock last found the queue empty; every
  // post moves it, so while it stands still the queue is still empty (OwnQueueKnownEmpty).
  bool emptySeen = false;
  uint32_t emptySequence = 0;
  // The thread handles its own events (HoldOwnWakeUps): its posts to itself send no wake-up.
  bool holdingOwnWakeUps = false;
  ~ThreadQueueRef();
};
inline thread_local ThreadQueueRef threadQueue;


// ---------------------------------------------------------------------------------------
// Helpers (window_table.cpp, classes in window_class.cpp).
int32_t CurrentTid();
uint64_t MonotonicMs();
uint64_t StartTimeOf(int32_t pid, bool* ended = nullptr);
bool SameProcess(const ProcessIdentity& a, const ProcessIdentity& b);
bool ProcessAlive(const ProcessIdentity& process);
void RepairAfterOwnerDied(WindowSegment* table);
void LockTable(WindowSegment* table);
void UnlockTable(WindowSegment* table);
void WakeQueue(ThreadQueue* queue);
Message& QueueAt(ThreadQueue& queue, uint32_t position);
int QueueFind(ThreadQueue& queue, WindowHandle filter);
void QueueRemoveAt(ThreadQueue& queue, uint32_t position);
void QueueDropWindow(ThreadQueue& queue, WindowHandle window);
bool QueueAppend(ThreadQueue& queue, const Message& message);
WindowHandle HandleOf(int index, uint32_t generation);
void FreeWindow(WindowSegment* table, int index);
std::string WakeSocketName(int queueIndex);
bool WakeSocketAddress(int queueIndex, sockaddr_un* address);
void RemoveWakeSocket(int queueIndex);
void SendWake(ThreadQueue* queue, int queueIndex);
bool TakeWakeArm(ThreadQueue& queue);
void FreeQueue(WindowSegment* table, int queueIndex);
void ReapProcess(WindowSegment* table, const ProcessIdentity& process);
bool ReapDeadProcesses(WindowSegment* table);
WindowSlot* ResolveWindow(WindowSegment* table, WindowHandle handle);
ThreadQueue* OwnQueue(WindowSegment* table, bool create);
bool PostedByOwner(const ThreadQueue& queue);
void NoteOwnQueueLook(const ThreadQueue& queue);
bool OwnQueueKnownEmpty(WindowSegment* table);
bool OwnedByCaller(WindowSegment* table, const WindowSlot& slot);
bool ClassNameEquals(const char* a, const char* b);
bool ValidClassName(const char* name);
int FindClassIndex(const char* name, ModuleInstance instance);
bool ClassHasWindows(int classIndex, uint32_t classSerial);

}  // namespace tavmux::platform::window_table
