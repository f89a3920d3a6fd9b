// The virtual port: a local stream socket, its frames (vport_wire.h), and the event loop that
// serves every connection and releases held-back output when its time comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim.h"
#include "vport_wire.h"

namespace tavmux::sim {

namespace {

// Serves the simulated peripheral over a local stream socket from a single-threaded poll loop.
// Received bytes collect in a session until a frame is whole, and HandleFrames then passes it to
// the peripheral code. Packets for the host go the other way: SendPacket cuts them into timed
// chunks on the session's queue, ReleaseChunks moves the due ones to its wire buffer, and
// WriteWire sends as much as the socket takes. A failing session is only marked dead; the loop
// removes it at the end of the pass. Signals reach the loop as bytes in a pipe.
constexpr size_t kMaxPendingOutput = 16u << 20;  // a host that stops reading is hung up on
constexpr size_t kReadChunk = 65536;
constexpr int kIdlePollMs = 1000;

// Global because a signal handler gets no context argument; the read end is polled, the write end
// belongs to OnSignal.
int gSignalPipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe, and restores errno for the code it
// interrupted. The pipe does not block, so a full one just drops the byte; those already in it
// wake the loop anyway.
void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

bool InstallSignals(std::string* error) {
  // The pipe must exist before the handlers are installed, or an early signal would be written to
  // descriptor -1.
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  return true;
}

// Builds the kind byte, a big-endian 16-bit length and the payload: 300 bytes give the length
// bytes 1 and 44. The length field limits n to 65535.
std::vector<uint8_t> Frame(uint8_t kind, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> frame(vport::kFrameHeaderSize + n);
  frame[0] = kind;
  frame[1] = static_cast<uint8_t>(n >> 8);
  frame[2] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(frame.data() + vport::kFrameHeaderSize, payload, n);
  return frame;
}

// Counts unsent wire bytes and held-back chunks alike, frame headers included, so a delayed
// backlog also counts towards the limit.
size_t PendingOutput(const Session& session) {
  size_t total = session.wire.size() - session.wireStart;
  for (const OutChunk& chunk : session.queue) total += chunk.frame.size();
  return total;
}

void AppendWire(Session& session, const std::vector<uint8_t>& frame) {
  session.wire.insert(session.wire.end(), frame.begin(), frame.end());
}

// Moves every chunk whose time has come onto the wire, in order.
void ReleaseChunks(Sim& sim, Session& session, int64_t now) {
  while (!session.queue.empty() && !session.closeWhenWritten) {
    OutChunk& chunk = session.queue.front();
    // Only the front chunk is tested, so a waiting chunk holds back all those behind it and order
    // is kept. The gap runs from the actual release: with a gap of 10, a chunk released late at
    // 115 lets the next go at 125.
    if (now < chunk.notBefore || now < session.lastRelease + chunk.gapMs) break;
    AppendWire(session, chunk.frame);
    session.lastRelease = now;
    // The flags are copied out because pop_front destroys the chunk that the reference names.
    const bool closeAfter = chunk.closeAfter;
    const bool muteAfter = chunk.muteAfter;
    session.queue.pop_front();
    if (closeAfter) {
      Log(sim, "hanging up in the middle of a packet");
      // What is already in the wire buffer still goes out; WriteWire marks the session dead once
      // it is empty.
      session.closeWhenWritten = true;
      session.queue.clear();
    } else if (muteAfter) {
      Log(sim, "falling silent until the link resets");
      session.muted = true;
      session.queue.clear();
    }
  }
}

// Next moment a held-back chunk becomes due, or -1.
int64_t NextRelease(const Session& session) {
  if (session.queue.empty() || session.closeWhenWritten) return -1;
  const OutChunk& chunk = session.queue.front();
  return std::max(chunk.notBefore, session.lastRelease + chunk.gapMs);
}

void WriteWire(Sim& sim, Session& session) {
  while (session.wireStart < session.wire.size()) {
    const ssize_t n = send(session.fd, session.wire.data() + session.wireStart,
                           session.wire.size() - session.wireStart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the rest stays in the buffer, and the loop asks for POLLOUT until it is
    // gone.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      session.dead = true;
      return;
    }
    session.wireStart += static_cast<size_t>(n);
  }
  if (session.wireStart == session.wire.size()) {
    session.wire.clear();
    session.wireStart = 0;
    if (session.closeWhenWritten) session.dead = true;
  } else if (session.wireStart > (1u << 20)) {
    session.wire.erase(session.wire.begin(), session.wire.begin() + static_cast<long>(session.wireStart));
    session.wireStart = 0;
  }
  (void)sim;
}

// Takes the frames received so far; a frame the virtual port does not know ends the connection.
void HandleFrames(Sim& sim, Session& session, int64_t now) {
  size_t at = 0;
  while (!session.dead && session.in.size() - at >= static_cast<size_t>(vport::kFrameHeaderSize)) {
    const uint8_t kind = session.in[at];
    const size_t length = static_cast<size_t>(session.in[at + 1] << 8 | session.in[at + 2]);
    // The payload has not fully arrived, so the frame stays in the buffer, header included, for
    // the next read.
    if (session.in.size() - at - vport::kFrameHeaderSize < length) break;
    // Points into the input buffer, which is therefore erased only once, after the loop.
    const uint8_t* payload = session.in.data() + at + vport::kFrameHeaderSize;
    at += vport::kFrameHeaderSize + length;
    if (kind == vport::kData) {
      OnPortData(sim, session, payload, length, now);
    } else if (kind == vport::kSetMode && length == 1) {
      const uint8_t ack = OnSetMode(sim, session, payload[0], now);
      // The answer goes straight to the wire buffer, so it can overtake data chunks still held
      // back in the queue.
      AppendWire(session, Frame(vport::kModeAck, &ack, 1));
    } else if (kind == vport::kDeviceIdRequest && length == 0) {
      const std::vector<uint8_t> answer = DeviceIdAnswer(sim.options);
      Trace(sim, "host> device-id request");
      Trace(sim, "sim>  device-id answer " + std::to_string(answer.size()) + " bytes: " +
                     Hex(answer.data(), std::min<size_t>(answer.size(), 2)) + " \"" +
                     std::string(answer.begin() + std::min<long>(2, static_cast<long>(answer.size())), answer.end()) + "\"");
      AppendWire(session, Frame(vport::kDeviceIdAnswer, answer.data(), answer.size()));
    } else {
      Log(sim, "connection " + std::to_string(session.id) + ": bad frame (kind 0x" + Hex(&kind, 1) +
                   ", " + std::to_string(length) + " bytes); hanging up");
      session.dead = true;
    }
  }
  session.in.erase(session.in.begin(), session.in.begin() + static_cast<long>(at));
}

// Reads once per pass, up to 64 KiB; poll reports the socket again if more is waiting, so one busy
// connection does not starve the others. A result of 0 means the peer has closed.
void ReadSession(Sim& sim, Session& session, int64_t now) {
  uint8_t buffer[kReadChunk];
  const ssize_t n = recv(session.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    session.dead = true;
    return;
  }
  session.in.insert(session.in.end(), buffer, buffer + n);
  HandleFrames(sim, session, now);
}

// Device and inode identify the socket file that was bound, so that Unlisten can tell it from a
// later one at the same path.
struct Listener {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds the socket path: an existing socket is replaced only when it is ours and nobody
// answers on it; anything else that exists there is left alone.
bool Listen(const std::string& path, Listener* listener, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since the terminating zero needs a byte.
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket; not replacing it";
      return false;
    }
    if (st.st_uid != geteuid()) {
      *error = path + " is a socket of another user; not replacing it";
      return false;
    }
    // A trial connection tells a live server from a leftover file. Refusal means nobody listens,
    // and ENOENT that the file has just vanished; any other error leaves the path alone. errno is
    // saved first because close may change it.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 &&
                      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const int probeErrno = errno;
    if (probe >= 0) close(probe);
    if (live) {
      *error = path + " is being served already";
      return false;
    }
    if (probeErrno != ECONNREFUSED && probeErrno != ENOENT) {
      *error = path + ": " + std::strerror(probeErrno);
      return false;
    }
    unlink(path.c_str());
  } else if (errno != ENOENT) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The mask makes the socket file private from the moment bind creates it, not just after chmod.
  // It applies to the whole process, so it is restored at once.
  const mode_t saved = umask(077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindErrno = errno;
  umask(saved);
  if (bound != 0) {
    close(fd);
    *error = "bind " + path + ": " + std::strerror(bindErrno);
    return false;
  }
  // The second lstat records the identity of the new file; if any of the three steps fails, the
  // file is removed again.
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listener->fd = fd;
  listener->device = st.st_dev;
  listener->inode = st.st_ino;
  return true;
}

// Removes the path only if it still names the socket bound here, so another server's replacement
// survives.
void Unlisten(const std::string& path, const Listener& listener) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == listener.device && st.st_ino == listener.inode) {
    unlink(path.c_str());
  }
  if (listener.fd >= 0) close(listener.fd);
}

}  // namespace

// Monotonic, so changes to the system clock do not shift delays or time-outs.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void QueueChunk(Session& session, OutChunk chunk) { session.queue.push_back(std::move(chunk)); }

void SendPacket(Sim& sim, Session& session, const std::vector<uint8_t>& packet, int64_t now, int delayMs) {
  // A muted session's packets are traced but dropped, not kept for later.
  if (session.muted) {
    Trace(sim, "sim>  (silent) " + DescribePacket(packet.data(), packet.size()));
    return;
  }
  Trace(sim, "sim>  " + DescribePacket(packet.data(), packet.size()));
  // With pieces set to 4, a 10-byte packet becomes frames of 4, 4 and 2 bytes. All share the same
  // earliest time, and those after the first also wait the piece delay after their predecessor.
  const size_t piece = sim.options.pieces > 0 ? static_cast<size_t>(sim.options.pieces) : packet.size();
  for (size_t at = 0; at < packet.size(); at += piece) {
    OutChunk chunk;
    const size_t size = std::min(piece, packet.size() - at);
    chunk.frame = Frame(vport::kData, packet.data() + at, size);
    chunk.notBefore = now + delayMs;
    chunk.gapMs = at == 0 ? 0 : sim.options.pieceDelayMs;
    QueueChunk(session, std::move(chunk));
  }
}

int Serve(Sim& sim) {
  std::string error;
  if (!InstallSignals(&error)) {
    Log(sim, error);
    return 1;
  }
  Listener listener;
  if (!Listen(sim.options.socketPath, &listener, &error)) {
    Log(sim, error);
    return 1;
  }
  std::printf("listening %s\n", sim.options.socketPath.c_str());
  // Flushed at once, since a program reading this line through a pipe would otherwise wait for the
  // buffer to fill.
  std::fflush(stdout);

  std::vector<std::unique_ptr<Session>> sessions;
  bool stop = false;
  bool served = false;
  while (!stop) {
    int64_t now = NowMs();
    int timeout = kIdlePollMs;
    for (const auto& session : sessions) {
      const int64_t release = NextRelease(*session);
      // Each deadline can only shorten the wait, and an overdue one gives 0. With a release 30 ms
      // away and a packet time-out 12 ms away, poll waits at most 12 ms.
      if (release >= 0) timeout = static_cast<int>(std::clamp<int64_t>(release - now, 0, timeout));
      if (session->partialSince >= 0) {
        const int64_t due = session->partialSince + sim.options.packetTimeoutMs + 1;
        timeout = static_cast<int>(std::clamp<int64_t>(due - now, 0, timeout));
      }
    }
    // Entry 0 is the signal pipe, entry 1 the listener, and entry i + 2 belongs to session i.
    std::vector<pollfd> fds;
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    fds.push_back({listener.fd, POLLIN, 0});
    for (const auto& session : sessions) {
      // A closing session takes no more input, though poll still reports hang-ups and errors.
      // POLLOUT is requested only with bytes to send, because a writable socket would otherwise
      // end every wait at once.
      short events = session->closeWhenWritten ? 0 : POLLIN;
      if (session->wireStart < session->wire.size()) events |= POLLOUT;
      fds.push_back({session->fd, events, 0});
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      Log(sim, std::string("poll: ") + std::strerror(errno));
      break;
    }
    // The time is read again because poll may have slept.
    now = NowMs();
    if (fds[0].revents & POLLIN) {
      Log(sim, "stopping on a signal");
      stop = true;
    }
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto session = std::make_unique<Session>();
        session->fd = fd;
        session->id = sim.nextSessionId++;
        OnConnect(sim, *session);
        sessions.push_back(std::move(session));
      }
    }
    // A session accepted in this pass has no poll entry yet, so the second bound skips it.
    // Sessions are added at the end and removed only below, which keeps the indexes matched.
    for (size_t i = 0; i < sessions.size() && i + 2 < fds.size(); ++i) {
      Session& session = *sessions[i];
      const short revents = fds[i + 2].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadSession(sim, session, now);
    }
    for (auto& session : sessions) {
      if (session->dead) continue;
      // Tick, release, then write: output that becomes due in this pass is also sent in it. The
      // backlog is checked before writing, so a session over the limit is dropped without another
      // send.
      OnTick(sim, *session, now);
      ReleaseChunks(sim, *session, now);
      if (PendingOutput(*session) > kMaxPendingOutput) {
        Log(sim, "connection " + std::to_string(session->id) + " does not read its bytes; hanging up");
        session->dead = true;
        continue;
      }
      WriteWire(sim, *session);
    }
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (!(*it)->dead) {
        ++it;
        continue;
      }
      // The peripheral code hears of the end while the session and its descriptor still exist.
      OnDisconnect(sim, **it);
      close((*it)->fd);
      it = sessions.erase(it);
      served = true;
    }
    // The first connection to end stops a run limited to one, even if others are still open.
    if (sim.options.once && served) stop = true;
  }
  // Sessions still open are ended here without another write, so their unsent output is dropped.
  for (auto& session : sessions) {
    OnDisconnect(sim, *session);
    close(session->fd);
  }
  Unlisten(sim.options.socketPath, listener);
  return 0;
}

}  // namespace tavmux::sim
