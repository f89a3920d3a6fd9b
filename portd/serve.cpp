// The device behind the virtual-port sessions, and the daemon's start: open the device,
// listen, serve until stopped, idle or the device goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "daemon.h"
#include "portd.h"
#include "vport/vport_server.h"
#include "vport_wire.h"

namespace tavmux::portd {

namespace {

constexpr size_t kMaxHeldForHost = 1u << 18;  // read off the device and not yet taken
constexpr int kLongestPollMs = 16;            // a quiet link in mode 77 is looked at this often
constexpr int kEmptyWakesBeforePause = 3;     // wake-ups in a row with nothing to read
constexpr size_t kReadChunk = 16384;

Daemon& Of(void* context) { return *static_cast<Daemon*>(context); }

size_t Held(const PortSession& session) { return session.in.size() - session.inStart; }

// The device went away: every session hangs up and the daemon stops.
void DeviceGone(Daemon& daemon) {
  if (daemon.stopping) return;
  daemon.stopping = true;
  LogLine(daemon, daemon.device.path + ": the device went away; stopping");
  if (daemon.holder != nullptr) daemon.holder->hangUp = true;
  raise(SIGTERM);  // the serving loop stops at its next turn
}

// A device call that failed under a session ends the session: the host sees a port failure
// and resets its link, instead of talking on over bytes that were lost.
void Failed(Daemon& daemon, PortSession& session, DeviceStatus status, const char* what) {
  if (status == DeviceStatus::Ok) return;
  if (status == DeviceStatus::Gone) {
    DeviceGone(daemon);
  } else {
    LogLine(daemon, "session " + std::to_string(session.id) + ": device " + what +
                        (status == DeviceStatus::TimedOut ? " timed out" : " failed") + "; hanging up");
  }
  session.hangUp = true;
}

// Reads what the device has for the session that holds the link, as room allows.
void ReadForHolder(Daemon& daemon, PortSession& session) {
  if (daemon.holder != &session || session.hangUp) return;
  std::array<uint8_t, kReadChunk> chunk;
  while (Held(session) < kMaxHeldForHost) {
    // What was taken goes, so that a stream the host reads as it comes stays bounded.
    if (session.inStart >= kMaxHeldForHost || session.inStart == session.in.size()) {
      session.in.erase(session.in.begin(), session.in.begin() + static_cast<long>(session.inStart));
      session.inStart = 0;
    }
    const size_t room = std::min(kReadChunk, kMaxHeldForHost - Held(session));
    size_t got = 0;
    const DeviceStatus status = ReadDevice(daemon.device, chunk.data(), room, &got);
    session.in.insert(session.in.end(), chunk.data(), chunk.data() + got);
    if (got > 0) TraceBytes(daemon, false, chunk.data(), got);
    if (status != DeviceStatus::Ok) {
      Failed(daemon, session, status, "read");
      return;
    }
    if (got == 0) return;
    session.pollIntervalMs = 1;
  }
}

// A new link starts in mode 77: what the device still had from before (a link that died
// mid-packet) is not part of it.
void DiscardStale(Daemon& daemon, PortSession& session) {
  std::array<uint8_t, kReadChunk> chunk;
  size_t discarded = session.in.size() - session.inStart;
  session.in.clear();
  session.inStart = 0;
  for (int i = 0; i < 16; ++i) {
    size_t got = 0;
    const DeviceStatus status = ReadDevice(daemon.device, chunk.data(), chunk.size(), &got);
    if (status != DeviceStatus::Ok) {
      Failed(daemon, session, status, "read");
      return;
    }
    if (got == 0) break;
    discarded += got;
  }
  if (discarded > 0) TraceLine(daemon, "dev>  " + std::to_string(discarded) + " stale bytes discarded");
}

void* SessionOpen(void* context, uint32_t sessionId) {
  Daemon& daemon = Of(context);
  if (daemon.stopping) return nullptr;
  auto* session = new PortSession;
  session->id = sessionId;
  TraceLine(daemon, "session " + std::to_string(sessionId) + " opened");
  return session;
}

void SessionEnd(void* context, void* peripheral, vport::SessionEnd why) {
  Daemon& daemon = Of(context);
  auto* session = static_cast<PortSession*>(peripheral);
  if (daemon.holder == session) {
    if (daemon.watch.running) SetWatch(daemon.watch, kWatchIdle);
    if (daemon.device.mode == 77 && !daemon.stopping) {
      TraceLine(daemon, "session " + std::to_string(session->id) + " left the link in mode 77; back to mode " +
                            std::to_string(session->idleMode));
      SetDeviceMode(daemon.device, session->idleMode);
    }
    daemon.holder = nullptr;
    daemon.toDevice.pending.clear();
    daemon.toHost.pending.clear();
  }
  TraceLine(daemon, "session " + std::to_string(session->id) + " ended (" + vport::SessionEndName(why) + ")");
  delete session;
}

void HostBytes(void* context, void* peripheral, const uint8_t* bytes, size_t n, int64_t) {
  Daemon& daemon = Of(context);
  auto& session = *static_cast<PortSession*>(peripheral);
  if (session.hangUp) return;
  if (daemon.holder != nullptr && daemon.holder != &session) {
    LogLine(daemon, "session " + std::to_string(session.id) + " wrote while another holds the link; dropped");
    return;
  }
  if (daemon.device.kind == DeviceKind::Usb && daemon.device.mode != 77) {
    // A USB printer has no idle mode to take them: they would land in its MLC stream.
    TraceLine(daemon, "host> " + std::to_string(n) + " bytes in idle mode " + std::to_string(daemon.device.mode) +
                          ", not sent (a USB printer has no idle mode)");
    return;
  }
  TraceBytes(daemon, true, bytes, n);
  size_t written = 0;
  const DeviceStatus status = WriteDevice(daemon.device, bytes, n, kWriteTimeoutMs, &written);
  Failed(daemon, session, status, "write");
  session.pollIntervalMs = 1;
  session.wrote = true;
}

// Whether input comes through the watch (poll on the device) rather than by looking on a
// tick. The watch starts with the first link in mode 77, inside the serving loop.
bool Watched(Daemon& daemon) {
  InputWatch& watch = daemon.watch;
  if (!watch.tried) {
    const bool started = StartInputWatch(watch, daemon.device);
    TraceLine(daemon, started ? "dev:  input by poll on the device" : "dev:  input looked for on a tick");
  }
  return watch.running && !watch.gaveUp.load(std::memory_order_acquire);
}

// The device is read when it may have something: always without a watch; with one, unless
// the watch sleeps on it (then it has nothing, or the watch would have fired).
bool MayRead(Daemon& daemon) { return !Watched(daemon) || WatchStateOf(daemon.watch) != kWatchArmed; }

size_t TakeForHost(void* context, void* peripheral, uint8_t* buffer, size_t room, int64_t, bool* keepApart) {
  Daemon& daemon = Of(context);
  auto& session = *static_cast<PortSession*>(peripheral);
  *keepApart = false;  // a real port joins what it has
  if (Held(session) == 0 && daemon.holder == &session && MayRead(daemon)) ReadForHolder(daemon, session);
  const size_t n = std::min(room, Held(session));
  if (n > 0) std::memcpy(buffer, session.in.data() + session.inStart, n);
  session.inStart += n;
  return n;
}

uint8_t SetMode(void* context, void* peripheral, uint8_t mode, int64_t) {
  Daemon& daemon = Of(context);
  auto& session = *static_cast<PortSession*>(peripheral);
  TraceLine(daemon, "host> mode " + std::to_string(mode));
  if (daemon.holder != nullptr && daemon.holder != &session && daemon.device.mode == 77) {
    TraceLine(daemon, "dev>  mode-ack 1 (another session holds the link in mode 77)");
    return 1;
  }
  const uint8_t before = daemon.device.mode;
  const DeviceStatus status = SetDeviceMode(daemon.device, mode);
  if (status == DeviceStatus::Refused) {
    TraceLine(daemon, "dev>  mode-ack 1 (mode " + std::to_string(mode) + " unknown)");
    return 1;
  }
  if (status != DeviceStatus::Ok) {
    Failed(daemon, session, status, "mode change");
    TraceLine(daemon, "dev>  mode-ack 1 (the device failed)");
    return 1;
  }
  if (daemon.holder != &session) {
    daemon.holder = &session;
    session.in.clear();
    session.inStart = 0;
  }
  if (mode == 77 && before != 77) DiscardStale(daemon, session);
  session.mode = mode;
  if (mode != 77) session.idleMode = mode;
  if (before != mode) {
    daemon.toDevice.pending.clear();
    daemon.toHost.pending.clear();
  }
  TraceLine(daemon, "dev>  mode-ack 0");
  return 0;
}

size_t DeviceId(void* context, void* peripheral, uint8_t* buffer, size_t room) {
  Daemon& daemon = Of(context);
  auto& session = *static_cast<PortSession*>(peripheral);
  TraceLine(daemon, "host> device-id request");
  // The link in mode 77 is not interrupted for it: the ID read before serves.
  if (daemon.device.mode != 77) {
    std::vector<uint8_t> answer;
    const DeviceStatus status = ReadDeviceId(daemon.device, vport::kMaxDeviceIdAnswer, &answer);
    if (status == DeviceStatus::Ok) {
      daemon.deviceId = std::move(answer);
    } else if (status == DeviceStatus::Gone) {
      Failed(daemon, session, status, "device ID");
    }
  }
  const size_t n = std::min(room, daemon.deviceId.size());
  if (n > 0) std::memcpy(buffer, daemon.deviceId.data(), n);
  const size_t shown = n > 2 ? n - 2 : 0;
  TraceLine(daemon, "dev>  device-id answer " + std::to_string(n) + " bytes: \"" +
                        std::string(reinterpret_cast<const char*>(buffer) + (n > 2 ? 2 : 0), shown) + "\"");
  return n;
}

// The holder's link in mode 77 with the watch: read when it fired, and once right after the
// host wrote (a quick device has answered by then, and the watch's wake-up is saved), then
// watch again while there is room for more. A wake-up may find nothing because that read
// took the bytes first; but wake-ups that keep finding nothing (a descriptor that stays
// readable, stray interrupts) are not watched again at once: after a pause that grows as
// the tick's.
int64_t WatchedTick(Daemon& daemon, PortSession& session, int64_t nowMs) {
  const bool fired = WatchStateOf(daemon.watch) == kWatchFired;
  if (fired || session.wrote) {
    session.wrote = false;
    if (fired) InputNoticed(daemon.device);
    const size_t before = Held(session);
    ReadForHolder(daemon, session);
    if (session.hangUp) return -1;
    if (Held(session) != before) {
      session.emptyWakes = 0;
    } else if (fired && ++session.emptyWakes >= kEmptyWakesBeforePause) {
      session.pollIntervalMs = std::min(session.pollIntervalMs * 2, kLongestPollMs);
      session.watchAgainAtMs = nowMs + session.pollIntervalMs;
    }
  }
  if (nowMs < session.watchAgainAtMs) {
    SetWatch(daemon.watch, kWatchIdle);
    return session.watchAgainAtMs;
  }
  // With the buffer full the host's next take reads on; the watch waits till there is room.
  SetWatch(daemon.watch, Held(session) < kMaxHeldForHost ? kWatchArmed : kWatchIdle);
  return -1;
}

// The holder of a link in mode 77 is read as input comes where the device can say so (the
// watch); otherwise the device tells of bytes for the host only when asked, so the link is
// looked at soon after the last traffic and less often while it stays quiet.
int64_t Tick(void* context, void* peripheral, int64_t nowMs, bool* hangUp) {
  Daemon& daemon = Of(context);
  auto& session = *static_cast<PortSession*>(peripheral);
  const bool linked = !session.hangUp && daemon.holder == &session && daemon.device.mode == 77;
  if (linked && Watched(daemon)) {
    const int64_t due = WatchedTick(daemon, session, nowMs);
    *hangUp = session.hangUp;
    return due;
  }
  if (daemon.holder == &session && daemon.watch.running) SetWatch(daemon.watch, kWatchIdle);
  if (linked) {
    const size_t before = Held(session);
    ReadForHolder(daemon, session);
    if (Held(session) == before) session.pollIntervalMs = std::min(session.pollIntervalMs * 2, kLongestPollMs);
  }
  *hangUp = session.hangUp;
  if (session.hangUp || daemon.holder != &session || daemon.device.mode != 77) return -1;
  return nowMs + session.pollIntervalMs;
}

const vport::PeripheralOps kDeviceOps = {SessionOpen, SessionEnd, HostBytes, TakeForHost, SetMode, DeviceId, Tick};

void Log(void* context, const std::string& line) { LogLine(Of(context), line); }
void Trace(void* context, const std::string& line) { TraceLine(Of(context), line); }

// Once the socket listens: say so (libmorven waits for this line), then leave the
// foreground unless told to stay.
void Listening(void* context, const std::string& socketPath) {
  Daemon& daemon = Of(context);
  std::printf("listening %s\n", socketPath.c_str());
  std::fflush(stdout);
  TraceLine(daemon, "listening " + socketPath + " for " + daemon.options.device);
  if (daemon.options.foreground) return;
  const pid_t child = fork();
  if (child > 0) _exit(0);
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
  }
}

void NoteFromDevice(void* context, const std::string& line) {
  Daemon& daemon = *static_cast<Daemon*>(context);
  TraceLine(daemon, "dev:  " + line);
}

}  // namespace

int PortdMain(int argc, char** argv, const UsbCalls& usb, const ParportCalls& parport) {
  auto daemon = std::make_unique<Daemon>();
  std::string error;
  const int parsed = ParsePortdOptions(argc, argv, daemon->options, &error);
  if (parsed == 1) {
    std::fputs(kPortdHelp, stdout);
    return 0;
  }
  if (parsed != 0) {
    std::fprintf(stderr, "tavmux-portd: %s\n", error.c_str());
    std::fflush(stderr);
    return 2;
  }
  PortdOptions& options = daemon->options;
  if (!options.traceFile.empty()) {
    daemon->traceFd = open(options.traceFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (daemon->traceFd < 0) {
      std::fprintf(stderr, "tavmux-portd: cannot open the trace file %s: %s\n", options.traceFile.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  if (options.socketPath.empty()) {
    const std::string directory = morven::DaemonDirectory(&error);
    if (directory.empty()) {
      LogLine(*daemon, error);
      return 1;
    }
    options.socketPath = morven::DaemonSocketPath(directory, options.device);
  }
  Device& device = daemon->device;
  device.usbCalls = &usb;
  device.parportCalls = &parport;
  device.note = NoteFromDevice;
  device.noteContext = daemon.get();
  if (!OpenDevice(device, options.device, &error)) {
    LogLine(*daemon, error);
    if (daemon->traceFd >= 0) close(daemon->traceFd);
    return 1;
  }
  std::vector<uint8_t> answer;
  if (ReadDeviceId(device, vport::kMaxDeviceIdAnswer, &answer) == DeviceStatus::Ok) daemon->deviceId = answer;

  vport::ServerConfig config;
  config.socketPath = options.socketPath;
  config.ops = &kDeviceOps;
  config.context = daemon.get();
  config.log = Log;
  config.trace = daemon->traceFd >= 0 ? Trace : nullptr;
  config.listening = Listening;
  config.exitWhenIdleMs = options.idleExitMs;
  const vport::ServeResult result = vport::Serve(config);
  StopInputWatch(daemon->watch);
  CloseDevice(device);
  TraceLine(*daemon, "stopped");
  if (daemon->traceFd >= 0) close(daemon->traceFd);
  if (result == vport::ServeResult::AlreadyServed) return 3;
  return result == vport::ServeResult::Failed ? 1 : 0;
}

}  // namespace tavmux::portd
