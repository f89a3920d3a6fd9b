// The "sim:" back-end: a client of the virtual port that tavmux-sim serves on a local
// stream socket (framing and requests in vport_wire.h).
//
// An open asks for the shared-memory rings (vport/vport_ring.h). With them, reads, writes
// and waits touch only memory that every process of the session maps: a read with nothing
// waiting is a look at two indices, a write a copy and (only when the server sleeps) one
// eventfd write, a wait a futex sleep. The socket stays for the escapes, the close, and
// liveness: reads and writes look at it without blocking every few ms, and a wait between
// its sleeps, so a server that went away is a port failure within that time. Bytes for the host stay in the ring
// until a read, from any process, takes them, so this process holds nothing another needs.
//
// A server without rings (or a peer that does not offer them) gets the socket data path:
// every call one request and its answer. A process then holds up to two connections per
// open, both bound to the open's session: one for reads, writes and escapes, and one, made
// at the first wait, that sleeps in kWait, so that a wait never holds up the other calls.
//
// Answers come in order, so an answer owed to an escape or write that gave up waiting is
// dropped when it comes and never satisfies the next request. A read or wait whose answer
// does not come in time breaks the connection for good: a late answer would carry bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <tavmux/morven.h>

#include "backend.h"
#include "vport_ring.h"
#include "vport_wire.h"
#include "backend_sim_port.h"

namespace tavmux::morven {

static_assert(kMaxToken == vport::kMaxToken);

using namespace sim_port;

namespace {

// Takes the rings that came with an open or join answer: the ring object is checked (ours,
// 0600, its size, laid out for this session) before it is used. A server that offered no
// rings leaves the port on the socket path.
bool TakeRings(SimPort& port, const std::vector<uint8_t>& version, std::string* reason) {
  Connection& c = port.io;
  if (version.empty()) {
    ClosePassed(c);
    return true;
  }
  if (version.size() != 2 || version[0] != vport::kRingVersion || version[1] >= vport::kRingHostSlots ||
      c.passed.size() != 3) {
    *reason = "sim: " + port.path + " offered rings this library does not know";
    ClosePassed(c);
    return false;
  }
  std::string error;
  for (const int passed : {1, 2}) {
    if (IsEventFd(c.passed[passed])) continue;
    *reason = "sim: " + port.path + (passed == 1 ? ": the wake-up descriptor" : ": the host's wake-up descriptor") +
              " is not an eventfd; refusing it";
    ClosePassed(c);
    return false;
  }
  if (!vport::MapRingObject(c.passed[0], port.token, &port.ring, &error)) {
    *reason = "sim: " + port.path + ": " + error + "; refusing it";
    ClosePassed(c);
    return false;
  }
  close(c.passed[0]);
  port.wakeFd = c.passed[1];
  port.hostWakeFd = c.passed[2];
  port.hostBit = uint64_t{1} << version[1];
  c.passed.clear();
  return true;
}

// Connects `c` and binds it to the session `token`; `flags` are the open flags to join with.
uint32_t JoinConnection(const std::string& path, uint32_t token, uint8_t flags, Connection& c,
                        std::vector<uint8_t>* answer, std::string* reason) {
  if (!Connect(path, &c.fd, reason)) return VCOMM_ERROR_DISCONNECTED;
  const std::array<uint8_t, 4> be = Be32(token);
  std::vector<uint8_t> bytes(be.begin(), be.end());
  if (flags != 0) bytes.push_back(flags);
  const uint32_t error = Call(c, vport::kJoin, bytes.data(), static_cast<uint32_t>(bytes.size()), vport::kJoined,
                              answer, kEscapeTimeoutMs, OnTimeout::Break);
  if (error != VCOMM_ERROR_NONE) {
    *reason = error == VCOMM_ERROR_BAD_HANDLE ? "sim: the port open is closed"
              : !c.refusal.empty()                ? "sim: " + path + " refused the join: " + c.refusal
                                                  : "sim: " + path + " did not take the join";
    CloseConnection(c);
  }
  return error;
}

// Takes our descriptors out of the front's epoll set (before they are closed: an epoll set
// keeps a descriptor whose file another process still holds). Under armLock.
void RemoveWatches(SimPort& port) {
  if (port.watchEpoll < 0) return;
  for (const int fd : {port.hostWakeFd, port.watch.fd, port.io.fd}) {
    if (fd >= 0) epoll_ctl(port.watchEpoll, EPOLL_CTL_DEL, fd, nullptr);
  }
  port.watchEpoll = -1;
}

void ReleasePort(SimPort* port) {
  {
    std::lock_guard<std::mutex> guard(port->armLock);
    RemoveWatches(*port);
    CloseConnection(port->watch);
  }
  if (port->hostWakeFd >= 0) close(port->hostWakeFd);
  CloseConnection(port->io);
  CloseConnection(port->waiter);
  vport::UnmapRing(port->ring);
  if (port->wakeFd >= 0) close(port->wakeFd);
  delete port;
}

bool SimOpen(std::string_view target, uint32_t* token, void** state, std::string* reason) {
  auto* port = new SimPort;
  port->path = std::string(target);
  if (!Connect(port->path, &port->io.fd, reason)) {
    delete port;
    return false;
  }
  // Kept: the open outlives this process while another one of the user may still use it.
  const uint8_t flags = vport::kOpenRings | vport::kOpenKeep;
  std::vector<uint8_t> answer;
  const uint32_t error = Call(port->io, vport::kOpen, &flags, 1, vport::kOpened, &answer, kEscapeTimeoutMs,
                              OnTimeout::Break);
  const uint32_t value = answer.size() >= 4 ? static_cast<uint32_t>(answer[0]) << 24 |
                                                  static_cast<uint32_t>(answer[1]) << 16 |
                                                  static_cast<uint32_t>(answer[2]) << 8 | answer[3]
                                            : 0;
  if (!port->io.refusal.empty()) {
    *reason = "sim: " + port->path + " refused the open: " + port->io.refusal;
    ReleasePort(port);
    return false;
  }
  if (error != VCOMM_ERROR_NONE || value == 0 || value > kMaxToken || answer.size() > 6) {
    *reason = "sim: " + port->path + " did not open the port";
    ReleasePort(port);
    return false;
  }
  port->token = value;
  if (!TakeRings(*port, std::vector<uint8_t>(answer.begin() + 4, answer.end()), reason)) {
    // The session is ours alone: end it rather than leave it for the grace period.
    std::vector<uint8_t> closed;
    Call(port->io, vport::kClose, nullptr, 0, vport::kClosed, &closed, kEscapeTimeoutMs, OnTimeout::Break);
    ReleasePort(port);
    return false;
  }
  *token = value;
  *state = port;
  return true;
}

uint32_t SimJoin(std::string_view target, uint32_t token, void** state, std::string* reason) {
  auto* port = new SimPort;
  port->path = std::string(target);
  port->token = token;
  std::vector<uint8_t> answer;
  const uint32_t error = JoinConnection(port->path, token, vport::kOpenRings, port->io, &answer, reason);
  if (error != VCOMM_ERROR_NONE) {
    delete port;
    return error;
  }
  if (!TakeRings(*port, answer, reason)) {
    ReleasePort(port);
    return VCOMM_ERROR_IO;
  }
  *state = port;
  return VCOMM_ERROR_NONE;
}

void SimRelease(void* state) { ReleasePort(static_cast<SimPort*>(state)); }

uint32_t SimClose(void* state) {
  auto* port = static_cast<SimPort*>(state);
  std::vector<uint8_t> answer;
  const uint32_t error = Call(port->io, vport::kClose, nullptr, 0, vport::kClosed, &answer,
                              kEscapeTimeoutMs, OnTimeout::Break);
  SimRelease(state);
  return error;
}

void SimInterrupt(void* state) {
  auto* port = static_cast<SimPort*>(state);
  std::lock_guard<std::mutex> guard(port->waiterLock);
  port->interrupted = true;
  if (port->waiter.fd >= 0) shutdown(port->waiter.fd, SHUT_RDWR);
  if (port->ring != nullptr) {
    port->ring->toHostSequence.fetch_add(1, std::memory_order_seq_cst);
    vport::FutexWakeAll(&port->ring->toHostSequence);
  }
}

// ---- The calls ---------------------------------------------------------------------------

bool SimStale(void* state) {
  auto* port = static_cast<SimPort*>(state);
  return port->ring != nullptr ? RingLiveness(*port) != VCOMM_ERROR_NONE : CheckIdle(port->io) != VCOMM_ERROR_NONE;
}

uint32_t SimRead(void* state, uint8_t* buffer, uint32_t count, uint32_t* received) {
  auto& port = *static_cast<SimPort*>(state);
  *received = 0;
  if (count == 0) return port.io.failure;
  if (port.ring != nullptr) return RingRead(port, buffer, count, received);
  const std::array<uint8_t, 2> asked = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  std::vector<uint8_t> answer;
  const uint32_t error = Call(port.io, vport::kRead, asked.data(), asked.size(), vport::kData, &answer,
                              kReadTimeoutMs, OnTimeout::Break);
  if (error != VCOMM_ERROR_NONE) return error;
  if (answer.size() > count) {
    port.io.failure = VCOMM_ERROR_IO;
    return port.io.failure;
  }
  if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
  *received = static_cast<uint32_t>(answer.size());
  return VCOMM_ERROR_NONE;
}

uint32_t SimWrite(void* state, const uint8_t* buffer, uint32_t count, uint32_t* written) {
  auto& port = *static_cast<SimPort*>(state);
  *written = 0;
  if (port.ring != nullptr) return RingWrite(port, buffer, count, written);
  std::vector<uint8_t> answer;
  const uint32_t error = Call(port.io, vport::kData, buffer, count, vport::kWritten, &answer,
                              kWriteTimeoutMs, OnTimeout::Keep);
  if (error == VCOMM_ERROR_NONE) *written = count;
  return error;
}

uint32_t SimSetMode(void* state, uint8_t mode) {
  auto& port = *static_cast<SimPort*>(state);
  std::vector<uint8_t> answer;
  const uint32_t error = Call(port.io, vport::kSetMode, &mode, 1, vport::kModeAck, &answer,
                              kEscapeTimeoutMs, OnTimeout::Keep);
  if (error != VCOMM_ERROR_NONE) return error;
  if (answer.size() != 1) {
    port.io.failure = VCOMM_ERROR_IO;
    return port.io.failure;
  }
  return answer[0] == 0 ? VCOMM_ERROR_NONE : VCOMM_ERROR_REFUSED;
}

uint32_t SimDeviceId(void* state, std::span<uint8_t> answer, uint32_t* delivered) {
  auto& port = *static_cast<SimPort*>(state);
  *delivered = 0;
  std::vector<uint8_t> bytes;
  const uint32_t error = Call(port.io, vport::kDeviceIdRequest, nullptr, 0, vport::kDeviceIdAnswer,
                              &bytes, kEscapeTimeoutMs, OnTimeout::Keep);
  if (error != VCOMM_ERROR_NONE) return error;
  const size_t take = std::min(answer.size(), bytes.size());
  std::copy_n(bytes.begin(), take, answer.begin());
  *delivered = static_cast<uint32_t>(take);
  return VCOMM_ERROR_NONE;
}

uint32_t SimWait(void* state, uint32_t timeoutMs, bool* ready) {
  auto& port = *static_cast<SimPort*>(state);
  *ready = false;
  if (port.ring != nullptr) return RingWait(port, timeoutMs, ready);
  Connection& c = port.waiter;
  {
    std::lock_guard<std::mutex> guard(port.waiterLock);
    if (port.interrupted) return VCOMM_ERROR_DISCONNECTED;
    // A wait connection that broke is made again; the port itself may still be fine.
    if (c.fd >= 0 && c.failure != 0 && c.failure != VCOMM_ERROR_BAD_HANDLE) CloseConnection(c);
  }
  if (c.fd < 0) {
    Connection made;
    std::string reason;
    std::vector<uint8_t> joined;
    const uint32_t error = JoinConnection(port.path, port.token, 0, made, &joined, &reason);
    if (error != VCOMM_ERROR_NONE) return error;
    std::lock_guard<std::mutex> guard(port.waiterLock);
    c = std::move(made);
    if (port.interrupted) shutdown(c.fd, SHUT_RDWR);  // a close came meanwhile
  }
  const std::array<uint8_t, 4> bytes = Be32(timeoutMs);
  std::vector<uint8_t> answer;
  const uint32_t error = Call(c, vport::kWait, bytes.data(), bytes.size(), vport::kWaitDone, &answer,
                              static_cast<int64_t>(timeoutMs) + kWaitGraceMs, OnTimeout::Break);
  if (error != VCOMM_ERROR_NONE) return error;
  if (answer.size() != 1) {
    c.failure = VCOMM_ERROR_IO;
    return c.failure;
  }
  *ready = answer[0] == 1;
  return VCOMM_ERROR_NONE;
}

// ---- A host asleep in poll ------------------------------------------------------------
//
// With rings, the descriptor is our own eventfd: arming sets our bit in the ring's
// hostArmed and then looks at the ring, while the server publishes bytes and then looks at
// the bits, so one of the two always sees the other and no wake-up is lost; nothing costs a
// system call until bytes come for a host that sleeps. Without rings, the descriptor is a
// connection of its own with a kWait out, which the server answers as soon as bytes wait.
// Either way the io connection is watched for the server's hang-up (it carries nothing else
// unasked), so a server that dies wakes the host too.

bool AddWatch(int epollFd, int fd, uint32_t events, uint64_t tag, uint32_t which) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag | which;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0 || errno == EEXIST;
}

// Puts our descriptors into `epollFd` (once). Under armLock.
uint32_t Watch(SimPort& port, int epollFd, uint64_t tag) {
  if (port.watchEpoll == epollFd) return VCOMM_ERROR_NONE;
  RemoveWatches(port);
  if (port.ring == nullptr && port.watch.fd < 0) {
    std::string reason;
    std::vector<uint8_t> joined;
    const uint32_t error = JoinConnection(port.path, port.token, 0, port.watch, &joined, &reason);
    if (error != VCOMM_ERROR_NONE) return error;
    port.watchAsked = false;
  }
  const int wake = port.ring != nullptr ? port.hostWakeFd : port.watch.fd;
  if (!AddWatch(epollFd, wake, EPOLLIN, tag, kWatchWake) ||
      !AddWatch(epollFd, port.io.fd, EPOLLRDHUP, tag, kWatchHangUp)) {
    port.watchEpoll = epollFd;
    RemoveWatches(port);
    return VCOMM_ERROR_IO;
  }
  port.watchEpoll = epollFd;
  return VCOMM_ERROR_NONE;
}

// Without rings: takes the watch's answer when it came, and asks again unless it said that
// bytes wait. Under armLock.
uint32_t ArmWatchConnection(SimPort& port, bool* ready) {
  Connection& c = port.watch;
  if (port.watchAsked) {
    ReceiveNow(c);
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
    bool answer = false;
    if (const uint32_t error = SettleFrames(c, &kind, &payload, &answer); error != VCOMM_ERROR_NONE) return error;
    if (answer) {
      if (kind != vport::kWaitDone || payload.size() != 1) return c.failure = VCOMM_ERROR_IO;
      port.watchAsked = false;
      *ready = payload[0] == 1;
    }
  }
  if (!port.watchAsked && !*ready) {
    const std::array<uint8_t, 4> bytes = Be32(kWatchAskMs);
    size_t sent = 0;
    if (const uint32_t error = SendFrame(c, vport::kWait, bytes.data(), bytes.size(), &sent); error != VCOMM_ERROR_NONE) {
      return c.failure = (error == VCOMM_ERROR_TIMEOUT ? VCOMM_ERROR_IO : error);
    }
    port.watchAsked = true;
  }
  return VCOMM_ERROR_NONE;
}

uint32_t SimArm(void* state, int epollFd, uint64_t tag, uint32_t fired, bool* ready) {
  auto& port = *static_cast<SimPort*>(state);
  *ready = false;
  std::lock_guard<std::mutex> guard(port.armLock);
  if (const uint32_t error = Watch(port, epollFd, tag); error != VCOMM_ERROR_NONE) return error;
  if ((fired & (1u << kWatchHangUp)) != 0) (void)LivenessFromAside(port);
  if (port.ring == nullptr) {
    if (const uint32_t failure = port.dead.load(std::memory_order_acquire); failure != 0) return failure;
    return ArmWatchConnection(port, ready);
  }
  vport::RingHeader& ring = *port.ring;
  if ((fired & (1u << kWatchWake)) != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = read(port.hostWakeFd, &count, sizeof(count));
  }
  ring.hostArmed.fetch_or(port.hostBit, std::memory_order_seq_cst);
  *ready = ring.toHostHead.value.load(std::memory_order_seq_cst) !=
           ring.toHostTail.value.load(std::memory_order_seq_cst);
  const uint32_t failure = port.dead.load(std::memory_order_acquire);
  return failure != 0 ? failure : RingEnded(ring);
}

void SimUnwatch(void* state) {
  auto& port = *static_cast<SimPort*>(state);
  std::lock_guard<std::mutex> guard(port.armLock);
  RemoveWatches(port);
}

// Without rings every read is a round trip to the server: only a read can tell.
bool SimPending(void* state) {
  const auto& port = *static_cast<const SimPort*>(state);
  return port.ring == nullptr || RingPending(port);
}

}  // namespace

const Backend kSimBackend = {
    "sim",     SimOpen,  SimJoin,    SimClose,    SimRelease, SimInterrupt, SimStale,
    SimRead,   SimWrite, SimSetMode, SimDeviceId, SimWait,    SimArm,       SimUnwatch,
    SimPending,
};

}  // namespace tavmux::morven
