// Named shared buffers: exact-size create-or-open, views, and this process's handle table.
#include <cerrno>
#include <mutex>

#include "platform/objects.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

constexpr int kMaxBufferHandles = 256;

struct BufferSlot {
  int fd;  // -1: free
  std::size_t size;
};

// Guarded by handleMutex.
std::mutex handleMutex;
BufferSlot slots[kMaxBufferHandles] = {};
bool slotsReady = false;
int handlesOpen = 0;

void PrepareSlots() {
  if (slotsReady) return;
  for (BufferSlot& slot : slots) slot = BufferSlot{-1, 0};
  slotsReady = true;
}

// The slot of a handle; nullptr when the handle is not open. handleMutex held.
BufferSlot* SlotOf(BufferHandle handle) {
  PrepareSlots();
  if (handle < 1 || handle > kMaxBufferHandles) return nullptr;
  BufferSlot* slot = &slots[handle - 1];
  return slot->fd >= 0 ? slot : nullptr;
}

}  // namespace

BufferHandle OpenOrCreateBuffer(const char* name, std::size_t size, bool* created) {
  if (created != nullptr) *created = false;
  const std::string ns = AttachedNamespace();
  if (ns.empty() || !IsValidObjectName(name) || size == 0) {
    Fail(Error::Invalid);
    return 0;
  }
  const std::string fileName = ObjectFileName(ns, name);
  // Create and size under the namespace lock, so that an opener never meets a buffer
  // that exists but is not sized yet.
  const int lock = LockNamespace(ns);
  if (lock < 0) return 0;
  bool made = false;
  int fd = OpenObject(fileName, size);
  if (fd < 0 && LastError() == Error::NotFound) {
    // Made and sized under a private name, then renamed: a process that dies halfway leaves
    // no unsized object under the real name that every later open would refuse.
    const std::string newName = ObjectFileName(ns, (std::string(kNewPrefix) + name).c_str());
    RemoveObject(newName);  // left by a process that died making it
    fd = CreateObject(newName, size, nullptr);
    if (fd >= 0 && !RenameObject(newName, fileName)) {
      const Error failure = LastError();
      sys::close(fd);
      RemoveObject(newName);
      SetLastError(failure);
      fd = -1;
    }
    made = fd >= 0;
  }
  const Error error = LastError();
  UnlockNamespace(lock);
  if (fd < 0) {
    Fail(error);
    return 0;
  }

  std::lock_guard<std::mutex> guard(handleMutex);
  PrepareSlots();
  for (int index = 0; index < kMaxBufferHandles; ++index) {
    if (slots[index].fd >= 0) continue;
    slots[index] = BufferSlot{fd, size};
    ++handlesOpen;
    if (created != nullptr) *created = made;
    SetLastError(Error::None);
    return index + 1;
  }
  sys::close(fd);
  if (made) RemoveObject(fileName);
  Fail(Error::Full);
  return 0;
}

void* MapBuffer(BufferHandle handle) {
  std::lock_guard<std::mutex> guard(handleMutex);
  BufferSlot* slot = SlotOf(handle);
  if (slot == nullptr) {
    Fail(Error::Invalid);
    return nullptr;
  }
  void* view = sys::mmap(nullptr, slot->size, PROT_READ | PROT_WRITE, MAP_SHARED, slot->fd, 0);
  if (view == MAP_FAILED) {
    FailFromErrno();
    return nullptr;
  }
  return view;
}

std::size_t BufferSize(BufferHandle handle) {
  std::lock_guard<std::mutex> guard(handleMutex);
  BufferSlot* slot = SlotOf(handle);
  return slot != nullptr ? slot->size : 0;
}

void CloseBuffer(BufferHandle handle) {
  std::lock_guard<std::mutex> guard(handleMutex);
  BufferSlot* slot = SlotOf(handle);
  if (slot == nullptr) return;
  sys::close(slot->fd);
  *slot = BufferSlot{-1, 0};
  --handlesOpen;
}

void UnmapBuffer(void* view, std::size_t size) {
  if (view != nullptr && size > 0) sys::munmap(view, size);
}

bool RemoveBufferName(const char* name) {
  std::string ns = AttachedNamespace();
  if (ns.empty()) ns = NamespaceName();
  if (!IsValidNamespace(ns) || !IsValidObjectName(name)) return Fail(Error::Invalid);
  return RemoveObject(ObjectFileName(ns, name));
}

int OpenBufferHandleCount() {
  std::lock_guard<std::mutex> guard(handleMutex);
  return handlesOpen;
}

}  // namespace tavmux::platform
