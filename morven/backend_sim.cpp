// The "sim:" back-end: a client of the virtual port that tavmux-sim serves on a local
// stream socket (framing and requests in vport_wire.h).
//
// Every call is one request and its answer, so this process holds nothing another process
// could need: bytes for the host stay in the simulator's session until a read, from any
// process, asks for them. A process holds up to two connections per open, both bound to the
// open's session: one for reads, writes and escapes, and one, made at the first wait, that
// sleeps in kWait, so that a wait never holds up the other calls of the process.
//
// Answers come in order, so an answer owed to an escape or write that gave up waiting is
// dropped when it comes and never satisfies the next request. A read or wait whose answer
// does not come in time breaks the connection for good: a late answer would carry bytes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <tavmux/morven.h>

#include "backend.h"
#include "vport_wire.h"

namespace tavmux::morven {

static_assert(kMaxToken == vport::kMaxToken);

namespace {

constexpr int kEscapeTimeoutMs = 3000;   // an escape the peer never answers fails after this
constexpr int kWriteTimeoutMs = 5000;    // a peer that stops taking bytes fails a write
constexpr int kReadTimeoutMs = 2000;     // a read unanswered this long is a port failure
constexpr int kWaitGraceMs = 2000;       // a wait's answer may come this much after its time
constexpr int kConnectTimeoutMs = 2000;  // a listener whose backlog stays full
constexpr int64_t kLongestPollMs = 60000;
constexpr size_t kReceiveChunk = 65536 + vport::kFrameHeaderSize;

// One connection to the simulator. Guarded by the caller: the front serialises the calls
// on `io`, and the waits on `waiter`.
struct Connection {
  int fd = -1;
  std::vector<uint8_t> in;      // received bytes not yet taken as frames
  uint32_t staleAnswers = 0;    // answers owed to requests that gave up waiting
  uint32_t failure = 0;         // 0 while it works; then the error for good
  bool ended = false;           // the peer closed its end (frames in `in` still count)
};

struct SimPort {
  std::string path;
  uint32_t token = 0;
  Connection io;
  Connection waiter;
  // Guards waiter.fd against interrupt, which runs in another thread.
  std::mutex waiterLock;
  bool interrupted = false;  // guarded by waiterLock
};

enum class OnTimeout { Keep, Break };  // a late answer is dropped / the connection is given up

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t ErrnoFailure(int error) {
  return (error == EPIPE || error == ECONNRESET || error == ENOTCONN) ? VCOMM_ERROR_DISCONNECTED
                                                                       : VCOMM_ERROR_IO;
}

// Takes what the socket has now, without blocking.
void ReceiveNow(Connection& c) {
  std::array<uint8_t, kReceiveChunk> chunk;
  while (!c.ended && c.failure == 0) {
    const ssize_t n = recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.in.insert(c.in.end(), chunk.data(), chunk.data() + n);
      continue;
    }
    if (n == 0) {
      c.ended = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    c.failure = ErrnoFailure(errno);
  }
}

// The next whole frame in `in`, taken off it. False when none is whole yet.
bool TakeFrame(Connection& c, uint8_t* kind, std::vector<uint8_t>* payload) {
  if (c.in.size() < static_cast<size_t>(vport::kFrameHeaderSize)) return false;
  const size_t length = static_cast<size_t>(c.in[1] << 8 | c.in[2]);
  if (c.in.size() < vport::kFrameHeaderSize + length) return false;
  *kind = c.in[0];
  payload->assign(c.in.begin() + vport::kFrameHeaderSize,
                  c.in.begin() + static_cast<long>(vport::kFrameHeaderSize + length));
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(vport::kFrameHeaderSize + length));
  return true;
}

// Drops the late answers that have come and notices kGone. Returns the connection's state:
// 0 when it can take a request, else the failure.
uint32_t SettleFrames(Connection& c, uint8_t* kind, std::vector<uint8_t>* payload, bool* answer) {
  *answer = false;
  while (c.failure == 0 && TakeFrame(c, kind, payload)) {
    if (*kind == vport::kGone) {
      c.failure = VCOMM_ERROR_BAD_HANDLE;
    } else if (c.staleAnswers > 0) {
      --c.staleAnswers;
    } else {
      *answer = true;
      return 0;
    }
  }
  if (c.failure == 0 && c.ended) c.failure = VCOMM_ERROR_DISCONNECTED;
  return c.failure;
}

// Before a request: nothing may have come unasked but late answers and kGone.
uint32_t CheckIdle(Connection& c) {
  if (c.failure != 0) return c.failure;
  ReceiveNow(c);
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
  bool answer = false;
  const uint32_t state = SettleFrames(c, &kind, &payload, &answer);
  if (state != 0) return state;
  if (answer) c.failure = VCOMM_ERROR_IO;  // the peers are out of step
  return c.failure;
}

// Sleeps until the socket has something or the deadline passes. False on time-out.
bool AwaitReadable(const Connection& c, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd waiting{c.fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(std::min(left, kLongestPollMs)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the next receive report it
  }
}

// Sends one frame. *sent counts the bytes of the frame that went out.
uint32_t SendFrame(Connection& c, uint8_t kind, const uint8_t* payload, uint32_t size, size_t* sent) {
  const std::array<uint8_t, vport::kFrameHeaderSize> head = {
      kind, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  const size_t total = head.size() + size;
  size_t& done = *sent;
  done = 0;
  const int64_t deadline = NowMs() + kWriteTimeoutMs;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < head.size()) {
      parts[count++] = {const_cast<uint8_t*>(head.data() + done), head.size() - done};
      if (size > 0) parts[count++] = {const_cast<uint8_t*>(payload), size};
    } else {
      parts[count++] = {const_cast<uint8_t*>(payload + (done - head.size())), total - done};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The peer may have said why it hung up: a closed session is no dead peer.
      const uint32_t failure = ErrnoFailure(errno);
      ReceiveNow(c);
      uint8_t k = 0;
      std::vector<uint8_t> p;
      bool answer = false;
      if (SettleFrames(c, &k, &p, &answer) == 0) c.failure = failure;
      return c.failure;
    }
    if (NowMs() >= deadline) {
      // Half a frame on the wire breaks the framing for good; nothing sent leaves it intact.
      if (done > 0) c.failure = VCOMM_ERROR_IO;
      return done > 0 ? c.failure : VCOMM_ERROR_TIMEOUT;
    }
    pollfd waiting{c.fd, POLLOUT, 0};
    poll(&waiting, 1, static_cast<int>(std::max<int64_t>(1, deadline - NowMs())));
  }
  return VCOMM_ERROR_NONE;
}

// One request and its answer, which must be of `answerKind`.
uint32_t Call(Connection& c, uint8_t kind, const uint8_t* payload, uint32_t size, uint8_t answerKind,
              std::vector<uint8_t>* answer, int64_t timeoutMs, OnTimeout onTimeout) {
  uint32_t error = CheckIdle(c);
  if (error != 0) return error;
  size_t sent = 0;
  error = SendFrame(c, kind, payload, size, &sent);
  if (error != 0) return error;
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    uint8_t got = 0;
    bool isAnswer = false;
    error = SettleFrames(c, &got, answer, &isAnswer);
    if (error != 0) return error;
    if (isAnswer) {
      if (got == answerKind) return VCOMM_ERROR_NONE;
      c.failure = VCOMM_ERROR_IO;  // an answer to a request we did not make
      return c.failure;
    }
    if (!AwaitReadable(c, deadline)) {
      if (onTimeout == OnTimeout::Break) {
        c.failure = VCOMM_ERROR_IO;
        return c.failure;
      }
      ++c.staleAnswers;
      return VCOMM_ERROR_TIMEOUT;
    }
    ReceiveNow(c);
  }
}

std::array<uint8_t, 4> Be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Connects to the simulator at `path` and checks that our own user serves it.
bool Connect(const std::string& path, int* fd, std::string* reason) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path[0] != '/') {
    *reason = "sim: the socket path must be absolute, got \"" + path + "\"";
    return false;
  }
  if (path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
    *reason = "sim: the socket path is too long for a local socket: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    *reason = std::string("sim: socket: ") + std::strerror(errno);
    return false;
  }
  const int64_t deadline = NowMs() + kConnectTimeoutMs;
  for (;;) {
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN && NowMs() < deadline) {
      usleep(5000);  // the listener's backlog is full; a local connect cannot be polled
      continue;
    }
    close(s);
    if (error == ENOENT) {
      *reason = "sim: no socket at " + path + " (is tavmux-sim running?)";
    } else if (error == ECONNREFUSED) {
      *reason = "sim: nothing is listening on " + path;
    } else {
      *reason = "sim: cannot connect to " + path + ": " + std::strerror(error);
    }
    return false;
  }
  // Talk only to a peripheral served by our own user: a socket in a shared directory could
  // belong to anyone.
  ucred peer{};
  socklen_t peerSize = sizeof(peer);
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
    *reason = "sim: cannot learn who serves " + path + ": " + std::strerror(errno);
    close(s);
    return false;
  }
  if (peer.uid != geteuid()) {
    *reason = "sim: " + path + " is served by another user (uid " + std::to_string(peer.uid) + ")";
    close(s);
    return false;
  }
  *fd = s;
  return true;
}

// Connects `c` and binds it to the session `token`.
uint32_t JoinConnection(const std::string& path, uint32_t token, Connection& c, std::string* reason) {
  if (!Connect(path, &c.fd, reason)) return VCOMM_ERROR_DISCONNECTED;
  const std::array<uint8_t, 4> bytes = Be32(token);
  std::vector<uint8_t> answer;
  const uint32_t error = Call(c, vport::kJoin, bytes.data(), bytes.size(), vport::kJoined, &answer,
                              kEscapeTimeoutMs, OnTimeout::Break);
  if (error != VCOMM_ERROR_NONE) {
    *reason = error == VCOMM_ERROR_BAD_HANDLE ? "sim: the port open is closed"
                                              : "sim: " + path + " did not take the join";
    close(c.fd);
    c = Connection{};
  }
  return error;
}

void CloseConnection(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  c = Connection{};
}

bool SimOpen(std::string_view target, uint32_t* token, void** state, std::string* reason) {
  auto* port = new SimPort;
  port->path = std::string(target);
  if (!Connect(port->path, &port->io.fd, reason)) {
    delete port;
    return false;
  }
  std::vector<uint8_t> answer;
  const uint32_t error = Call(port->io, vport::kOpen, nullptr, 0, vport::kOpened, &answer,
                              kEscapeTimeoutMs, OnTimeout::Break);
  const uint32_t value = answer.size() == 4 ? static_cast<uint32_t>(answer[0]) << 24 |
                                                  static_cast<uint32_t>(answer[1]) << 16 |
                                                  static_cast<uint32_t>(answer[2]) << 8 | answer[3]
                                            : 0;
  if (error != VCOMM_ERROR_NONE || value == 0 || value > kMaxToken) {
    *reason = "sim: " + port->path + " did not open the port";
    CloseConnection(port->io);
    delete port;
    return false;
  }
  port->token = value;
  *token = value;
  *state = port;
  return true;
}

uint32_t SimJoin(std::string_view target, uint32_t token, void** state, std::string* reason) {
  auto* port = new SimPort;
  port->path = std::string(target);
  port->token = token;
  const uint32_t error = JoinConnection(port->path, token, port->io, reason);
  if (error != VCOMM_ERROR_NONE) {
    delete port;
    return error;
  }
  *state = port;
  return VCOMM_ERROR_NONE;
}

void SimRelease(void* state) {
  auto* port = static_cast<SimPort*>(state);
  CloseConnection(port->io);
  CloseConnection(port->waiter);
  delete port;
}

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
}

bool SimStale(void* state) {
  auto* port = static_cast<SimPort*>(state);
  return CheckIdle(port->io) != VCOMM_ERROR_NONE;
}

uint32_t SimRead(void* state, uint8_t* buffer, uint32_t count, uint32_t* received) {
  auto& port = *static_cast<SimPort*>(state);
  *received = 0;
  if (count == 0) return port.io.failure;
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
    const uint32_t error = JoinConnection(port.path, port.token, made, &reason);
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

}  // namespace

const Backend kSimBackend = {
    "sim",     SimOpen,  SimJoin,    SimClose,    SimRelease, SimInterrupt, SimStale,
    SimRead,   SimWrite, SimSetMode, SimDeviceId, SimWait,
};

}  // namespace tavmux::morven
