// The serving side of the virtual port (wire in vport_wire.h): the listening socket, the
// port sessions with their tokens, the connections that joined them, the shared-memory
// rings that carry the data bytes, and the event loop. tavmux-sim and tavmux-portd both run
// it; what sits behind a session (a simulated peripheral, a real device) is reached only
// through the table of operations below.
//
// Everything here runs on the thread that called Serve, one call at a time, so a peripheral
// needs no locking of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavmux::vport {

// Why a session ended, as the peripheral is told.
enum class SessionEnd : uint8_t {
  Closed,     // the host closed the port (kClose)
  Abandoned,  // nobody used it any more: its last connection went and the grace period passed
  HungUp,     // the peripheral asked to hang up (PeripheralOps::tick)
  Stopping,   // the server stops
};

const char* SessionEndName(SessionEnd why);

// What the serving side asks of the peripheral behind its sessions. `context` is
// ServerConfig::context; `peripheral` is what `open` returned for that session. `nowMs` is
// the loop's monotonic clock (NowMs()). Every member must be set.
struct PeripheralOps {
  // A port open (kOpen): the peripheral's state for this session, or null to refuse it.
  // `sessionId` is a small number for logs.
  void* (*open)(void* context, uint32_t sessionId);
  // The session is over; `peripheral` is not used again. A real device returns to its idle
  // mode here when `why` is not Closed, so that the next bring-up starts clean.
  void (*end)(void* context, void* peripheral, SessionEnd why);
  // Bytes the host wrote, in the order the host's calls were made (1..65535 at a time).
  void (*hostBytes)(void* context, void* peripheral, const uint8_t* bytes, size_t n, int64_t nowMs);
  // Pull: up to `room` bytes for the host that are due now, taken off the peripheral; returns
  // how many. Set *keepApart when the host must not read these together with what comes next
  // in one read (a piece of a packet delivered on its own); then the next call comes only once
  // the host has read them all.
  size_t (*takeForHost)(void* context, void* peripheral, uint8_t* buffer, size_t room, int64_t nowMs,
                        bool* keepApart);
  // Mode set (escape 17): 0 accepted, anything else refused.
  uint8_t (*setMode)(void* context, void* peripheral, uint8_t mode, int64_t nowMs);
  // The device ID (escape 18) as a port delivers it: 2-byte big-endian length, then the text,
  // at most `room` (kMaxDeviceIdAnswer) bytes; returns the count.
  size_t (*deviceId)(void* context, void* peripheral, uint8_t* buffer, size_t room);
  // Called in every loop turn (again after bytes were taken for the host) and whenever the
  // time it last returned comes: returns when to be called next (absolute ms), or -1 when it
  // waits for nothing but the host. Set *hangUp to drop the session: as soon as what was
  // taken for the host is in the ring (or read), every connection of it is closed without a
  // word, as a peripheral that went away; hosts still read what the ring holds, then fail.
  int64_t (*tick)(void* context, void* peripheral, int64_t nowMs, bool* hangUp);
};

struct ServerConfig {
  std::string socketPath;          // required; see DefaultSocketPath
  const PeripheralOps* ops = nullptr;
  void* context = nullptr;
  // Log lines: `log` for what a user should see, `trace` for the packet-level trace (may be
  // null: dropped). Lines come without a newline.
  void (*log)(void* context, const std::string& line) = nullptr;
  void (*trace)(void* context, const std::string& line) = nullptr;
  // Called once the socket listens (e.g. to print "listening PATH"); may be null.
  void (*listening)(void* context, const std::string& socketPath) = nullptr;
  // A session whose last connection went stays this long for another process of the user to
  // join it with the same token; then it is abandoned.
  int graceMs = 10000;
  // Stop once no session and no connection has been left for this long (-1: never).
  int exitWhenIdleMs = -1;
  // Stop after the first connection has gone (a one-shot simulator run).
  bool once = false;
  // Offer the shared-memory rings to clients that ask for them.
  bool rings = true;
  // Never sleep: every turn looks at the sockets and rings again at once, and no host is
  // asked to wake the server (for measuring a host against a peripheral that never waits).
  bool spin = false;
};

enum class ServeResult : int {
  Stopped = 0,        // a signal (SIGTERM, SIGINT, SIGHUP), `once` or `exitWhenIdleMs`
  Failed = 1,         // could not listen or poll; the reason went to `log`
  AlreadyServed = 2,  // another server answers on socketPath (a racing start lost)
};

// Listens on config.socketPath (mode 0600; a stale socket of ours nobody answers on is
// replaced, anything else is left alone) and serves until stopped. Installs handlers for
// SIGTERM, SIGINT, SIGHUP and ignores SIGPIPE.
ServeResult Serve(const ServerConfig& config);

// The monotonic clock the loop passes to the peripheral, in ms.
int64_t NowMs();

// The user's private runtime directory, made when missing: the module's object directory
// (platform::CheckPrivateDirectory), checked by the module's rule. False with *error naming
// the directory and what is wrong with it.
bool RuntimeDirectory(std::string* directory, std::string* error);

// RuntimeDirectory() + "/" + name + ".sock", e.g. DefaultSocketPath("sim").
bool DefaultSocketPath(const std::string& name, std::string* path, std::string* error);

}  // namespace tavmux::vport
