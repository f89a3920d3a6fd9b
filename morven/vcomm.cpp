// The VCOMM_* functions: the handle table, argument checks and last errors, over the
// back-ends of backend.h.
//
// A handle is token * 4 + port index: the back-end's token names the open for every process
// of the user, and the port index says which back-end to ask. Every process keeps its own
// table of the handles it has met, each with its own hold on the open: the process that
// opened the port holds it from the open, any other one joins the open the first time it
// uses the handle. A close through any process closes the open for all; a hold whose open
// is gone is dropped when the back-end reports it, and the handle fails with
// VCOMM_ERROR_BAD_HANDLE from then on, everywhere.
//
// Calls on one hold are serialised by its `io` mutex (waits by `waiting`, so that a wait in
// one thread never holds up a read in another). The table lock guards which handle owns a
// slot and how many calls are inside it, so that a close waits for them (after waking any
// that sleep) before the hold goes away.
//
// VCOMM_InputPending takes no lock at all: a live hold publishes its handle in `peekable`,
// a look counts itself in `peekers` before it trusts the slot, and whoever is about to
// release or close the hold's state takes the handle back and waits for the looks inside
// (each a few loads) to leave.
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <tavmux/morven.h>

#include "backend.h"
#include "daemon.h"
#include "port_map.h"

namespace tavmux::morven {

namespace {

constexpr int kMaxHolds = 32;
constexpr uint32_t kMaxTransfer = 65535;
constexpr uint32_t kMaxDeviceId = 255;

struct PortSlot {
  // Guarded by tableLock.
  int32_t handle = 0;     // 0: free
  bool busy = false;      // being opened or joined
  bool opened = false;    // this process opened it (a port is opened once per process)
  bool closing = false;
  bool gone = false;      // the open was closed elsewhere; freed when the last call leaves
  int users = 0;          // calls in progress on this slot
  int portIndex = -1;
  bool watched = false;   // its descriptors may be in the input set (VCOMM_ArmInput)
  // Set while busy, constant while the handle is live.
  const Backend* backend = nullptr;
  void* state = nullptr;
  std::mutex io;          // serialises the back-end calls on the hold, waits apart
  std::mutex waiting;     // serialises the waits
  std::atomic<uint32_t> lastError{VCOMM_ERROR_NONE};
  // The handle while backend and state may be looked at without tableLock; 0 otherwise.
  std::atomic<int32_t> peekable{0};
  std::atomic<int32_t> peekers{0};  // lock-free looks inside the slot now
};

std::mutex tableLock;
std::condition_variable slotChanged;
int slotWaiters = 0;  // threads waiting on slotChanged (guarded by tableLock)
std::array<PortSlot, kMaxHolds> slots;

thread_local std::string lastOpenFailure;

// The input set of VCOMM_InputDescriptor: an epoll set of the descriptors of the holds
// that VCOMM_ArmInput armed. Made at its first use and kept for the life of the process.
std::mutex inputLock;
int inputEpoll = -1;  // guarded by inputLock

int InputEpoll() {
  std::lock_guard<std::mutex> guard(inputLock);
  if (inputEpoll < 0) inputEpoll = epoll_create1(EPOLL_CLOEXEC);
  return inputEpoll;
}

// An event's tag names the hold by its handle; the back-end puts its descriptor's number in
// the low byte.
uint64_t WatchTag(int32_t handle) { return static_cast<uint64_t>(static_cast<uint32_t>(handle)) << 8; }

bool IsFree(const PortSlot& slot) { return slot.handle == 0 && !slot.busy && slot.users == 0; }

// Under tableLock, once backend and state are set: lock-free looks may use the hold.
void Publish(PortSlot& slot) { slot.peekable.store(slot.handle, std::memory_order_seq_cst); }

// Under tableLock, before the hold's state is released or closed: no look starts on it from
// now on, and the ones inside have left.
void Withdraw(PortSlot& slot) {
  slot.peekable.store(0, std::memory_order_seq_cst);
  while (slot.peekers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void Clear(PortSlot& slot) {
  Withdraw(slot);
  slot.handle = 0;
  slot.busy = slot.opened = slot.closing = slot.gone = slot.watched = false;
  slot.portIndex = -1;
  slot.backend = nullptr;
  slot.state = nullptr;
}

// Under tableLock: drops holds that nobody uses and whose open is known to be gone.
void SweepStale() {
  for (PortSlot& slot : slots) {
    if (slot.handle == 0 || slot.busy || slot.closing || slot.users > 0) continue;
    if (slot.gone || slot.backend->stale(slot.state)) {
      Withdraw(slot);
      slot.backend->release(slot.state);
      Clear(slot);
    }
  }
}

// Under tableLock: a free slot, sweeping stale holds when there is none. -1 when full.
int FreeSlot() {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kMaxHolds; ++i) {
      if (IsFree(slots[i])) return i;
    }
    SweepStale();
  }
  return -1;
}

// Gets this process's hold on `handle` for one call, joining the open when the process has
// not met it yet. Null, with *error, when the handle names no open.
PortSlot* Enter(int32_t handle, uint32_t* error) {
  *error = VCOMM_ERROR_BAD_HANDLE;
  const int portIndex = handle > 0 ? handle % 4 : -1;
  const uint32_t token = handle > 0 ? static_cast<uint32_t>(handle) / 4 : 0;
  if (portIndex < 0 || portIndex >= kPortCount || token == 0) return nullptr;
  std::unique_lock<std::mutex> guard(tableLock);
  for (;;) {
    PortSlot* found = nullptr;
    for (PortSlot& slot : slots) {
      if (slot.handle == handle && !slot.gone) found = &slot;
    }
    if (found == nullptr) break;
    if (found->closing) return nullptr;
    if (!found->busy) {
      ++found->users;
      return found;
    }
    ++slotWaiters;
    slotChanged.wait(guard);  // another thread joins it right now
    --slotWaiters;
  }
  const int index = FreeSlot();
  if (index < 0) {
    *error = VCOMM_ERROR_IO;
    return nullptr;
  }
  PortSlot& slot = slots[index];
  slot.handle = handle;
  slot.busy = true;
  slot.portIndex = portIndex;
  guard.unlock();

  PortRoute route;
  std::string reason;
  void* state = nullptr;
  uint32_t joined = VCOMM_ERROR_BAD_HANDLE;  // a port this process cannot map names no open
  if (FindRoute(portIndex, &route, &reason)) {
    joined = route.backend->join(route.target, token, &state, &reason);
  }
  guard.lock();
  slot.busy = false;
  slotChanged.notify_all();
  if (joined != VCOMM_ERROR_NONE) {
    Clear(slot);
    *error = joined;
    return nullptr;
  }
  slot.backend = route.backend;
  slot.state = state;
  slot.lastError.store(VCOMM_ERROR_NONE, std::memory_order_relaxed);
  slot.users = 1;
  Publish(slot);
  return &slot;
}

void Leave(PortSlot* slot) {
  void* released = nullptr;
  const Backend* backend = nullptr;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    if (--slot->users == 0 && slot->gone && !slot->closing) {
      backend = slot->backend;
      released = slot->state;
      Clear(*slot);
    }
    // A close waits for the count to come down to its own call; a call that nobody waits
    // for wakes nobody, which keeps the common call to two uncontended lock pairs.
    if (slotWaiters != 0) slotChanged.notify_all();
  }
  if (backend != nullptr) backend->release(released);
}

struct SlotHold {
  uint32_t error = VCOMM_ERROR_NONE;  // why there is no slot; set before `slot`
  PortSlot* slot;
  explicit SlotHold(int32_t handle) : slot(Enter(handle, &error)) {}
  ~SlotHold() {
    if (slot != nullptr) Leave(slot);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

// Records a call's outcome; an open closed elsewhere drops the hold.
void Finish(PortSlot* slot, uint32_t error) {
  slot->lastError.store(error, std::memory_order_relaxed);
  if (error == VCOMM_ERROR_BAD_HANDLE) {
    std::lock_guard<std::mutex> guard(tableLock);
    slot->gone = true;
    Withdraw(*slot);
  }
}

int32_t Fail(PortSlot* slot, uint32_t error) {
  Finish(slot, error);
  return 0;
}

int32_t OpenFailure(std::string reason) {
  lastOpenFailure = std::move(reason);
  return -1;
}

}  // namespace

std::span<const Backend* const> Backends() {
  static constexpr std::array<const Backend*, 3> kBackends = {&kSimBackend, &kParportBackend, &kUsbBackend};
  return kBackends;
}

}  // namespace tavmux::morven

using namespace tavmux::morven;

extern "C" {

__attribute__((visibility("default"))) int32_t VCOMM_OpenComm(const char* portName,
                                                              int32_t /*options*/) {
  const int portIndex = ParsePortName(portName);
  if (portIndex < 0) {
    return OpenFailure(portName == nullptr ? "no port name given"
                                           : "unknown port name \"" +
                                                 std::string(portName, strnlen(portName, 64)) +
                                                 "\" (expected LPT1, LPT2 or LPT3)");
  }
  PortRoute route;
  std::string reason;
  if (!FindRoute(portIndex, &route, &reason)) return OpenFailure(std::move(reason));
  const std::string portText = "LPT" + std::to_string(portIndex + 1);

  int index = -1;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    for (PortSlot& slot : slots) {
      if (!slot.opened || slot.portIndex != portIndex || slot.gone || slot.closing) continue;
      // An open of ours that was closed through another process no longer counts.
      if (!slot.busy && slot.users == 0 && slot.backend->stale(slot.state)) {
        Withdraw(slot);
        slot.backend->release(slot.state);
        Clear(slot);
        continue;
      }
      return OpenFailure(portText + " is already open");
    }
    index = FreeSlot();
    if (index < 0) return OpenFailure("too many ports open");
    slots[index].busy = true;
    slots[index].opened = true;
    slots[index].portIndex = portIndex;
  }
  PortSlot& slot = slots[index];
  uint32_t token = 0;
  void* state = nullptr;
  const bool opened = route.backend->open(route.target, &token, &state, &reason) && token > 0 &&
                      token <= kMaxToken;

  std::lock_guard<std::mutex> guard(tableLock);
  slot.busy = false;
  slotChanged.notify_all();
  if (!opened) {
    Clear(slot);
    return OpenFailure(portText + ": " + reason);
  }
  const int32_t handle = static_cast<int32_t>(token * 4 + static_cast<uint32_t>(portIndex));
  // A hold left from an earlier open that bore the same token is dead by now.
  for (PortSlot& other : slots) {
    if (&other != &slot && other.handle == handle) {
      other.gone = true;
      Withdraw(other);
    }
  }
  slot.backend = route.backend;
  slot.state = state;
  slot.lastError.store(VCOMM_ERROR_NONE, std::memory_order_relaxed);
  slot.handle = handle;
  Publish(slot);
  lastOpenFailure.clear();
  return handle;
}

__attribute__((visibility("default"))) int32_t VCOMM_CloseComm(int32_t port) {
  uint32_t error = VCOMM_ERROR_NONE;
  PortSlot* slot = Enter(port, &error);
  if (slot == nullptr) return 0;
  std::unique_lock<std::mutex> guard(tableLock);
  if (slot->closing || slot->gone) {
    guard.unlock();
    Leave(slot);
    return 0;
  }
  slot->closing = true;
  Withdraw(*slot);
  // Wake calls that sleep on the port, then wait until every other call has left.
  slot->backend->interrupt(slot->state);
  ++slotWaiters;
  slotChanged.wait(guard, [slot] { return slot->users == 1; });
  --slotWaiters;
  const Backend* backend = slot->backend;
  void* state = slot->state;
  guard.unlock();
  error = backend->close(state);
  guard.lock();
  slot->users = 0;
  Clear(*slot);
  slotChanged.notify_all();
  // Closed already through another process: this close did nothing.
  return error == VCOMM_ERROR_BAD_HANDLE ? 0 : 1;
}

__attribute__((visibility("default"))) uint32_t VCOMM_ReadWaiting(int32_t port, void* buffer,
                                                                 uint32_t count,
                                                                 uint32_t* received) {
  if (received != nullptr) *received = 0;
  SlotHold hold(port);
  if (hold.slot == nullptr) return hold.error;
  if (received == nullptr || count > kMaxTransfer || (buffer == nullptr && count > 0)) {
    Finish(hold.slot, VCOMM_ERROR_BAD_ARGUMENT);
    return VCOMM_ERROR_BAD_ARGUMENT;
  }
  uint32_t got = 0;
  uint32_t error = VCOMM_ERROR_NONE;
  if (count > 0) {
    std::lock_guard<std::mutex> io(hold.slot->io);
    error = hold.slot->backend->read(hold.slot->state, static_cast<uint8_t*>(buffer), count, &got);
  }
  *received = got;
  if (error == VCOMM_ERROR_NONE && got < count) error = VCOMM_ERROR_SHORT_READ;
  Finish(hold.slot, error);
  return error;
}

__attribute__((visibility("default"))) int32_t VCOMM_InputPending(int32_t port) {
  if (port <= 0) return 1;
  for (PortSlot& slot : slots) {
    if (slot.peekable.load(std::memory_order_relaxed) != port) continue;
    slot.peekers.fetch_add(1, std::memory_order_seq_cst);
    // Taken back meanwhile: the state may be going; only a read can tell.
    const bool live = slot.peekable.load(std::memory_order_seq_cst) == port;
    const bool pending = !live || slot.backend->pending == nullptr || slot.backend->pending(slot.state);
    slot.peekers.fetch_sub(1, std::memory_order_seq_cst);
    return pending ? 1 : 0;
  }
  return 1;  // a handle this process has not met yet: its first read joins it
}

__attribute__((visibility("default"))) int32_t VCOMM_ReadComm(int32_t port, void* buffer,
                                                              uint32_t count,
                                                              uint32_t* received) {
  return VCOMM_ReadWaiting(port, buffer, count, received) == VCOMM_ERROR_NONE ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t VCOMM_WriteComm(int32_t port, const void* buffer,
                                                               uint32_t count,
                                                               uint32_t* written) {
  if (written != nullptr) *written = 0;
  SlotHold hold(port);
  if (hold.slot == nullptr) return 0;
  if (written == nullptr || count > kMaxTransfer || (buffer == nullptr && count > 0)) {
    return Fail(hold.slot, VCOMM_ERROR_BAD_ARGUMENT);
  }
  uint32_t sent = 0;
  uint32_t error = VCOMM_ERROR_NONE;
  if (count > 0) {
    std::lock_guard<std::mutex> io(hold.slot->io);
    error = hold.slot->backend->write(hold.slot->state, static_cast<const uint8_t*>(buffer),
                                      count, &sent);
  }
  *written = sent;
  Finish(hold.slot, error);
  return error == VCOMM_ERROR_NONE && sent == count ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t VCOMM_EscapeCommFunction(int32_t port,
                                                                        uint32_t function,
                                                                        void* in, void* out) {
  SlotHold hold(port);
  if (hold.slot == nullptr) return 0;
  PortSlot& slot = *hold.slot;
  if (function == VCOMM_ESCAPE_SET_MODE) {
    if (in == nullptr) return Fail(&slot, VCOMM_ERROR_BAD_ARGUMENT);
    const uint8_t mode = *static_cast<const uint8_t*>(in);
    uint32_t error = VCOMM_ERROR_NONE;
    {
      std::lock_guard<std::mutex> io(slot.io);
      error = slot.backend->setMode(slot.state, mode);
    }
    Finish(&slot, error);
    return error == VCOMM_ERROR_NONE ? 1 : 0;
  }
  if (function == VCOMM_ESCAPE_DEVICE_ID) {
    if (in == nullptr || out == nullptr) return Fail(&slot, VCOMM_ERROR_BAD_ARGUMENT);
    uint32_t asked = 0;
    std::memcpy(&asked, in, sizeof(asked));  // the caller's count need not be aligned
    const uint32_t capacity = std::min(asked, kMaxDeviceId);
    uint32_t delivered = 0;
    uint32_t error = VCOMM_ERROR_NONE;
    if (capacity > 0) {
      std::lock_guard<std::mutex> io(slot.io);
      error = slot.backend->deviceId(
          slot.state, std::span<uint8_t>(static_cast<uint8_t*>(out), capacity), &delivered);
    }
    std::memcpy(in, &delivered, sizeof(delivered));
    Finish(&slot, error);
    return error == VCOMM_ERROR_NONE ? 1 : 0;
  }
  return Fail(&slot, VCOMM_ERROR_BAD_ARGUMENT);
}

__attribute__((visibility("default"))) uint32_t VCOMM_GetLastError(int32_t port) {
  {
    // A handle this process holds already: its last error is a read, no hold needed. (The
    // module asks after every short read, so this is half of every idle poll.)
    std::lock_guard<std::mutex> guard(tableLock);
    for (const PortSlot& slot : slots) {
      if (port > 0 && slot.handle == port && !slot.gone && !slot.busy && !slot.closing &&
          slot.backend != nullptr) {
        return slot.lastError.load(std::memory_order_relaxed);
      }
    }
  }
  SlotHold hold(port);
  if (hold.slot == nullptr) return hold.error;
  return hold.slot->lastError.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) int32_t VCOMM_WaitForInput(int32_t port,
                                                                  uint32_t timeoutMs) {
  SlotHold hold(port);
  if (hold.slot == nullptr) return -1;
  PortSlot& slot = *hold.slot;
  bool ready = false;
  uint32_t error = VCOMM_ERROR_NONE;
  {
    std::lock_guard<std::mutex> waiting(slot.waiting);
    error = slot.backend->wait(slot.state, timeoutMs, &ready);
  }
  if (error == VCOMM_ERROR_BAD_HANDLE) {
    std::lock_guard<std::mutex> guard(tableLock);
    slot.gone = true;
  }
  if (error != VCOMM_ERROR_NONE) return -1;
  return ready ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t VCOMM_InputDescriptor(void) { return InputEpoll(); }

__attribute__((visibility("default"))) int32_t VCOMM_ArmInput(const int32_t* ports, uint32_t count) {
  if (ports == nullptr && count > 0) return -1;
  const int epollFd = InputEpoll();
  if (epollFd < 0) return -1;
  // What became readable since the last arm: the back-ends take it (drain a wake-up, look
  // at a hang-up) before they arm again.
  std::array<epoll_event, 2 * kMaxHolds> events{};
  int fired = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), 0);
  if (fired < 0) fired = 0;
  const auto listed = [ports, count](int32_t handle) { return std::find(ports, ports + count, handle) != ports + count; };
  // Holds that are not asked for any more leave the set, so that a dead one cannot keep it
  // readable.
  std::array<int32_t, kMaxHolds> dropped{};
  size_t droppedCount = 0;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    for (const PortSlot& slot : slots) {
      if (slot.watched && slot.handle != 0 && !listed(slot.handle)) dropped[droppedCount++] = slot.handle;
    }
  }
  for (size_t i = 0; i < droppedCount; ++i) {
    SlotHold hold(dropped[i]);
    if (hold.slot == nullptr) continue;
    hold.slot->backend->unwatch(hold.slot->state);
    std::lock_guard<std::mutex> guard(tableLock);
    hold.slot->watched = false;
  }
  int32_t result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    SlotHold hold(ports[i]);
    if (hold.slot == nullptr) {
      result = 1;  // a port gone: the caller's next call on it finds out
      continue;
    }
    uint32_t which = 0;
    for (int e = 0; e < fired; ++e) {
      if ((events[e].data.u64 & ~uint64_t{0xFF}) == WatchTag(ports[i])) which |= 1u << (events[e].data.u64 & 0x1F);
    }
    bool ready = false;
    const uint32_t error = hold.slot->backend->arm(hold.slot->state, epollFd, WatchTag(ports[i]), which, &ready);
    {
      std::lock_guard<std::mutex> guard(tableLock);
      hold.slot->watched = true;
      if (error == VCOMM_ERROR_BAD_HANDLE) hold.slot->gone = true;
    }
    if (error != VCOMM_ERROR_NONE || ready) result = 1;
  }
  return result;
}

__attribute__((visibility("default"))) const char* VCOMM_LastOpenFailure(void) {
  return lastOpenFailure.c_str();
}

}  // extern "C"
