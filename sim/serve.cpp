// The simulated peripheral behind the virtual port: the table of operations through which
// the serving library (vport_server.h) drives it.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "sim.h"
#include "vport_server.h"
#include "vport_wire.h"

namespace tavmux::sim {

namespace {

// Lets the serving library run the simulated peripheral through a table of plain functions. The
// library passes the Sim as an untyped context and the Session as an untyped pointer; the
// functions cast them back and forward to the session, output and wire code. Opening allocates the
// Session, the calls in between use it and the end call frees it, so nothing may touch it
// afterwards. Serve fills the config from the options and returns 0 only when the library reports
// that it was stopped.
constexpr size_t kMaxPendingOutput = 16u << 20;  // a host that stops reading is hung up on

Sim& SimOf(void* context) { return *static_cast<Sim*>(context); }
Session& SessionOf(void* peripheral) { return *static_cast<Session*>(peripheral); }

void* OpenPeripheral(void* context, uint32_t sessionId) {
  auto* session = new Session;
  session->id = sessionId;
  OnSessionOpen(SimOf(context), *session);
  return session;
}

// Takes the Session back into a unique_ptr, which frees it on return, after OnSessionEnd has used
// it. The wire totals cover the whole run so far, not this session alone.
void EndPeripheral(void* context, void* peripheral, vport::SessionEnd why) {
  std::unique_ptr<Session> session(&SessionOf(peripheral));
  Sim& sim = SimOf(context);
  OnSessionEnd(sim, *session, vport::SessionEndName(why));
  if (sim.options.wire.bytesPerSecond > 0) Log(sim, DescribeWire(sim));
}

void HostBytes(void* context, void* peripheral, const uint8_t* bytes, size_t n, int64_t now) {
  WireHostBytes(SimOf(context), SessionOf(peripheral), bytes, n, now);
}

size_t TakeForHost(void* context, void* peripheral, uint8_t* buffer, size_t room, int64_t now, bool* keepApart) {
  return WireTakeForHost(SimOf(context), SessionOf(peripheral), buffer, room, now, keepApart);
}

uint8_t SetMode(void* context, void* peripheral, uint8_t mode, int64_t now) {
  return OnSetMode(SimOf(context), SessionOf(peripheral), mode, now);
}

size_t DeviceId(void* context, void* peripheral, uint8_t* buffer, size_t room) {
  (void)peripheral;
  const Sim& sim = SimOf(context);
  const std::vector<uint8_t> answer = DeviceIdAnswer(sim.options);
  Trace(sim, "host> device-id request");
  Trace(sim, "sim>  device-id answer " + std::to_string(answer.size()) + " bytes: " +
                 Hex(answer.data(), std::min<size_t>(answer.size(), 2)) + " \"" +
                 std::string(answer.begin() + std::min<long>(2, static_cast<long>(answer.size())), answer.end()) +
                 "\"");
  // An answer longer than the room is cut to fit; the count returned is what was copied.
  const size_t n = std::min(room, answer.size());
  std::copy_n(answer.begin(), n, buffer);
  return n;
}

int64_t Tick(void* context, void* peripheral, int64_t now, bool* hangUp) {
  Sim& sim = SimOf(context);
  Session& session = SessionOf(peripheral);
  // Ticking comes before releasing, so a chunk queued by the tick and already due becomes readable
  // in this same call.
  OnTick(sim, session, now);
  ReleaseChunks(sim, session, now);
  // A requested hang-up waits until the host has read everything released.
  if (session.hangUp && Readable(session) == 0) {
    *hangUp = true;
  } else if (PendingOutput(session) > kMaxPendingOutput) {
    Log(sim, "session " + std::to_string(session.id) + " does not read its bytes; hanging up");
    *hangUp = true;
  }
  int64_t due = NextRelease(session);
  // The earlier deadline wins, and -1 means there is none. A packet begun at 1000 with a 5000 ms
  // time-out gives 6001, unless a chunk is due sooner.
  if (session.partialSince >= 0) {
    const int64_t timeout = session.partialSince + sim.options.packetTimeoutMs + 1;
    due = due < 0 ? timeout : std::min(due, timeout);
  }
  return due;
}

constexpr vport::PeripheralOps kSimOps = {OpenPeripheral, EndPeripheral, HostBytes, TakeForHost,
                                          SetMode,        DeviceId,      Tick};

void LogLine(void* context, const std::string& line) { Log(SimOf(context), line); }
void TraceLine(void* context, const std::string& line) { Trace(SimOf(context), line); }
void Listening(void*, const std::string& path) {
  std::printf("listening %s\n", path.c_str());
  std::fflush(stdout);
}

}  // namespace

int Serve(Sim& sim) {
  vport::ServerConfig config;
  config.socketPath = sim.options.socketPath;
  // Without a configured path the library chooses one; if it cannot, nothing is served.
  if (config.socketPath.empty()) {
    std::string error;
    if (!vport::DefaultSocketPath("sim", &config.socketPath, &error)) {
      Log(sim, error);
      return 1;
    }
  }
  config.ops = &kSimOps;
  config.context = &sim;
  config.log = LogLine;
  config.trace = TraceLine;
  config.listening = Listening;
  config.once = sim.options.once;
  config.rings = sim.options.rings;
  config.spin = sim.options.spin;
  config.graceMs = sim.options.graceMs;
  return vport::Serve(config) == vport::ServeResult::Stopped ? 0 : 1;
}

}  // namespace tavmux::sim
