// Windows: made in a slot of the shared table for the calling thread, destroyed, tested,
// their extra bytes read and written.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/syscalls.h"
#include "platform/window_table.h"

namespace tavmux::platform {

using namespace window_table;

namespace {

// Reads and writes of the extra bytes. `width` bytes at `index`, within the class's count.
bool AccessExtra(WindowHandle window, int index, void* value, int width, bool write) {
  bool done = false;
  // `segment` is read and used under this shared lock, with the table lock nested inside it; they
  // are released in the reverse order.
  pthread_rwlock_rdlock(&attachGuard);
  if (segment == nullptr) {
    Fail(Error::Invalid);
  } else {
    LockTable(segment);
    WindowSlot* slot = ResolveWindow(segment, window);
    // Subtracting the width avoids the overflow that index + width could have. With 8 extra bytes
    // and a width of 4, index 4 passes and 5 fails; with 2 extra bytes the limit is -2, so no
    // index passes.
    if (slot == nullptr || index < 0 || index > slot->extraBytes - width) {
      Fail(Error::Invalid);
    } else {
      if (write) {
        // memcpy lets `index` be unaligned for the value's type.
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
// Windows.

WindowHandle CreateHiddenWindow(const char* className, ModuleInstance instance) {
  if (!ValidClassName(className)) {
    Fail(Error::Invalid);
    return 0;
  }
  pthread_mutex_lock(&classLock);
  const int classIndex = FindClassIndex(className, instance);
  WindowClass windowClass{};
  // Copied so that classLock can be dropped before the table is locked; the two are not held
  // together here. The new slot is filled from this copy, even if the class changes in the
  // meantime.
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
    // A second scan runs only if the first found no free slot and ReapDeadProcesses then reported
    // success. Without a queue the loop is skipped, and so is the Full error below, which leaves
    // LastError as OwnQueue left it.
    for (int attempt = 0; queue != nullptr && handle == 0 && attempt < 2; ++attempt) {
      for (int i = 0; i < kMaxWindows; ++i) {
        WindowSlot& slot = segment->windows[i];
        if (slot.alive) continue;
        // The handle is built from slot number and generation, so advancing it on each reuse keeps
        // an old window's handle from naming the new one, until the masked counter comes round
        // again.
        slot.generation = (slot.generation + 1) & kGenerationMask;
        slot.alive = 1;
        slot.owner = self;
        slot.ownerTid = queue->ownerTid;
        // The queue is recorded as an index, which means the same in every process sharing the
        // table, plus its serial, which shows later whether that queue entry has since passed to
        // another thread.
        slot.queueIndex = static_cast<int32_t>(queue - segment->queues.data());
        slot.queueSerial = queue->serial;
        slot.classIndex = classIndex;
        slot.classSerial = windowClass.serial;
        slot.extraBytes = windowClass.extraBytes;
        slot.procedure = reinterpret_cast<uintptr_t>(windowClass.procedure);
        // Clears what the slot's previous window left, so extra bytes start at zero.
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
      // ResolveWindow returns a pointer into the windows array; the subtraction turns it back into
      // the slot index FreeWindow takes.
      FreeWindow(segment, static_cast<int>(slot - segment->windows.data()));
      ok = true;
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return ok ? true : Fail(Error::Invalid);
}

// Returns true in two different states: the window is already freed, or it is still alive with a
// kMsgClose queued behind its earlier messages. The second happens only if its queue still holds
// something for it and has room for one more message.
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
      // The serial is compared before searching, so that a queue entry reused by another thread is
      // not mistaken for the window's own.
      const bool queued = owner.inUse && owner.serial == slot->queueSerial &&
                          QueueFind(owner, window) >= 0;
      if (queued && QueueAppend(owner, Message{window, kMsgClose, 0, 0})) {
        // Advanced before either wake below goes out, so a thread they rouse finds the sequence
        // already changed.
        std::atomic_ref<uint32_t>(owner.wakeSequence).fetch_add(1, std::memory_order_release);
        if (owner.sleepers != 0) woken = &owner;
        if (TakeWakeArm(owner)) armed = &owner;
      } else {
        FreeWindow(segment, static_cast<int>(slot - segment->windows.data()));
      }
    }
    UnlockTable(segment);
    // Sent after the table is unlocked, so that the woken thread does not run straight into a held
    // lock. attachGuard stays held because both pointers lead into the segment.
    if (woken != nullptr) WakeQueue(woken);
    if (armed != nullptr) SendWake(armed, static_cast<int>(armed - segment->queues.data()));
  }
  pthread_rwlock_unlock(&attachGuard);
  return ok ? true : Fail(Error::Invalid);
}

// The desktop handle counts as a window even with no segment attached. For others the answer holds
// only while the table is locked, so the window may be gone by the time the caller looks at it.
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

// A result of 0 can be the stored value or a failed access, and success does not clear LastError.
uint16_t GetWindowWord(WindowHandle window, int index) {
  uint16_t value = 0;
  return AccessExtra(window, index, &value, sizeof(value), false) ? value : 0;
}

bool SetWindowWord(WindowHandle window, int index, uint16_t value) {
  return AccessExtra(window, index, &value, sizeof(value), true);
}

// Words, longs and pointers share the same bytes in native byte order: on a little-endian machine,
// after SetWindowLong at index 0, GetWindowWord at index 2 returns the upper 16 bits.
uint32_t GetWindowLong(WindowHandle window, int index) {
  uint32_t value = 0;
  return AccessExtra(window, index, &value, sizeof(value), false) ? value : 0;
}

bool SetWindowLong(WindowHandle window, int index, uint32_t value) {
  return AccessExtra(window, index, &value, sizeof(value), true);
}

// The width is that of a pointer, so on a 64-bit build index 0 needs a class with at least 8 extra
// bytes.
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
      // Compares the owning process, not ownerTid, so windows made by any thread of this process
      // count.
      if (slot.alive && SameProcess(slot.owner, self)) ++count;
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return count;
}


}  // namespace tavmux::platform
