// The VCOMM_* functions: the handle table, argument checks and last errors, over the
// back-ends of backend.h.
//
// A handle is slot + 1 + serial * kMaxOpenPorts, so it is positive, names its slot without
// a search, and comes back only after some 67 million opens. Calls on one port are
// serialised by the slot's `io` mutex; the table lock guards which handle owns a slot and
// how many calls are inside it, so that a close waits for them (after waking any that
// sleep) before the back-end state goes away. A port is open at most once per process.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <tavmux/morven.h>

#include "backend.h"
#include "port_map.h"

namespace tavmux::morven {

namespace {

constexpr int kMaxOpenPorts = 32;
constexpr uint32_t kMaxTransfer = 65535;
constexpr uint32_t kMaxDeviceId = 255;
constexpr int32_t kSerialLimit = INT32_MAX / kMaxOpenPorts - 1;
constexpr int kIdleStepMs = 10;  // wait step for back-ends without a descriptor
constexpr int64_t kLongestPollMs = 60000;  // long waits sleep in steps that fit poll's int

struct PortSlot {
  // Guarded by tableLock.
  int32_t handle = 0;  // 0: free
  bool opening = false;
  bool closing = false;
  int users = 0;       // calls in progress on this slot
  int portIndex = -1;
  // Set while opening, constant while the handle is live.
  const Backend* backend = nullptr;
  void* state = nullptr;
  // Serialises the back-end calls on the port.
  std::mutex io;
  std::atomic<uint32_t> lastError{VCOMM_ERROR_NONE};
};

std::mutex tableLock;
std::condition_variable slotReleased;
std::array<PortSlot, kMaxOpenPorts> slots;
int32_t nextSerial = 1;

thread_local std::string lastOpenFailure;

int SlotOf(int32_t handle) {
  if (handle <= 0) return -1;
  return (handle - 1) % kMaxOpenPorts;
}

// A call's hold on a live slot; the slot cannot be freed until it ends.
PortSlot* Enter(int32_t handle) {
  const int index = SlotOf(handle);
  if (index < 0) return nullptr;
  std::lock_guard<std::mutex> guard(tableLock);
  PortSlot& slot = slots[index];
  if (slot.handle != handle || slot.closing) return nullptr;
  ++slot.users;
  return &slot;
}

void Leave(PortSlot* slot) {
  std::lock_guard<std::mutex> guard(tableLock);
  if (--slot->users == 0) slotReleased.notify_all();
}

struct SlotHold {
  PortSlot* slot;
  explicit SlotHold(int32_t handle) : slot(Enter(handle)) {}
  ~SlotHold() {
    if (slot != nullptr) Leave(slot);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

int32_t Fail(PortSlot* slot, uint32_t error) {
  slot->lastError.store(error, std::memory_order_relaxed);
  return 0;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int32_t OpenFailure(std::string reason) {
  lastOpenFailure = std::move(reason);
  return -1;
}

}  // namespace

std::span<const Backend* const> Backends() {
  static constexpr std::array<const Backend*, 1> kBackends = {&kSimBackend};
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

  int index = -1;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    for (int i = 0; i < kMaxOpenPorts; ++i) {
      const PortSlot& slot = slots[i];
      if ((slot.handle != 0 || slot.opening) && slot.portIndex == portIndex) {
        return OpenFailure("LPT" + std::to_string(portIndex + 1) + " is already open");
      }
      if (index < 0 && slot.handle == 0 && !slot.opening && slot.users == 0) index = i;
    }
    if (index < 0) return OpenFailure("too many ports open");
    slots[index].opening = true;
    slots[index].portIndex = portIndex;
  }
  PortSlot& slot = slots[index];
  void* state = nullptr;
  const bool opened = route.backend->open(route.target, &state, &reason);

  std::lock_guard<std::mutex> guard(tableLock);
  slot.opening = false;
  if (!opened) {
    slot.portIndex = -1;
    return OpenFailure("LPT" + std::to_string(portIndex + 1) + ": " + reason);
  }
  slot.backend = route.backend;
  slot.state = state;
  slot.lastError.store(VCOMM_ERROR_NONE, std::memory_order_relaxed);
  slot.handle = index + 1 + nextSerial * kMaxOpenPorts;
  nextSerial = nextSerial >= kSerialLimit ? 1 : nextSerial + 1;
  lastOpenFailure.clear();
  return slot.handle;
}

__attribute__((visibility("default"))) int32_t VCOMM_CloseComm(int32_t port) {
  const int index = SlotOf(port);
  if (index < 0) return 0;
  PortSlot& slot = slots[index];
  std::unique_lock<std::mutex> guard(tableLock);
  if (slot.handle != port || slot.closing) return 0;
  slot.closing = true;
  // Wake calls that sleep on the port, then wait until every call has left.
  slot.backend->interrupt(slot.state);
  slotReleased.wait(guard, [&slot] { return slot.users == 0; });
  const Backend* backend = slot.backend;
  void* state = slot.state;
  guard.unlock();
  backend->close(state);
  guard.lock();
  slot.backend = nullptr;
  slot.state = nullptr;
  slot.portIndex = -1;
  slot.closing = false;
  slot.handle = 0;
  return 1;
}

__attribute__((visibility("default"))) int32_t VCOMM_ReadComm(int32_t port, void* buffer,
                                                              uint32_t count,
                                                              uint32_t* received) {
  if (received != nullptr) *received = 0;
  SlotHold hold(port);
  if (hold.slot == nullptr) return 0;
  if (received == nullptr || count > kMaxTransfer || (buffer == nullptr && count > 0)) {
    return Fail(hold.slot, VCOMM_ERROR_BAD_ARGUMENT);
  }
  uint32_t got = 0;
  uint32_t error = VCOMM_ERROR_NONE;
  {
    std::lock_guard<std::mutex> io(hold.slot->io);
    error = hold.slot->backend->read(hold.slot->state, static_cast<uint8_t*>(buffer), count, &got);
  }
  *received = got;
  if (error == VCOMM_ERROR_NONE && got < count) error = VCOMM_ERROR_SHORT_READ;
  hold.slot->lastError.store(error, std::memory_order_relaxed);
  return error == VCOMM_ERROR_NONE ? 1 : 0;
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
  hold.slot->lastError.store(error, std::memory_order_relaxed);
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
    slot.lastError.store(error, std::memory_order_relaxed);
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
    slot.lastError.store(error, std::memory_order_relaxed);
    return error == VCOMM_ERROR_NONE ? 1 : 0;
  }
  return Fail(&slot, VCOMM_ERROR_BAD_ARGUMENT);
}

__attribute__((visibility("default"))) uint32_t VCOMM_GetLastError(int32_t port) {
  SlotHold hold(port);
  if (hold.slot == nullptr) return VCOMM_ERROR_BAD_HANDLE;
  return hold.slot->lastError.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) int32_t VCOMM_WaitForInput(int32_t port,
                                                                  uint32_t timeoutMs) {
  SlotHold hold(port);
  if (hold.slot == nullptr) return -1;
  PortSlot& slot = *hold.slot;
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int ready = 0;
    int descriptor = -1;
    {
      std::lock_guard<std::mutex> io(slot.io);
      ready = slot.backend->inputState(slot.state);
      descriptor = slot.backend->waitDescriptor(slot.state);
    }
    if (ready != 0) return ready > 0 ? 1 : -1;
    {
      std::lock_guard<std::mutex> guard(tableLock);
      if (slot.closing) return -1;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return 0;
    // The descriptor stays valid: a close waits until this call has left the slot, and
    // wakes this poll first by shutting the port down.
    if (descriptor >= 0) {
      pollfd waiting{descriptor, POLLIN, 0};
      poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, kLongestPollMs)));
    } else {
      usleep(static_cast<useconds_t>(std::min<int64_t>(left, kIdleStepMs) * 1000));
    }
  }
}

__attribute__((visibility("default"))) const char* VCOMM_LastOpenFailure(void) {
  return lastOpenFailure.c_str();
}

}  // extern "C"
