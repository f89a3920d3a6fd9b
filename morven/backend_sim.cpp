// The "sim:" back-end: a client of the virtual port that tavmux-sim serves on a local
// stream socket (framing in vport_wire.h).
//
// Incoming frames are taken off the socket only when a caller needs them (a read that wants
// more bytes, an escape waiting for its answer, a readiness check), so a peer that sends a
// lot fills the kernel's socket buffer, not ours. Data payloads go straight into the
// receive buffer; mode acks and device-ID answers are matched to the escape that waits for
// them. An answer owed to an escape that gave up waiting is dropped when it comes, so a
// late answer never satisfies the next escape.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <tavmux/morven.h>

#include "backend.h"
#include "vport_wire.h"

namespace tavmux::morven {

namespace {

constexpr int kEscapeTimeoutMs = 3000;   // an escape the peer never answers fails after this
constexpr int kWriteTimeoutMs = 5000;    // a peer that stops taking bytes fails a write
constexpr int kConnectTimeoutMs = 2000;  // a listener whose backlog stays full
constexpr size_t kReceiveChunk = 16384;

struct SimPort {
  int fd = -1;
  // Data bytes received and not yet delivered: receive[receiveStart..].
  std::vector<uint8_t> receive;
  size_t receiveStart = 0;
  // The frame being taken off the socket.
  std::array<uint8_t, vport::kFrameHeaderSize> header{};
  int headerHave = 0;
  uint32_t payloadLeft = 0;        // payload bytes of the current frame still to come
  std::vector<uint8_t> control;    // payload of a non-data frame, gathered whole
  // Escapes in flight.
  bool modeAckWanted = false;
  bool modeAckArrived = false;
  uint8_t modeAckValue = 0;
  bool answerWanted = false;
  bool answerArrived = false;
  std::vector<uint8_t> answer;
  uint32_t staleModeAcks = 0;      // acks owed to escapes that timed out
  uint32_t staleAnswers = 0;
  // 0 while the port works; then VCOMM_ERROR_DISCONNECTED or VCOMM_ERROR_IO for good.
  uint32_t failure = 0;
};

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

size_t Buffered(const SimPort& port) { return port.receive.size() - port.receiveStart; }

void FinishFrame(SimPort& port) {
  const uint8_t kind = port.header[0];
  if (kind == vport::kData) return;
  if (kind == vport::kModeAck) {
    if (port.control.size() != 1) {
      port.failure = VCOMM_ERROR_IO;
    } else if (port.staleModeAcks > 0) {
      --port.staleModeAcks;
    } else if (port.modeAckWanted && !port.modeAckArrived) {
      port.modeAckArrived = true;
      port.modeAckValue = port.control[0];
    } else {
      port.failure = VCOMM_ERROR_IO;  // an ack nobody asked for: the peers disagree
    }
  } else if (kind == vport::kDeviceIdAnswer) {
    if (port.staleAnswers > 0) {
      --port.staleAnswers;
    } else if (port.answerWanted && !port.answerArrived) {
      port.answerArrived = true;
      port.answer = port.control;
    } else {
      port.failure = VCOMM_ERROR_IO;
    }
  } else {
    port.failure = VCOMM_ERROR_IO;  // a frame kind the peripheral side never sends
  }
}

void Consume(SimPort& port, const uint8_t* bytes, size_t n) {
  while (n > 0 && port.failure == 0) {
    if (port.headerHave < vport::kFrameHeaderSize) {
      port.header[port.headerHave++] = *bytes++;
      --n;
      if (port.headerHave == vport::kFrameHeaderSize) {
        port.payloadLeft = static_cast<uint32_t>(port.header[1]) << 8 | port.header[2];
        port.control.clear();
        if (port.payloadLeft == 0) {
          FinishFrame(port);
          port.headerHave = 0;
        }
      }
      continue;
    }
    const size_t take = std::min<size_t>(n, port.payloadLeft);
    if (port.header[0] == vport::kData) {
      port.receive.insert(port.receive.end(), bytes, bytes + take);
    } else {
      port.control.insert(port.control.end(), bytes, bytes + take);
    }
    bytes += take;
    n -= take;
    port.payloadLeft -= static_cast<uint32_t>(take);
    if (port.payloadLeft == 0) {
      FinishFrame(port);
      port.headerHave = 0;
    }
  }
}

// One non-blocking receive. >0: bytes taken; 0: nothing waiting; -1: the port failed.
int ReceiveOnce(SimPort& port) {
  if (port.failure != 0) return -1;
  if (port.receiveStart > 0 && port.receiveStart == port.receive.size()) {
    port.receive.clear();
    port.receiveStart = 0;
  }
  std::array<uint8_t, kReceiveChunk> chunk;
  for (;;) {
    const ssize_t n = recv(port.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      Consume(port, chunk.data(), static_cast<size_t>(n));
      return port.failure != 0 ? -1 : 1;
    }
    if (n == 0) {
      port.failure = VCOMM_ERROR_DISCONNECTED;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    port.failure = (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)
                       ? VCOMM_ERROR_DISCONNECTED
                       : VCOMM_ERROR_IO;
    return -1;
  }
}

// Sleeps until the socket has something for us or the deadline passes. False on time-out.
bool AwaitReadable(const SimPort& port, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd waiting{port.fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the next receive report it
  }
}

bool SendAll(SimPort& port, const uint8_t* head, size_t headSize, const uint8_t* body,
             size_t bodySize, size_t* bodySent) {
  *bodySent = 0;
  size_t done = 0;
  const size_t total = headSize + bodySize;
  const int64_t deadline = NowMs() + kWriteTimeoutMs;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < headSize) {
      parts[count++] = {const_cast<uint8_t*>(head + done), headSize - done};
      if (bodySize > 0) parts[count++] = {const_cast<uint8_t*>(body), bodySize};
    } else {
      parts[count++] = {const_cast<uint8_t*>(body + (done - headSize)), total - done};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(port.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      *bodySent = done > headSize ? done - headSize : 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      port.failure = (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                         ? VCOMM_ERROR_DISCONNECTED
                         : VCOMM_ERROR_IO;
      return false;
    }
    // The peer is not taking bytes. It may itself be stuck sending to us, so keep taking
    // what it sends while we wait for room.
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      // Half a frame on the wire breaks the framing for good; nothing sent leaves it intact.
      if (done > 0) port.failure = VCOMM_ERROR_IO;
      return false;
    }
    pollfd waiting{port.fd, POLLOUT | POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left)) > 0 && (waiting.revents & POLLIN) != 0) {
      if (ReceiveOnce(port) < 0) return false;
    }
  }
  return true;
}

bool SendFrame(SimPort& port, uint8_t kind, const uint8_t* payload, uint32_t size,
               size_t* payloadSent) {
  const std::array<uint8_t, vport::kFrameHeaderSize> head = {
      kind, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  return SendAll(port, head.data(), head.size(), payload, size, payloadSent);
}

uint32_t EscapeFailure(const SimPort& port) {
  return port.failure != 0 ? port.failure : VCOMM_ERROR_TIMEOUT;
}

// Waits for the answer `arrived` points at, taking data frames into the buffer meanwhile.
bool AwaitAnswer(SimPort& port, const bool* arrived) {
  const int64_t deadline = NowMs() + kEscapeTimeoutMs;
  while (!*arrived) {
    const int got = ReceiveOnce(port);
    if (got < 0) return false;
    if (*arrived) break;
    if (got == 0 ? !AwaitReadable(port, deadline) : NowMs() >= deadline) return false;
  }
  return true;
}

bool SimOpen(std::string_view target, void** state, std::string* reason) {
  const std::string path(target);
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

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *reason = std::string("sim: socket: ") + std::strerror(errno);
    return false;
  }
  const int64_t deadline = NowMs() + kConnectTimeoutMs;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN && NowMs() < deadline) {
      usleep(5000);  // the listener's backlog is full; a local connect cannot be polled
      continue;
    }
    close(fd);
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
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
    *reason = "sim: cannot learn who serves " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  if (peer.uid != geteuid()) {
    *reason = "sim: " + path + " is served by another user (uid " + std::to_string(peer.uid) + ")";
    close(fd);
    return false;
  }
  auto* port = new SimPort;
  port->fd = fd;
  *state = port;
  return true;
}

void SimClose(void* state) {
  auto* port = static_cast<SimPort*>(state);
  close(port->fd);
  delete port;
}

void SimInterrupt(void* state) { shutdown(static_cast<SimPort*>(state)->fd, SHUT_RDWR); }

uint32_t SimRead(void* state, uint8_t* buffer, uint32_t count, uint32_t* received) {
  auto& port = *static_cast<SimPort*>(state);
  while (Buffered(port) < count && ReceiveOnce(port) > 0) {
  }
  const size_t take = std::min<size_t>(count, Buffered(port));
  if (take > 0) std::memcpy(buffer, port.receive.data() + port.receiveStart, take);
  port.receiveStart += take;
  *received = static_cast<uint32_t>(take);
  if (take == 0 && count > 0 && port.failure != 0) return port.failure;
  return VCOMM_ERROR_NONE;
}

uint32_t SimWrite(void* state, const uint8_t* buffer, uint32_t count, uint32_t* written) {
  auto& port = *static_cast<SimPort*>(state);
  *written = 0;
  if (port.failure != 0) return port.failure;
  size_t sent = 0;
  const bool ok = SendFrame(port, vport::kData, buffer, count, &sent);
  *written = static_cast<uint32_t>(sent);
  if (ok) return VCOMM_ERROR_NONE;
  return port.failure != 0 ? port.failure : VCOMM_ERROR_TIMEOUT;
}

uint32_t SimSetMode(void* state, uint8_t mode) {
  auto& port = *static_cast<SimPort*>(state);
  if (port.failure != 0) return port.failure;
  size_t sent = 0;
  if (!SendFrame(port, vport::kSetMode, &mode, 1, &sent)) return EscapeFailure(port);
  port.modeAckWanted = true;
  port.modeAckArrived = false;
  const bool answered = AwaitAnswer(port, &port.modeAckArrived);
  port.modeAckWanted = false;
  if (!answered) {
    if (port.failure == 0) ++port.staleModeAcks;
    return EscapeFailure(port);
  }
  return port.modeAckValue == 0 ? VCOMM_ERROR_NONE : VCOMM_ERROR_REFUSED;
}

uint32_t SimDeviceId(void* state, std::span<uint8_t> answer, uint32_t* delivered) {
  auto& port = *static_cast<SimPort*>(state);
  *delivered = 0;
  if (port.failure != 0) return port.failure;
  size_t sent = 0;
  if (!SendFrame(port, vport::kDeviceIdRequest, nullptr, 0, &sent)) return EscapeFailure(port);
  port.answerWanted = true;
  port.answerArrived = false;
  const bool answered = AwaitAnswer(port, &port.answerArrived);
  port.answerWanted = false;
  if (!answered) {
    if (port.failure == 0) ++port.staleAnswers;
    return EscapeFailure(port);
  }
  const size_t take = std::min(answer.size(), port.answer.size());
  std::copy_n(port.answer.begin(), take, answer.begin());
  *delivered = static_cast<uint32_t>(take);
  port.answer.clear();
  return VCOMM_ERROR_NONE;
}

int SimInputState(void* state) {
  auto& port = *static_cast<SimPort*>(state);
  while (Buffered(port) == 0 && ReceiveOnce(port) > 0) {
  }
  if (Buffered(port) > 0) return 1;
  return port.failure != 0 ? -1 : 0;
}

int SimWaitDescriptor(void* state) { return static_cast<SimPort*>(state)->fd; }

}  // namespace

const Backend kSimBackend = {
    "sim",      SimOpen,     SimClose,       SimInterrupt,     SimRead,
    SimWrite,   SimSetMode,  SimDeviceId,    SimInputState,    SimWaitDescriptor,
};

}  // namespace tavmux::morven
