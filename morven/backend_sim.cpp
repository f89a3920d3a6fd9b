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
constexpr int kLivenessSliceMs = 50;     // a sleeping wait or write looks at the server this often
constexpr int kRingLockTimeoutMs = 1000; // a ring lock held this long has a stopped holder
constexpr int64_t kLookMs = 10;          // reads and writes look at the server's socket this often
constexpr uint32_t kWatchAskMs = 60000;  // how long a watch's kWait lasts before it is asked again
constexpr int kMostPassed = 3;           // descriptors an answer carries at most

// The descriptors of a hold in the front's epoll set, by the number in the event's tag.
constexpr uint32_t kWatchWake = 0;    // the host's own eventfd (rings), or the watch connection
constexpr uint32_t kWatchHangUp = 1;  // the io connection: readable only when the server hangs up

// One connection to the simulator. Guarded by the caller: the front serialises the calls
// on `io`, and the waits on `waiter`.
struct Connection {
  int fd = -1;
  std::vector<uint8_t> in;      // received bytes not yet taken as frames
  uint32_t staleAnswers = 0;    // answers owed to requests that gave up waiting
  uint32_t failure = 0;         // 0 while it works; then the error for good
  bool ended = false;           // the peer closed its end (frames in `in` still count)
  std::vector<int> passed;      // descriptors that came with the answers, not yet taken
  std::string refusal;          // why the server refused us (kRefused), fit to show
};

struct SimPort {
  std::string path;
  uint32_t token = 0;
  Connection io;
  Connection waiter;
  // The rings of the session, when the server gave them; then `waiter` is never used.
  vport::RingHeader* ring = nullptr;
  int wakeFd = -1;  // the server's eventfd
  int hostWakeFd = -1;   // this connection's own eventfd, written when bytes come while armed
  uint64_t hostBit = 0;  // our bit of the ring's hostArmed
  // A host asleep in poll (backend.h: arm). Guarded by armLock.
  std::mutex armLock;
  int watchEpoll = -1;      // the epoll set our descriptors are in, -1 when none
  Connection watch;         // without rings: answers its kWait as soon as bytes wait
  bool watchAsked = false;  // a kWait is out on `watch`
  // The failure for good once any thread of this process saw the session end or the server
  // go (a wait runs beside the other calls, so it cannot use io.failure).
  std::atomic<uint32_t> dead{0};
  int64_t lastLookMs = 0;  // when a read or write last looked at the server's socket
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

// The same clock to a few ms, for what only needs to happen every so often: cheaper to read.
int64_t CoarseNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t ErrnoFailure(int error) {
  return (error == EPIPE || error == ECONNRESET || error == ENOTCONN) ? VCOMM_ERROR_DISCONNECTED
                                                                       : VCOMM_ERROR_IO;
}

// Keeps the descriptors that came with a message (at most two are ever expected).
void TakeDescriptors(Connection& c, msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (c.passed.size() < static_cast<size_t>(kMostPassed)) {
        c.passed.push_back(fd);
      } else {
        close(fd);
      }
    }
  }
}

void ClosePassed(Connection& c) {
  for (int fd : c.passed) close(fd);
  c.passed.clear();
}

// Takes what the socket has now, without blocking, up to more than a peer keeping to one
// request at a time ever sends (vport::kMaxBacklog): a server that floods the socket costs
// a bounded buffer, and the frames nobody asked for in it end the port (SettleFrames).
void ReceiveNow(Connection& c) {
  std::array<uint8_t, kReceiveChunk> chunk;
  while (!c.ended && c.failure == 0 && c.in.size() <= vport::kMaxBacklog) {
    iovec part{chunk.data(), chunk.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(kMostPassed * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(c.fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0 && message.msg_controllen > 0) TakeDescriptors(c, message);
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

// What a server says when it refuses us, fit for a person's terminal: printable ASCII only,
// and short.
std::string RefusalText(const std::vector<uint8_t>& payload) {
  std::string text;
  for (const uint8_t byte : payload) {
    if (text.size() == 160) break;
    text += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?';
  }
  return text.empty() ? "no reason given" : text;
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
    } else if (*kind == vport::kRefused) {
      // Past the server's limits, asked or not: it says why and hangs up.
      c.failure = VCOMM_ERROR_IO;
      c.refusal = RefusalText(*payload);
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

void CloseConnection(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  ClosePassed(c);
  c = Connection{};
}

// The server's wake-up must be an eventfd: a write to one never blocks (it is non-blocking,
// and we make sure), where a pipe that the server never reads would hang every write.
bool IsEventFd(int fd) {
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
  if (n <= 0 || std::string_view(link, static_cast<size_t>(n)) != "anon_inode:[eventfd]") return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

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

// ---- The ring data path ----------------------------------------------------------------

// What the server said by the ring alone: VCOMM_ERROR_NONE while the session is on.
uint32_t RingEnded(const vport::RingHeader& ring) {
  switch (ring.ended.load(std::memory_order_acquire)) {
    case vport::kRingOpen: return VCOMM_ERROR_NONE;
    case vport::kRingClosed: return VCOMM_ERROR_BAD_HANDLE;
    default: return VCOMM_ERROR_DISCONNECTED;
  }
}

// Is the session still served? The ring's word first, then the socket (without blocking):
// its hang-up is how a server that died is noticed. Only the thread that owns `io` calls it.
uint32_t RingLiveness(SimPort& port) {
  uint32_t failure = port.dead.load(std::memory_order_acquire);
  if (failure == 0) failure = RingEnded(*port.ring);
  if (failure != 0 && port.io.failure == 0) port.io.failure = failure;
  failure = CheckIdle(port.io);
  if (failure != 0) port.dead.store(failure, std::memory_order_release);
  return failure;
}

// The same from a thread that must not touch `io` (a wait, an arm): a look at the socket's
// state.
uint32_t LivenessFromAside(SimPort& port) {
  auto ended = [&port] { return port.ring != nullptr ? RingEnded(*port.ring) : VCOMM_ERROR_NONE; };
  uint32_t failure = port.dead.load(std::memory_order_acquire);
  if (failure == 0) failure = ended();
  if (failure == 0) {
    pollfd look{port.io.fd, POLLRDHUP, 0};
    if (poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      failure = ended() != VCOMM_ERROR_NONE ? ended() : VCOMM_ERROR_DISCONNECTED;
    }
  }
  if (failure != 0) {
    uint32_t none = 0;
    port.dead.compare_exchange_strong(none, failure, std::memory_order_acq_rel);
  }
  return failure;
}

// Never blocks: the descriptor is a non-blocking eventfd (TakeRings made sure), and one
// whose count is full has a wake-up pending anyway.
void WakeServer(const SimPort& port) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(port.wakeFd, &one, sizeof(one));
}

// Before a read or write: what the ring and the other threads say costs nothing; the
// socket is looked at once every kLookMs at most, so that a server that went away fails the
// calls within that time without a system call in every one of them.
uint32_t RingCheck(SimPort& port) {
  if (port.io.failure != 0) return port.io.failure;
  if (port.dead.load(std::memory_order_acquire) != 0 || RingEnded(*port.ring) != VCOMM_ERROR_NONE) {
    return RingLiveness(port);
  }
  const int64_t now = CoarseNowMs();
  if (now - port.lastLookMs < kLookMs) return VCOMM_ERROR_NONE;
  port.lastLookMs = now;
  return RingLiveness(port);
}

uint32_t RingRead(SimPort& port, uint8_t* buffer, uint32_t count, uint32_t* received) {
  vport::RingHeader& ring = *port.ring;
  // A peripheral that hung up (the server said so in the ring) had its last bytes delivered
  // into the ring before it went: they are read first, as a real port's buffer would be. A
  // server that died said nothing, and fails the calls at once.
  const bool drainOnly = RingEnded(ring) == VCOMM_ERROR_DISCONNECTED;
  if (!drainOnly) {
    if (const uint32_t error = RingCheck(port); error != VCOMM_ERROR_NONE) return error;
  }
  if (!vport::LockRing(&ring.consumerLock, kRingLockTimeoutMs)) return VCOMM_ERROR_IO;
  const uint64_t tail = ring.toHostTail.value.load(std::memory_order_relaxed);
  const uint64_t head = ring.toHostHead.value.load(std::memory_order_acquire);
  if (head - tail > vport::kRingCapacity) {
    pthread_mutex_unlock(&ring.consumerLock);
    port.io.failure = VCOMM_ERROR_IO;
    return port.io.failure;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(head - tail, count));
  if (n > 0) {
    vport::RingGet(vport::ToHostData(&ring), tail, buffer, n);
    ring.toHostTail.value.store(tail + n, std::memory_order_seq_cst);
  }
  pthread_mutex_unlock(&ring.consumerLock);
  *received = static_cast<uint32_t>(n);
  // As for writes: the first reader to make room for a server that waits for it wakes it.
  if (n > 0 && ring.serverWantsRoom.load(std::memory_order_seq_cst) != 0 &&
      ring.serverWantsRoom.exchange(0, std::memory_order_seq_cst) != 0) {
    WakeServer(port);
  }
  if (n == 0 && drainOnly) return RingLiveness(port);
  return VCOMM_ERROR_NONE;
}

uint32_t RingWrite(SimPort& port, const uint8_t* buffer, uint32_t count, uint32_t* written) {
  vport::RingHeader& ring = *port.ring;
  uint32_t error = RingCheck(port);
  if (error != VCOMM_ERROR_NONE) return error;
  if (!vport::LockRing(&ring.producerLock, kWriteTimeoutMs + kRingLockTimeoutMs)) return VCOMM_ERROR_IO;
  int64_t deadline = -1;  // set when the ring is first found full
  uint64_t head = ring.toPeripheralHead.value.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t tail = ring.toPeripheralTail.value.load(std::memory_order_acquire);
    if (head - tail > vport::kRingCapacity) {
      error = port.io.failure = VCOMM_ERROR_IO;
      break;
    }
    if (vport::kRingCapacity - (head - tail) >= count) break;
    // Full: sleep until the server takes bytes, looking at it now and then.
    if (deadline < 0) deadline = NowMs() + kWriteTimeoutMs;
    const uint32_t sequence = ring.roomSequence.load(std::memory_order_seq_cst);
    ring.roomWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool stillFull = vport::kRingCapacity - (head - ring.toPeripheralTail.value.load(std::memory_order_seq_cst)) < count;
    const int64_t left = deadline - NowMs();
    if (stillFull && left > 0) {
      vport::FutexWait(&ring.roomSequence, sequence, static_cast<int>(std::min<int64_t>(left, kLivenessSliceMs)));
    }
    ring.roomWaiters.fetch_sub(1, std::memory_order_seq_cst);
    error = RingCheck(port);
    if (error != VCOMM_ERROR_NONE) break;
    if (stillFull && left <= 0) {
      error = VCOMM_ERROR_TIMEOUT;
      break;
    }
  }
  if (error == VCOMM_ERROR_NONE) {
    vport::RingPut(vport::ToPeripheralData(&ring), head, buffer, count);
    ring.toPeripheralHead.value.store(head + count, std::memory_order_seq_cst);
  }
  pthread_mutex_unlock(&ring.producerLock);
  if (error != VCOMM_ERROR_NONE) return error;
  // The first writer to see the server asleep wakes it; the ones after it find the flag
  // cleared and leave the bytes for the same wake-up.
  if (ring.serverSleeping.load(std::memory_order_seq_cst) != 0 &&
      ring.serverSleeping.exchange(0, std::memory_order_seq_cst) != 0) {
    WakeServer(port);
  }
  *written = count;
  return VCOMM_ERROR_NONE;
}

uint32_t RingWait(SimPort& port, uint32_t timeoutMs, bool* ready) {
  vport::RingHeader& ring = *port.ring;
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(port.waiterLock);
      if (port.interrupted) return VCOMM_ERROR_DISCONNECTED;
    }
    const uint32_t sequence = ring.toHostSequence.load(std::memory_order_seq_cst);
    ring.toHostWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool waiting = ring.toHostHead.value.load(std::memory_order_seq_cst) !=
                         ring.toHostTail.value.load(std::memory_order_seq_cst);
    // What a peripheral that hung up left in the ring is still read (see RingRead); after
    // any other failure the wait fails at once.
    const bool drainOnly = waiting && RingEnded(ring) == VCOMM_ERROR_DISCONNECTED;
    const uint32_t failure = drainOnly ? 0 : port.dead.load(std::memory_order_acquire);
    if (failure != 0) {
      ring.toHostWaiters.fetch_sub(1, std::memory_order_seq_cst);
      return failure;
    }
    const int64_t left = deadline - NowMs();
    if (!waiting && left > 0) {
      vport::FutexWait(&ring.toHostSequence, sequence, static_cast<int>(std::min<int64_t>(left, kLivenessSliceMs)));
    }
    ring.toHostWaiters.fetch_sub(1, std::memory_order_seq_cst);
    if (waiting || ring.toHostHead.value.load(std::memory_order_seq_cst) !=
                       ring.toHostTail.value.load(std::memory_order_seq_cst)) {
      *ready = true;
      return VCOMM_ERROR_NONE;
    }
    const uint32_t error = LivenessFromAside(port);
    if (error != VCOMM_ERROR_NONE) return error;
    if (left <= 0) return VCOMM_ERROR_NONE;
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

}  // namespace

const Backend kSimBackend = {
    "sim",     SimOpen,  SimJoin,    SimClose,    SimRelease, SimInterrupt, SimStale,
    SimRead,   SimWrite, SimSetMode, SimDeviceId, SimWait,    SimArm,       SimUnwatch,
};

}  // namespace tavmux::morven
