// The serving side of the virtual port: the listening socket, sessions and their tokens,
// connections, the rings of sessions opened with them, and one event loop over all of it.
#include "vport_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vport_ring.h"
#include "vport_server_parts.h"
#include "vport_wire.h"

namespace tavmux::vport {

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

bool InstallSignals(std::string* error) {
  if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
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

// One port open. Lives from kOpen until kClose, a hang-up, or until it has had no

}  // namespace

namespace serving {

void Log(const Server& server, const std::string& line) {
  if (server.config->log != nullptr) server.config->log(server.config->context, line);
}

void Trace(const Server& server, const std::string& line) {
  if (server.config->trace != nullptr) server.config->trace(server.config->context, line);
}

std::string HexByte(uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Answer(Connection& connection, uint8_t kind, const uint8_t* payload, size_t n) {
  const uint8_t head[kFrameHeaderSize] = {kind, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  connection.wire.insert(connection.wire.end(), head, head + kFrameHeaderSize);
  if (n > 0) connection.wire.insert(connection.wire.end(), payload, payload + n);
}

// The host slot of a connection that joins `session` with rings: the lowest that no other
// connection of it has; past kRingHostSlots connections, slots are shared.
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

Session* FindSession(Server& server, uint32_t token) {
  for (const auto& session : server.sessions) {
    if (session->token == token && !session->ended) return session.get();
  }
  return nullptr;
}

// Tokens count up from a random start, skipping 0 and any still in use, so a handle that
// outlived its session does not name the next one.
uint32_t NewToken(Server& server) {
  for (;;) {
    const uint32_t token = server.nextToken;
    server.nextToken = server.nextToken >= kMaxToken ? 1 : server.nextToken + 1;
    if (FindSession(server, token) == nullptr) return token;
  }
}

void FinishSession(Server& server, Session& session, SessionEnd why) {
  session.ended = true;
  ReleaseRing(session, why == SessionEnd::Closed ? kRingClosed : kRingGone);
  server.config->ops->end(server.config->context, session.peripheral, why);
  session.peripheral = nullptr;
}

// Ends a session: every connection bound to it except `closer` is told once and hung up.
void EndSession(Server& server, Session& session, Connection* closer, SessionEnd why) {
  if (session.ended) return;
  FinishSession(server, session, why);
  for (auto& connection : server.connections) {
    if (connection->session != &session) continue;
    connection->session = nullptr;
    connection->orphaned = true;
    if (connection.get() == closer) continue;
    connection->waitDeadline = -1;
    Answer(*connection, kGone);
    connection->closeWhenWritten = true;
  }
}

// A session that hangs up takes every connection bound to it down with it, without a word:
// to the host the peripheral went away.
void HangUpSession(Server& server, Session& session) {
  if (session.ended) return;
  FinishSession(server, session, SessionEnd::HungUp);
  for (auto& connection : server.connections) {
    if (connection->session != &session) continue;
    connection->session = nullptr;
    connection->waitDeadline = -1;
    connection->closeWhenWritten = true;  // after the answers already made
  }
}

bool IsRequest(uint8_t kind) {
  return kind == kOpen || kind == kJoin || kind == kData || kind == kRead || kind == kWait ||
         kind == kSetMode || kind == kDeviceIdRequest || kind == kClose;
}

void AnswerWait(Connection& connection, uint8_t ready) {
  connection.waitDeadline = -1;
  Answer(connection, kWaitDone, &ready, 1);
}

// Refuses a connection or an open past the server's limits, in words, and hangs up.
void Refuse(Server& server, Connection& connection, const std::string& why) {
  Log(server, "connection " + std::to_string(connection.id) + " refused: " + why);
  Answer(connection, kRefused, reinterpret_cast<const uint8_t*>(why.data()), std::min<size_t>(why.size(), 255));
  connection.closeWhenWritten = true;
}

bool OpenSession(Server& server, Connection& connection, uint8_t flags, int64_t now) {
  if (server.sessions.size() >= kMaxSessions) {
    Refuse(server, connection,
           std::to_string(kMaxSessions) + " port sessions of this user are open already, the most one server keeps");
    return true;
  }
  auto made = std::make_unique<Session>();
  made->id = server.nextSessionId++;
  made->token = NewToken(server);
  made->graceMs = (flags & kOpenKeep) != 0 ? std::max(0, server.config->graceMs) : 0;
  made->tickDue = now;
  // Without its rings (say the runtime directory is refused) the session still works, on
  // the socket.
  if ((flags & kOpenRings) != 0 && server.config->rings && !SetUpRings(server, *made)) {
    Log(server, "session " + std::to_string(made->id) + " goes without rings");
  }
  made->peripheral = server.config->ops->open(server.config->context, made->id);
  if (made->peripheral == nullptr) {
    ReleaseRing(*made, kRingGone);
    return false;
  }
  made->connections = 1;
  connection.session = made.get();
  const uint32_t token = made->token;
  const uint8_t bytes[5] = {static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16),
                            static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token),
                            static_cast<uint8_t>(kRingVersion)};
  Session& session = *made;
  server.sessions.push_back(std::move(made));
  if (session.ring == nullptr) {
    Answer(connection, kOpened, bytes, 4);
  } else if (!AnswerWithRings(server, connection, session, kOpened, bytes, sizeof(bytes))) {
    connection.dead = true;
  }
  return true;
}

void JoinSession(Server& server, Connection& connection, Session& joined, uint8_t flags) {
  connection.session = &joined;
  joined.connections += 1;
  joined.aloneSince = -1;
  Trace(server, "connection " + std::to_string(connection.id) + " joined session " + std::to_string(joined.id));
  if (joined.ring != nullptr && (flags & kOpenRings) != 0) {
    const uint8_t version = static_cast<uint8_t>(kRingVersion);
    if (!AnswerWithRings(server, connection, joined, kJoined, &version, 1)) connection.dead = true;
  } else {
    Answer(connection, kJoined);
  }
}

// Takes the requests received so far, one at a time: a pending kWait holds the ones behind
// it. A frame the virtual port does not know ends the connection. In a session with rings
// the data path is the rings: every request first takes what the host put in them, so that
// calls take effect in the order they were made whichever way they came.
void HandleFrames(Server& server, Connection& connection, int64_t now) {
  const PeripheralOps& ops = *server.config->ops;
  void* context = server.config->context;
  size_t at = 0;
  // Answers owed past the bound hold the requests behind them (see DropIfBacklogged).
  while (!connection.dead && !connection.closeWhenWritten && connection.waitDeadline < 0 &&
         connection.wire.size() - connection.wireStart <= kMaxBacklog &&
         connection.in.size() - at >= static_cast<size_t>(kFrameHeaderSize)) {
    const uint8_t kind = connection.in[at];
    const size_t length = static_cast<size_t>(connection.in[at + 1] << 8 | connection.in[at + 2]);
    if (connection.in.size() - at - kFrameHeaderSize < length) break;
    const uint8_t* payload = connection.in.data() + at + kFrameHeaderSize;
    at += kFrameHeaderSize + length;
    Session* session = connection.session;
    const bool bound = session != nullptr;
    if (bound) {
      DrainRing(server, *session, now);
      session->tickDue = now;
    }
    const bool ringed = bound && session->ring != nullptr;
    if (kind == kOpen && length <= 1 && !bound && !connection.orphaned) {
      if (!OpenSession(server, connection, length == 1 ? payload[0] : 0, now)) {
        Log(server, "connection " + std::to_string(connection.id) + ": the open was refused; hanging up");
        connection.dead = true;
      }
    } else if (kind == kJoin && (length == 4 || length == 5) && !bound && !connection.orphaned) {
      Session* joined = FindSession(server, Be32(payload));
      if (joined == nullptr) {
        connection.orphaned = true;
        Answer(connection, kGone);
      } else {
        JoinSession(server, connection, *joined, length == 5 ? payload[4] : 0);
      }
    } else if (!bound && IsRequest(kind)) {
      Answer(connection, kGone);  // its session ended, or it never had one
    } else if (bound && !ringed && kind == kData && length > 0) {
      ops.hostBytes(context, session->peripheral, payload, length, now);
      Answer(connection, kWritten);
    } else if (bound && !ringed && kind == kRead && length == 2) {
      const std::vector<uint8_t> bytes =
          TakeForRead(server, *session, static_cast<size_t>(payload[0] << 8 | payload[1]), now);
      Answer(connection, kData, bytes.data(), bytes.size());
    } else if (bound && !ringed && kind == kWait && length == 4) {
      if (FillHeld(server, *session, now)) {
        AnswerWait(connection, 1);
      } else {
        connection.waitDeadline = now + Be32(payload);
        if (Be32(payload) == 0) AnswerWait(connection, 0);
      }
    } else if (bound && kind == kSetMode && length == 1) {
      const uint8_t ack = ops.setMode(context, session->peripheral, payload[0], now);
      Answer(connection, kModeAck, &ack, 1);
    } else if (bound && kind == kDeviceIdRequest && length == 0) {
      uint8_t answer[kMaxDeviceIdAnswer];
      const size_t n = std::min<size_t>(ops.deviceId(context, session->peripheral, answer, sizeof(answer)),
                                        sizeof(answer));
      Answer(connection, kDeviceIdAnswer, answer, n);
    } else if (bound && kind == kClose && length == 0) {
      EndSession(server, *session, &connection, SessionEnd::Closed);
      Answer(connection, kClosed);
    } else {
      Log(server, "connection " + std::to_string(connection.id) + ": bad frame (kind 0x" + HexByte(kind) + ", " +
                      std::to_string(length) + " bytes); hanging up");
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

// A client that sends requests faster than it takes their answers, or behind a wait that
// holds them, is dropped once what it left for us or we owe it passes the bound: it costs
// the server bounded memory, and only its own connection.
void DropIfBacklogged(const Server& server, Connection& connection) {
  if (connection.dead) return;
  const size_t owed = connection.wire.size() - connection.wireStart;
  if (owed <= kMaxBacklog && connection.in.size() <= kMaxBacklog) return;
  Log(server, "connection " + std::to_string(connection.id) + (owed > kMaxBacklog ? " leaves " : " sent ") +
                  std::to_string(owed > kMaxBacklog ? owed : connection.in.size()) +
                  (owed > kMaxBacklog ? " bytes of answers unread" : " bytes of requests unanswered") +
                  "; dropping it");
  connection.dead = true;
}

// Ticks the peripheral and moves its bytes; a hang-up it asks for comes once what it had
// for the host is delivered.
void TurnSession(Server& server, Session& session, int64_t now) {
  if (session.ended) return;
  DrainRing(server, session, now);
  // Once more after bytes went into the ring: what was taken may be what a hang-up waited
  // for (a kRead gets its tick in the same turn anyway).
  for (int pass = 0; pass < 2; ++pass) {
    bool hangUp = false;
    session.tickDue = server.config->ops->tick(server.config->context, session.peripheral, now, &hangUp);
    if (hangUp) session.hangUpPending = true;
    if (session.hangUpPending || !FillRing(server, session, now)) break;
  }
  if (session.hangUpPending && Held(session) == 0) HangUpSession(server, session);
}

void SeedTokens(Server& server) {
  timespec seed{};
  clock_gettime(CLOCK_REALTIME, &seed);
  const uint64_t mixed = (static_cast<uint64_t>(seed.tv_nsec) * 2654435761u) ^
                         (static_cast<uint64_t>(getpid()) << 16) ^ static_cast<uint64_t>(seed.tv_sec);
  server.nextToken = static_cast<uint32_t>(mixed % kMaxToken) + 1;
}

// How long the loop looks at the rings before it sleeps. A host in the middle of a
// transfer answers within microseconds; once the server sleeps instead, every later turn
// costs a wake-up on both sides (the host writes while the server sleeps, and the server
// then misses its next answer too).
constexpr int64_t kLookBeforeSleepNs = 30'000;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool RingHasInput(const Session& session) {
  const RingHeader* ring = session.ring;
  return ring != nullptr && !session.ended &&
         ring->toPeripheralHead.value.load(std::memory_order_acquire) !=
             ring->toPeripheralTail.value.load(std::memory_order_relaxed);
}

// Looks at the rings of the live sessions for up to kLookBeforeSleepNs: true as soon as a
// host has written. Without a ringed session there is nothing to look at.
bool RingInputComes(const Server& server) {
  const auto ringed = [](const auto& session) { return session->ring != nullptr && !session->ended; };
  if (std::none_of(server.sessions.begin(), server.sessions.end(), ringed)) return false;
  const int64_t until = NowNs() + kLookBeforeSleepNs;
  do {
    for (const auto& session : server.sessions) {
      if (RingHasInput(*session)) return true;
    }
  } while (NowNs() < until);
  return false;
}

// Before sleeping: tells the hosts of every ringed session to wake us, then makes sure
// nothing came meanwhile. False when there is work already.
bool MaySleep(Server& server) {
  bool work = false;
  for (const auto& session : server.sessions) {
    RingHeader* ring = session->ring;
    if (ring == nullptr || session->ended) continue;
    ring->serverSleeping.store(1, std::memory_order_seq_cst);
    if (ring->toPeripheralHead.value.load(std::memory_order_seq_cst) !=
        ring->toPeripheralTail.value.load(std::memory_order_relaxed)) {
      work = true;
    }
  }
  return !work;
}

// After the sleep: clears the flags and takes the wake-ups that came (fds[first..] are the
// sessions' eventfds, in session order).
void Awake(Server& server, const std::vector<pollfd>& fds, size_t first) {
  size_t at = first;
  for (const auto& session : server.sessions) {
    if (session->ring == nullptr) continue;
    session->ring->serverSleeping.store(0, std::memory_order_relaxed);
    if (at < fds.size() && fds[at].fd == session->wakeFd && (fds[at].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = read(session->wakeFd, &count, sizeof(count));
    }
    ++at;
  }
}

}  // namespace serving

using namespace serving;

const char* SessionEndName(SessionEnd why) {
  switch (why) {
    case SessionEnd::Closed: return "closed by the host";
    case SessionEnd::Abandoned: return "its last connection went";
    case SessionEnd::HungUp: return "hung up";
    case SessionEnd::Stopping: return "the server stops";
  }
  return "?";
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ServeResult Serve(const ServerConfig& config) {
  Server server;
  server.config = &config;
  std::string error;
  if (config.ops == nullptr) {
    Log(server, "no peripheral operations");
    return ServeResult::Failed;
  }
  if (!InstallSignals(&error)) {
    Log(server, error);
    return ServeResult::Failed;
  }
  Listener listener;
  const ServeResult listened = Listen(config.socketPath, &listener, &error);
  if (listener.fd < 0) {
    Log(server, error);
    return listened;
  }
  SeedTokens(server);
  if (config.listening != nullptr) config.listening(config.context, config.socketPath);

  ServeResult result = ServeResult::Stopped;
  bool stop = false;
  bool served = false;
  int64_t idleSince = NowMs();
  while (!stop) {
    int64_t now = NowMs();
    int timeout = kIdlePollMs;
    auto until = [&](int64_t due) { timeout = static_cast<int>(std::clamp<int64_t>(due - now, 0, timeout)); };
    for (const auto& session : server.sessions) {
      if (session->tickDue >= 0) until(session->tickDue);
      if (session->aloneSince >= 0) until(session->aloneSince + session->graceMs);
    }
    for (const auto& connection : server.connections) {
      if (connection->waitDeadline >= 0) until(connection->waitDeadline);
    }
    if (config.exitWhenIdleMs >= 0 && server.sessions.empty() && server.connections.empty()) {
      until(idleSince + config.exitWhenIdleMs);
    }
    if (config.spin || (timeout > 0 && RingInputComes(server)) || !MaySleep(server)) timeout = 0;
    std::vector<pollfd> fds;
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    fds.push_back({listener.fd, POLLIN, 0});
    for (const auto& connection : server.connections) {
      short events = connection->closeWhenWritten ? 0 : POLLIN;
      if (connection->wireStart < connection->wire.size()) events |= POLLOUT;
      fds.push_back({connection->fd, events, 0});
    }
    const size_t firstWake = fds.size();
    for (const auto& session : server.sessions) {
      if (session->ring != nullptr) fds.push_back({session->wakeFd, POLLIN, 0});
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    Awake(server, fds, firstWake);
    if (ready < 0 && errno != EINTR) {
      Log(server, std::string("poll: ") + std::strerror(errno));
      result = ServeResult::Failed;
      break;
    }
    now = NowMs();
    if (fds[0].revents & POLLIN) {
      Log(server, "stopping on a signal");
      stop = true;
    }
    const size_t polled = server.connections.size();
    if (fds[1].revents & POLLIN) Accept(server, listener.fd);
    for (size_t i = 0; i < polled; ++i) {
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) ReadConnection(*server.connections[i]);
    }
    // Requests in the order the connections came; each answered before the next is taken.
    for (auto& connection : server.connections) {
      if (!connection->dead) HandleFrames(server, *connection, now);
    }
    for (auto& session : server.sessions) TurnSession(server, *session, now);
    for (auto& connection : server.connections) {
      if (connection->dead || connection->waitDeadline < 0) continue;
      if (connection->session == nullptr) {
        AnswerWait(*connection, 0);
      } else if (FillHeld(server, *connection->session, now)) {
        AnswerWait(*connection, 1);
      } else if (now >= connection->waitDeadline) {
        AnswerWait(*connection, 0);
      }
      HandleFrames(server, *connection, now);
    }
    for (auto& connection : server.connections) {
      if (!connection->dead) WriteWire(*connection);
      DropIfBacklogged(server, *connection);
    }
    // A connection that goes leaves its session; the last one leaves it alone, and a session
    // alone past its grace period is abandoned.
    for (auto it = server.connections.begin(); it != server.connections.end();) {
      Connection& connection = **it;
      if (!connection.dead) {
        ++it;
        continue;
      }
      if (connection.session != nullptr && --connection.session->connections == 0) {
        connection.session->aloneSince = now;
      }
      Trace(server, "connection " + std::to_string(connection.id) + " closed");
      close(connection.fd);
      if (connection.hostWakeFd >= 0) close(connection.hostWakeFd);
      it = server.connections.erase(it);
      served = true;
    }
    for (auto& session : server.sessions) {
      if (!session->ended && session->aloneSince >= 0 && now >= session->aloneSince + session->graceMs) {
        EndSession(server, *session, nullptr, SessionEnd::Abandoned);
      }
    }
    std::erase_if(server.sessions, [](const std::unique_ptr<Session>& session) { return session->ended; });
    if (config.once && served) stop = true;
    if (!server.sessions.empty() || !server.connections.empty()) {
      idleSince = now;
    } else if (config.exitWhenIdleMs >= 0 && now >= idleSince + config.exitWhenIdleMs) {
      stop = true;
    }
  }
  for (auto& session : server.sessions) {
    if (!session->ended) FinishSession(server, *session, SessionEnd::Stopping);
  }
  for (auto& connection : server.connections) {
    close(connection->fd);
    if (connection->hostWakeFd >= 0) close(connection->hostWakeFd);
  }
  Unlisten(config.socketPath, listener);
  return result;
}

}  // namespace tavmux::vport
