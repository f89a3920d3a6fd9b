// tavmux-portd: one real device served on the virtual port to every process of its user.
//
// The serving library (vport_server.h) runs the sessions, connections and rings; this side
// is the peripheral behind them: the device. The device has one link, so one session at a
// time holds it: the one that last set a port mode. Other sessions (an enumeration probe)
// only read the device ID; while the link is in mode 77 they get the ID read before, and a
// mode they ask for is refused. A session that ends without going back to an idle mode (its
// last user died) returns the device to the idle mode it came from, so the next bring-up
// starts clean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"
#include "decode.h"

namespace tavmux::portd {

struct PortdOptions {
  std::string device;       // "parport:/dev/parport0", "usb:/dev/usb/lp0", "usb:serial=SERIAL"
  std::string socketPath;   // empty: the one libmorven looks for
  std::string traceFile;    // empty: no trace
  bool foreground = false;
  int idleExitMs = 3000;    // stop this long after the last session and connection went; -1 never
};

// One session's hold on the device.
struct PortSession {
  uint32_t id = 0;
  uint8_t mode = 0;          // the mode this session last set
  uint8_t idleMode = 0;      // the idle mode it set last (0 or 78)
  std::vector<uint8_t> in;   // read off the device for this session, not yet taken
  size_t inStart = 0;
  bool hangUp = false;       // the device failed under this session
  int pollIntervalMs = 1;    // how soon to look at the device again; grows while it is quiet
};

struct Daemon {
  PortdOptions options;
  Device device;
  std::vector<uint8_t> deviceId;      // as last read, kept for sessions that do not hold the link
  PortSession* holder = nullptr;      // the session that holds the link
  int traceFd = -1;
  decode::PacketStream toDevice;         // for the trace
  decode::PacketStream toHost;
  bool stopping = false;              // the device went away: serve no more
};

extern const char kPortdHelp[];  // --help

// Parses the command line: 0 to run, 1 after --help, 2 on a usage error (*error).
int ParsePortdOptions(int argc, char** argv, PortdOptions& options, std::string* error);

// The whole daemon over the given device calls (the real ones, or a test's fake device).
int PortdMain(int argc, char** argv, const UsbCalls& usb, const ParportCalls& parport);

// The trace file (trace.cpp): one line per packet and port event, with a timestamp.
void TraceLine(const Daemon& daemon, const std::string& line);
// The bytes of one direction ("host> " or "dev>  "), cut into packets while in mode 77.
void TraceBytes(Daemon& daemon, bool toDevice, const uint8_t* bytes, size_t n);
// The log: standard error and, when tracing, the trace file.
void LogLine(const Daemon& daemon, const std::string& line);

}  // namespace tavmux::portd
