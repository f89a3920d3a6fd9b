// The "sim:" back-end's socket connection to the server: frames in and out, descriptors
// passed with answers, one request and its answer, connecting.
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

namespace tavmux::morven::sim_port {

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

}  // namespace tavmux::morven::sim_port
