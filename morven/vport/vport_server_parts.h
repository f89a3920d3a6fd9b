// The virtual-port server's pieces that its files share: a session, a connection and the
// server's state, and the helpers for answers, the rings, the sessions and the listening
// socket. Internal to vport/vport_server*.cpp; servers use vport_server.h.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vport_ring.h"
#include "vport_server.h"
#include "vport_wire.h"

namespace tavmux::vport::serving {

constexpr size_t kReadChunk = 65536;
constexpr size_t kTakeChunk = 65535;  // most bytes taken off the peripheral or a ring at once
constexpr int kIdlePollMs = 1000;

// connection for its grace period.
struct Session {
  uint32_t id = 0;
  uint32_t token = 0;
  void* peripheral = nullptr;
  int connections = 0;          // connections bound to it
  bool ended = false;           // removed at the end of the loop turn
  int graceMs = 0;              // kept this long without a connection
  int64_t aloneSince = -1;      // when its last connection went; -1 while it has one
  int64_t tickDue = 0;          // when the peripheral wants its next tick
  bool hangUpPending = false;   // hang up once `held` is delivered
  // Bytes taken off the peripheral for the host and not yet delivered (to a kRead or into
  // the ring): held[heldStart..heldEnd]. `heldApart`: they must reach the host alone.
  std::unique_ptr<uint8_t[]> held = std::make_unique_for_overwrite<uint8_t[]>(kTakeChunk);
  size_t heldStart = 0;
  size_t heldEnd = 0;
  bool heldApart = false;
  bool apartInRing = false;     // the ring holds bytes that must be read before more go in
  // Rings (sessions opened with kOpenRings).
  RingHeader* ring = nullptr;
  int ringFd = -1;
  int wakeFd = -1;              // eventfd the host writes when the server sleeps
};

struct Connection {
  int fd = -1;
  uint32_t id = 0;
  Session* session = nullptr;   // null until kOpen or kJoin, and after the session ended
  bool orphaned = false;        // its session ended: every request is answered kGone
  std::vector<uint8_t> in;      // framed bytes received, not yet taken
  int64_t waitDeadline = -1;    // a kWait is pending until then
  std::vector<uint8_t> wire;    // answers not yet written
  size_t wireStart = 0;
  bool closeWhenWritten = false;
  bool dead = false;
  // A connection that joined with rings: its own eventfd, written when bytes come for the
  // host while it armed bit `hostSlot` of the ring's hostArmed.
  int hostWakeFd = -1;
  uint32_t hostSlot = 0;
};

struct Server {
  const ServerConfig* config = nullptr;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::unique_ptr<Connection>> connections;
  uint32_t nextSessionId = 1;
  uint32_t nextConnectionId = 1;
  uint32_t nextToken = 1;  // starts at a random value, so another run's tokens miss
  std::unique_ptr<uint8_t[]> scratch = std::make_unique_for_overwrite<uint8_t[]>(kTakeChunk);
};

struct Listener {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// Answers and the sessions (vport_server.cpp).
void Log(const Server& server, const std::string& line);
void Trace(const Server& server, const std::string& line);
std::string HexByte(uint8_t byte);
uint32_t Be32(const uint8_t* p);
void Answer(Connection& connection, uint8_t kind, const uint8_t* payload = nullptr, size_t n = 0);
void WriteWire(Connection& connection);
Session* FindSession(Server& server, uint32_t token);
uint32_t NewToken(Server& server);
void FinishSession(Server& server, Session& session, SessionEnd why);
void EndSession(Server& server, Session& session, Connection* closer, SessionEnd why);
void HangUpSession(Server& server, Session& session);
bool IsRequest(uint8_t kind);
void AnswerWait(Connection& connection, uint8_t ready);
void Refuse(Server& server, Connection& connection, const std::string& why);
bool OpenSession(Server& server, Connection& connection, uint8_t flags, int64_t now);
void JoinSession(Server& server, Connection& connection, Session& joined, uint8_t flags);
void HandleFrames(Server& server, Connection& connection, int64_t now);
void ReadConnection(Connection& connection);
void DropIfBacklogged(const Server& server, Connection& connection);
void TurnSession(Server& server, Session& session, int64_t now);
void SeedTokens(Server& server);
bool MaySleep(Server& server);
void Awake(Server& server, const std::vector<pollfd>& fds, size_t first);

// The rings and the bytes held for the host (vport_server_rings.cpp).
uint32_t FreeHostSlot(const Server& server, const Session& session, const Connection& joining);
bool AnswerWithRings(const Server& server, Connection& connection, const Session& session, uint8_t kind,
                     const uint8_t* payload, size_t n);
size_t Held(const Session& session);
void DropHeld(Session& session, size_t n);
void ClearHeld(Session& session);
bool FillHeld(const Server& server, Session& session, int64_t now);
std::vector<uint8_t> TakeForRead(const Server& server, Session& session, size_t count, int64_t now);
void DrainRing(const Server& server, Session& session, int64_t now);
void WakeArmedHosts(const Server& server, const Session& session, uint64_t armed);
bool FillRing(const Server& server, Session& session, int64_t now);
void ReleaseRing(Session& session, uint32_t ended);
bool SetUpRings(Server& server, Session& session);

// The listening socket (vport_server_listen.cpp).
ServeResult Listen(const std::string& path, Listener* listener, std::string* error);
void Unlisten(const std::string& path, const Listener& listener);
void Accept(Server& server, int listenFd);

}  // namespace tavmux::vport::serving
