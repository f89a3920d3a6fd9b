// What the peripheral has for the host: packets queued (split into pieces, delayed), then
// released in order once their time has come, and handed out by reads that never join two
// pieces. Whatever serves the port (the virtual-port server, a fake device in a test) takes
// the host's bytes from here.
#include <time.h>

#include <algorithm>
#include <random>
#include <string>

#include "sim.h"

namespace tavmux::sim {

// Fractions of a millisecond are cut off: 12 s and 345678901 ns give 12345. The clock is
// monotonic, so differences between two readings hold when the wall clock is changed.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void QueueChunk(Session& session, OutChunk chunk) { session.queue.push_back(std::move(chunk)); }

void SendPacket(Sim& sim, Session& session, const std::vector<uint8_t>& packet, int64_t now, int delayMs) {
  // The packet is decoded only for a trace: formatting it costs more than moving it.
  if (session.muted) {
    if (sim.options.trace) Trace(sim, "sim>  (silent) " + DescribePacket(packet.data(), packet.size()));
    return;
  }
  if (sim.options.trace) Trace(sim, "sim>  " + DescribePacket(packet.data(), packet.size()));
  // With pieces at 4, a 10-byte packet is queued as 4, 4 and 2 bytes. With pieces at 0 the piece
  // is the whole packet; an empty packet never enters the loop, so the modulo there cannot see
  // zero.
  const size_t piece = sim.options.pieces > 0 ? static_cast<size_t>(sim.options.pieces) : packet.size();
  // One generator with a fixed seed serves all sessions, so the same series of sends is cut the
  // same way in each run.
  static std::minstd_rand pieceSizes(1);
  for (size_t at = 0, size = 0; at < packet.size(); at += size) {
    OutChunk chunk;
    size = std::min(sim.options.randomPieces ? 1 + pieceSizes() % piece : piece, packet.size() - at);
    chunk.bytes.assign(packet.begin() + static_cast<long>(at), packet.begin() + static_cast<long>(at + size));
    chunk.notBefore = now + delayMs;
    // Only later pieces wait for the gap; the first depends on notBefore alone.
    chunk.gapMs = at == 0 ? 0 : sim.options.pieceDelayMs;
    QueueChunk(session, std::move(chunk));
  }
}

size_t Readable(const Session& session) { return session.ready.size() - session.readyStart; }

size_t PendingOutput(const Session& session) {
  size_t total = Readable(session);
  for (const OutChunk& chunk : session.queue) total += chunk.bytes.size();
  return total;
}

// Looks only at the front of the queue, so a delayed chunk also holds back whatever was queued
// behind it. That keeps the byte order.
void ReleaseChunks(Sim& sim, Session& session, int64_t now) {
  while (!session.queue.empty() && !session.hangUp) {
    OutChunk& chunk = session.queue.front();
    if (now < chunk.notBefore || now < session.lastRelease + chunk.gapMs) break;
    if (!chunk.bytes.empty()) {
      session.ready.insert(session.ready.end(), chunk.bytes.begin(), chunk.bytes.end());
      if (sim.options.pieces > 0) session.readyPieces.push_back(chunk.bytes.size());
    }
    session.lastRelease = now;
    // The flags are copied because pop_front destroys the chunk they belong to.
    const bool closeAfter = chunk.closeAfter;
    const bool muteAfter = chunk.muteAfter;
    session.queue.pop_front();
    if (closeAfter) {
      Log(sim, "hanging up in the middle of a packet");
      session.hangUp = true;
      session.queue.clear();
    } else if (muteAfter) {
      Log(sim, "falling silent until the link resets");
      session.muted = true;
      session.queue.clear();
    }
  }
}

// Gives the time at which ReleaseChunks would let the front chunk go, so both must use the same
// condition. It is -1 when nothing will be released, and may lie in the past when the chunk is
// already due.
int64_t NextRelease(const Session& session) {
  if (session.queue.empty() || session.hangUp) return -1;
  const OutChunk& chunk = session.queue.front();
  return std::max(chunk.notBefore, session.lastRelease + chunk.gapMs);
}

std::vector<uint8_t> TakeReady(Session& session, size_t count) {
  size_t take = std::min(count, Readable(session));
  // With pieces of 4 and 2 bytes ready, a read of 3 gets 3, the next read of 3 gets the 1 byte
  // left, and the one after that gets 2.
  if (!session.readyPieces.empty()) take = std::min(take, session.readyPieces.front());
  const auto from = session.ready.begin() + static_cast<long>(session.readyStart);
  std::vector<uint8_t> bytes(from, from + static_cast<long>(take));
  session.readyStart += take;
  while (take > 0 && !session.readyPieces.empty()) {
    const size_t part = std::min(take, session.readyPieces.front());
    session.readyPieces.front() -= part;
    if (session.readyPieces.front() == 0) session.readyPieces.pop_front();
    take -= part;
  }
  if (session.readyStart == session.ready.size()) {
    session.ready.clear();
    session.readyStart = 0;
  } else if (session.readyStart > (1u << 20)) {
    // Consumed bytes are removed only once they exceed 1 MiB, so that small reads don't each shift
    // the rest of the buffer.
    session.ready.erase(session.ready.begin(), session.ready.begin() + static_cast<long>(session.readyStart));
    session.readyStart = 0;
  }
  return bytes;
}

}  // namespace tavmux::sim
