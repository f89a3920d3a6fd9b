// The server's side of the shared-memory rings: host slots, the bytes held for the host,
// draining what the host wrote and filling what it will read, setting up and releasing.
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
#include "vport_wire.h"
#include "vport_server_parts.h"

namespace tavmux::vport::serving {

uint32_t FreeHostSlot(const Server& server, const Session& session, const Connection& joining) {
  uint64_t used = 0;
  for (const auto& other : server.connections) {
    if (other.get() != &joining && other->session == &session && other->hostWakeFd >= 0) {
      used |= uint64_t{1} << other->hostSlot;
    }
  }
  for (uint32_t slot = 0; slot < kRingHostSlots; ++slot) {
    if ((used & (uint64_t{1} << slot)) == 0) return slot;
  }
  return joining.id % kRingHostSlots;
}

// Sends an answer that carries the session's ring object, the server's wake-up descriptor
// and the connection's own eventfd; the payload ends with the connection's host slot. It is
// the first answer on its connection, so nothing is queued before it.
bool AnswerWithRings(const Server& server, Connection& connection, const Session& session, uint8_t kind,
                     const uint8_t* payload, size_t n) {
  if (!connection.wire.empty()) return false;
  connection.hostWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection.hostWakeFd < 0) return false;
  connection.hostSlot = FreeHostSlot(server, session, connection);
  std::vector<uint8_t> frame = {kind, static_cast<uint8_t>((n + 1) >> 8), static_cast<uint8_t>(n + 1)};
  frame.insert(frame.end(), payload, payload + n);
  frame.push_back(static_cast<uint8_t>(connection.hostSlot));
  const int fds[3] = {session.ringFd, session.wakeFd, connection.hostWakeFd};
  const long sent = SendWithDescriptors(connection.fd, frame.data(), frame.size(), fds, 3);
  if (sent <= 0) return false;
  if (static_cast<size_t>(sent) < frame.size()) connection.wire.assign(frame.begin() + sent, frame.end());
  return true;
}

size_t Held(const Session& session) { return session.heldEnd - session.heldStart; }

void DropHeld(Session& session, size_t n) {
  session.heldStart += n;
  if (session.heldStart == session.heldEnd) session.heldStart = session.heldEnd = 0;
}

void ClearHeld(Session& session) { session.heldStart = session.heldEnd = 0; }

// Takes bytes off the peripheral into `held` when it is empty. True when some are held.
bool FillHeld(const Server& server, Session& session, int64_t now) {
  if (Held(session) > 0) return true;
  bool apart = false;
  const size_t n = server.config->ops->takeForHost(server.config->context, session.peripheral, session.held.get(),
                                                  kTakeChunk, now, &apart);
  session.heldStart = 0;
  session.heldEnd = std::min(n, kTakeChunk);
  session.heldApart = apart && n > 0;
  return n > 0;
}

// Up to `count` bytes for a kRead: never more than one piece that must come alone.
std::vector<uint8_t> TakeForRead(const Server& server, Session& session, size_t count, int64_t now) {
  std::vector<uint8_t> bytes;
  while (bytes.size() < count && FillHeld(server, session, now)) {
    const size_t take = std::min(count - bytes.size(), Held(session));
    const bool apart = session.heldApart;
    const uint8_t* from = session.held.get() + session.heldStart;
    if (apart && !bytes.empty()) break;  // a piece that comes alone is not joined to earlier bytes
    bytes.insert(bytes.end(), from, from + take);
    DropHeld(session, take);
    if (apart) break;
  }
  return bytes;
}

// The host's ring bytes, in order, to the peripheral; room freed is told to a host that
// waits for it.
void DrainRing(const Server& server, Session& session, int64_t now) {
  RingHeader* ring = session.ring;
  if (ring == nullptr || session.ended) return;
  uint8_t* data = ToPeripheralData(ring);
  bool took = false;
  uint8_t* chunk = server.scratch.get();
  for (;;) {
    const uint64_t tail = ring->toPeripheralTail.value.load(std::memory_order_relaxed);
    const uint64_t head = ring->toPeripheralHead.value.load(std::memory_order_acquire);
    const uint64_t used = head - tail;
    if (used == 0) break;
    if (used > kRingCapacity) {
      // Only a broken host process writes such an index: the session cannot go on.
      Log(server, "session " + std::to_string(session.id) + ": ring indices out of range; hanging up");
      session.hangUpPending = true;
      ClearHeld(session);
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(used, kTakeChunk));
    // Copied out first: what the peripheral parses must not change under it.
    RingGet(data, tail, chunk, n);
    ring->toPeripheralTail.value.store(tail + n, std::memory_order_seq_cst);
    took = true;
    server.config->ops->hostBytes(server.config->context, session.peripheral, chunk, n, now);
  }
  if (took) {
    ring->roomSequence.fetch_add(1, std::memory_order_seq_cst);
    if (ring->roomWaiters.load(std::memory_order_seq_cst) > 0) FutexWakeAll(&ring->roomSequence);
  }
}

// Writes the eventfds of the session's hosts whose slots are in `armed`.
void WakeArmedHosts(const Server& server, const Session& session, uint64_t armed) {
  for (const auto& connection : server.connections) {
    if (connection->session != &session || connection->hostWakeFd < 0) continue;
    if ((armed & (uint64_t{1} << connection->hostSlot)) == 0) continue;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(connection->hostWakeFd, &one, sizeof(one));
  }
}

// Moves what the peripheral has for the host into the ring, as room allows. True when it
// put bytes in.
bool FillRing(const Server& server, Session& session, int64_t now) {
  RingHeader* ring = session.ring;
  if (ring == nullptr || session.ended) return false;
  uint8_t* data = ToHostData(ring);
  bool put = false;
  bool blocked = false;
  for (;;) {
    const uint64_t head = ring->toHostHead.value.load(std::memory_order_relaxed);
    const uint64_t tail = ring->toHostTail.value.load(std::memory_order_acquire);
    if (head - tail > kRingCapacity) {
      Log(server, "session " + std::to_string(session.id) + ": ring indices out of range; hanging up");
      session.hangUpPending = true;
      ClearHeld(session);
      break;
    }
    if (session.apartInRing) {
      if (head != tail) {
        blocked = true;
        break;
      }
      session.apartInRing = false;
    }
    if (!FillHeld(server, session, now)) break;
    if (session.heldApart && head != tail) {
      blocked = true;  // a piece that comes alone waits until the host read what is there
      break;
    }
    const uint64_t room = kRingCapacity - (head - tail);
    if (room == 0) {
      blocked = true;
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, Held(session)));
    RingPut(data, head, session.held.get() + session.heldStart, n);
    ring->toHostHead.value.store(head + n, std::memory_order_seq_cst);
    put = true;
    if (session.heldApart) session.apartInRing = true;
    DropHeld(session, n);
  }
  ring->serverWantsRoom.store(blocked ? 1 : 0, std::memory_order_seq_cst);
  if (blocked) {
    // The host may have made room between our look and the flag: look again next turn.
    const uint64_t tail = ring->toHostTail.value.load(std::memory_order_seq_cst);
    const uint64_t head = ring->toHostHead.value.load(std::memory_order_relaxed);
    if (session.apartInRing ? head == tail : head - tail < kRingCapacity) session.tickDue = now;
  }
  if (put) {
    ring->toHostSequence.fetch_add(1, std::memory_order_seq_cst);
    if (ring->toHostWaiters.load(std::memory_order_seq_cst) > 0) FutexWakeAll(&ring->toHostSequence);
    if (ring->hostArmed.load(std::memory_order_seq_cst) != 0) {
      WakeArmedHosts(server, session, ring->hostArmed.exchange(0, std::memory_order_seq_cst));
    }
  }
  return put;
}

void ReleaseRing(Session& session, uint32_t ended) {
  if (session.ring != nullptr) {
    // Hosts that still map it see the end without asking, and their waits wake.
    session.ring->ended.store(ended, std::memory_order_seq_cst);
    session.ring->toHostSequence.fetch_add(1, std::memory_order_seq_cst);
    FutexWakeAll(&session.ring->toHostSequence);
    session.ring->roomSequence.fetch_add(1, std::memory_order_seq_cst);
    FutexWakeAll(&session.ring->roomSequence);
    UnmapRing(session.ring);
    session.ring = nullptr;
  }
  if (session.ringFd >= 0) close(session.ringFd);
  if (session.wakeFd >= 0) close(session.wakeFd);
  session.ringFd = -1;
  session.wakeFd = -1;
}

bool SetUpRings(Server& server, Session& session) {
  std::string error;
  session.ringFd = MakeRingObject(session.token, &session.ring, &error);
  if (session.ringFd < 0) {
    Log(server, "session " + std::to_string(session.id) + ": " + error);
    return false;
  }
  session.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session.wakeFd < 0) {
    Log(server, std::string("eventfd: ") + std::strerror(errno));
    ReleaseRing(session, kRingGone);
    return false;
  }
  return true;
}

}  // namespace tavmux::vport::serving
