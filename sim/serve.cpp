// The virtual port: a local stream socket, its frames (vport_wire.h), and the event loop that
// serves every connection, binds connections to port sessions, answers their requests and
// releases held-back output when its time comes.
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

constexpr size_t kMaxPendingOutput = 16u << 20;  // a host that stops reading is hung up on
constexpr size_t kReadChunk = 65536;
constexpr int kIdlePollMs = 1000;

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

bool InstallSignals(std::string* error) {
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

std::vector<uint8_t> Frame(uint8_t kind, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> frame(vport::kFrameHeaderSize + n);
  frame[0] = kind;
  frame[1] = static_cast<uint8_t>(n >> 8);
  frame[2] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(frame.data() + vport::kFrameHeaderSize, payload, n);
  return frame;
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Answer(Connection& connection, uint8_t kind, const uint8_t* payload = nullptr, size_t n = 0) {
  const std::vector<uint8_t> frame = Frame(kind, payload, n);
  connection.wire.insert(connection.wire.end(), frame.begin(), frame.end());
}

void WriteWire(Connection& connection) {
  while (connection.wireStart < connection.wire.size()) {
    const ssize_t n = send(connection.fd, connection.wire.data() + connection.wireStart,
                           connection.wire.size() - connection.wireStart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      connection.dead = true;
      return;
    }
    connection.wireStart += static_cast<size_t>(n);
  }
  if (connection.wireStart == connection.wire.size()) {
    connection.wire.clear();
    connection.wireStart = 0;
    if (connection.closeWhenWritten) connection.dead = true;
  }
}

struct Sessions {
  std::vector<std::unique_ptr<Session>> list;
  std::vector<std::unique_ptr<Connection>> connections;
};

Session* FindSession(Sessions& all, uint32_t token) {
  for (const auto& session : all.list) {
    if (session->token == token && !session->ended) return session.get();
  }
  return nullptr;
}

// Tokens count up from a random start, skipping 0 and any still in use, so a handle that
// outlived its session does not name the next one.
uint32_t NewToken(Sim& sim, Sessions& all) {
  for (;;) {
    const uint32_t token = sim.nextToken;
    sim.nextToken = sim.nextToken >= vport::kMaxToken ? 1 : sim.nextToken + 1;
    if (FindSession(all, token) == nullptr) return token;
  }
}

// Ends a session: its state goes, and every connection bound to it except `closer` is told
// once and hung up.
void EndSession(Sim& sim, Sessions& all, Session& session, Connection* closer, const char* why) {
  if (session.ended) return;
  session.ended = true;
  OnSessionEnd(sim, session, why);
  for (auto& connection : all.connections) {
    if (connection->session != &session) continue;
    connection->session = nullptr;
    connection->orphaned = true;
    if (connection.get() == closer) continue;
    connection->waitDeadline = -1;
    Answer(*connection, vport::kGone);
    connection->closeWhenWritten = true;
  }
}

// A session that hangs up (a drop fault, a host that never reads) takes every connection
// bound to it down with it, without a word: to the host the peripheral went away.
void HangUpSession(Sim& sim, Sessions& all, Session& session, const char* why) {
  if (session.ended) return;
  session.ended = true;
  OnSessionEnd(sim, session, why);
  for (auto& connection : all.connections) {
    if (connection->session != &session) continue;
    connection->session = nullptr;
    connection->waitDeadline = -1;
    connection->closeWhenWritten = true;  // after the answers already made
  }
}

bool IsRequest(uint8_t kind) {
  return kind == vport::kOpen || kind == vport::kJoin || kind == vport::kData || kind == vport::kRead ||
         kind == vport::kWait || kind == vport::kSetMode || kind == vport::kDeviceIdRequest ||
         kind == vport::kClose;
}

void AnswerWait(Connection& connection, uint8_t ready) {
  connection.waitDeadline = -1;
  Answer(connection, vport::kWaitDone, &ready, 1);
}

// Takes the requests received so far, one at a time: a pending kWait holds the ones behind
// it. A frame the virtual port does not know ends the connection.
void HandleFrames(Sim& sim, Sessions& all, Connection& connection, int64_t now) {
  size_t at = 0;
  while (!connection.dead && !connection.closeWhenWritten && connection.waitDeadline < 0 &&
         connection.in.size() - at >= static_cast<size_t>(vport::kFrameHeaderSize)) {
    const uint8_t kind = connection.in[at];
    const size_t length = static_cast<size_t>(connection.in[at + 1] << 8 | connection.in[at + 2]);
    if (connection.in.size() - at - vport::kFrameHeaderSize < length) break;
    const uint8_t* payload = connection.in.data() + at + vport::kFrameHeaderSize;
    at += vport::kFrameHeaderSize + length;
    Session* session = connection.session;
    const bool bound = session != nullptr;
    if (kind == vport::kOpen && length == 0 && !bound && !connection.orphaned) {
      auto made = std::make_unique<Session>();
      made->id = sim.nextSessionId++;
      made->token = NewToken(sim, all);
      made->connections = 1;
      OnSessionOpen(sim, *made);
      connection.session = made.get();
      const uint32_t token = made->token;
      const uint8_t bytes[4] = {static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16),
                                static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
      all.list.push_back(std::move(made));
      Answer(connection, vport::kOpened, bytes, sizeof(bytes));
    } else if (kind == vport::kJoin && length == 4 && !bound && !connection.orphaned) {
      Session* joined = FindSession(all, Be32(payload));
      if (joined == nullptr) {
        connection.orphaned = true;
        Answer(connection, vport::kGone);
      } else {
        connection.session = joined;
        joined->connections += 1;
        Trace(sim, "connection " + std::to_string(connection.id) + " joined session " +
                       std::to_string(joined->id));
        Answer(connection, vport::kJoined);
      }
    } else if (!bound && IsRequest(kind)) {
      Answer(connection, vport::kGone);  // its session ended, or it never had one
    } else if (bound && kind == vport::kData && length > 0) {
      OnPortData(sim, *session, payload, length, now);
      Answer(connection, vport::kWritten);
    } else if (bound && kind == vport::kRead && length == 2) {
      ReleaseChunks(sim, *session, now);
      const std::vector<uint8_t> bytes = TakeReady(*session, static_cast<size_t>(payload[0] << 8 | payload[1]));
      Answer(connection, vport::kData, bytes.data(), bytes.size());
    } else if (bound && kind == vport::kWait && length == 4) {
      ReleaseChunks(sim, *session, now);
      if (Readable(*session) > 0) {
        AnswerWait(connection, 1);
      } else {
        connection.waitDeadline = now + Be32(payload);
        if (Be32(payload) == 0) AnswerWait(connection, 0);
      }
    } else if (bound && kind == vport::kSetMode && length == 1) {
      const uint8_t ack = OnSetMode(sim, *session, payload[0], now);
      Answer(connection, vport::kModeAck, &ack, 1);
    } else if (bound && kind == vport::kDeviceIdRequest && length == 0) {
      const std::vector<uint8_t> answer = DeviceIdAnswer(sim.options);
      Trace(sim, "host> device-id request");
      Trace(sim, "sim>  device-id answer " + std::to_string(answer.size()) + " bytes: " +
                     Hex(answer.data(), std::min<size_t>(answer.size(), 2)) + " \"" +
                     std::string(answer.begin() + std::min<long>(2, static_cast<long>(answer.size())), answer.end()) + "\"");
      Answer(connection, vport::kDeviceIdAnswer, answer.data(), answer.size());
    } else if (bound && kind == vport::kClose && length == 0) {
      EndSession(sim, all, *session, &connection, "closed by the host");
      Answer(connection, vport::kClosed);
    } else {
      Log(sim, "connection " + std::to_string(connection.id) + ": bad frame (kind 0x" + Hex(&kind, 1) +
                   ", " + std::to_string(length) + " bytes); hanging up");
      connection.dead = true;
    }
  }
  connection.in.erase(connection.in.begin(), connection.in.begin() + static_cast<long>(at));
}

void ReadConnection(Connection& connection) {
  uint8_t buffer[kReadChunk];
  const ssize_t n = recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    connection.dead = true;
    return;
  }
  connection.in.insert(connection.in.end(), buffer, buffer + n);
}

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
  const mode_t saved = umask(077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindErrno = errno;
  umask(saved);
  if (bound != 0) {
    close(fd);
    *error = "bind " + path + ": " + std::strerror(bindErrno);
    return false;
  }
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

void Unlisten(const std::string& path, const Listener& listener) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == listener.device && st.st_ino == listener.inode) {
    unlink(path.c_str());
  }
  if (listener.fd >= 0) close(listener.fd);
}

}  // namespace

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
  {
    timespec seed{};
    clock_gettime(CLOCK_REALTIME, &seed);
    const uint64_t mixed = (static_cast<uint64_t>(seed.tv_nsec) * 2654435761u) ^
                           (static_cast<uint64_t>(getpid()) << 16) ^ static_cast<uint64_t>(seed.tv_sec);
    sim.nextToken = static_cast<uint32_t>(mixed % vport::kMaxToken) + 1;
  }
  std::printf("listening %s\n", sim.options.socketPath.c_str());
  std::fflush(stdout);

  Sessions all;
  bool stop = false;
  bool served = false;
  while (!stop) {
    int64_t now = NowMs();
    int timeout = kIdlePollMs;
    auto until = [&](int64_t due) {
      timeout = static_cast<int>(std::clamp<int64_t>(due - now, 0, timeout));
    };
    for (const auto& session : all.list) {
      const int64_t release = NextRelease(*session);
      if (release >= 0) until(release);
      if (session->partialSince >= 0) until(session->partialSince + sim.options.packetTimeoutMs + 1);
    }
    for (const auto& connection : all.connections) {
      if (connection->waitDeadline >= 0) until(connection->waitDeadline);
    }
    std::vector<pollfd> fds;
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    fds.push_back({listener.fd, POLLIN, 0});
    for (const auto& connection : all.connections) {
      short events = connection->closeWhenWritten ? 0 : POLLIN;
      if (connection->wireStart < connection->wire.size()) events |= POLLOUT;
      fds.push_back({connection->fd, events, 0});
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      Log(sim, std::string("poll: ") + std::strerror(errno));
      break;
    }
    now = NowMs();
    if (fds[0].revents & POLLIN) {
      Log(sim, "stopping on a signal");
      stop = true;
    }
    const size_t polled = fds.size() - 2;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->id = sim.nextConnectionId++;
        Trace(sim, "connection " + std::to_string(connection->id) + " opened");
        all.connections.push_back(std::move(connection));
      }
    }
    for (size_t i = 0; i < polled; ++i) {
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) ReadConnection(*all.connections[i]);
    }
    // Requests in the order the connections came; each answered before the next is taken.
    for (auto& connection : all.connections) {
      if (!connection->dead) HandleFrames(sim, all, *connection, now);
    }
    for (auto& session : all.list) {
      if (session->ended) continue;
      OnTick(sim, *session, now);
      ReleaseChunks(sim, *session, now);
      if (session->hangUp && Readable(*session) == 0) {
        HangUpSession(sim, all, *session, "hung up");
      } else if (PendingOutput(*session) > kMaxPendingOutput) {
        Log(sim, "session " + std::to_string(session->id) + " does not read its bytes; hanging up");
        HangUpSession(sim, all, *session, "not read");
      }
    }
    for (auto& connection : all.connections) {
      if (connection->dead || connection->waitDeadline < 0) continue;
      if (connection->session == nullptr) {
        AnswerWait(*connection, 0);
      } else if (Readable(*connection->session) > 0) {
        AnswerWait(*connection, 1);
      } else if (now >= connection->waitDeadline) {
        AnswerWait(*connection, 0);
      }
      HandleFrames(sim, all, *connection, now);
    }
    for (auto& connection : all.connections) {
      if (!connection->dead) WriteWire(*connection);
    }
    // A connection that goes leaves its session; the last one ends it.
    for (auto it = all.connections.begin(); it != all.connections.end();) {
      Connection& connection = **it;
      if (!connection.dead) {
        ++it;
        continue;
      }
      if (connection.session != nullptr && --connection.session->connections == 0) {
        EndSession(sim, all, *connection.session, &connection, "its last connection went");
      }
      Trace(sim, "connection " + std::to_string(connection.id) + " closed");
      close(connection.fd);
      it = all.connections.erase(it);
      served = true;
    }
    std::erase_if(all.list, [](const std::unique_ptr<Session>& session) { return session->ended; });
    if (sim.options.once && served) stop = true;
  }
  for (auto& session : all.list) OnSessionEnd(sim, *session, "the simulator stops");
  for (auto& connection : all.connections) close(connection->fd);
  Unlisten(sim.options.socketPath, listener);
  return 0;
}

}  // namespace tavmux::sim
