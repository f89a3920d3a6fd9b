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

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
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

// Device input without a tick. The serving loop sleeps in a poll of its own that knows
// nothing of the device, so a thread sleeps in poll on the device's input descriptor
// (InputDescriptor) and, when input comes, interrupts the loop's sleep with a signal; the
// loop's next tick then reads the device. The thread watches only while the loop arms it: a
// link in mode 77 whose holder has room for more input. States, in `state`:
enum WatchState : int {
  kWatchIdle = 0,      // not watching: nothing is wanted, or the loop looks for itself
  kWatchArmed = 1,     // asleep in poll on the device
  kWatchFired = 2,     // input came; the loop was signalled and has not looked yet
  kWatchStopping = 3,
};

struct InputWatch {
  bool tried = false;            // StartInputWatch was called (once, from the serving loop)
  bool running = false;          // the thread runs: input comes by poll, not by the tick
  std::atomic<bool> gaveUp{false};  // its poll failed: the loop looks on the tick again
  int descriptor = -1;
  int wakeFd = -1;               // eventfd: the loop changed `state`
  pthread_t loop{};              // the serving loop's thread, which the signal interrupts
  std::atomic<int> state{kWatchIdle};
  std::thread thread;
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
  int emptyWakes = 0;        // wake-ups of the watch in a row that found nothing to read
  int64_t watchAgainAtMs = 0;  // after too many of them the watch waits until then
  bool wrote = false;        // the host wrote since the device was last read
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
  InputWatch watch;
};

extern const char kPortdHelp[];  // --help

// Parses the command line: 0 to run, 1 after --help, 2 on a usage error (*error).
int ParsePortdOptions(int argc, char** argv, PortdOptions& options, std::string* error);

// The whole daemon over the given device calls (the real ones, or a test's fake device).
int PortdMain(int argc, char** argv, const UsbCalls& usb, const ParportCalls& parport);

// ---- input_watch.cpp ----------------------------------------------------------------------
// Starts the thread when the device has an input descriptor; false (nothing started) when it
// has none or the thread cannot be made. Called on the serving loop's thread, once it serves
// (a daemon that leaves the foreground forks, and a thread does not survive that).
bool StartInputWatch(InputWatch& watch, const Device& device);
void StopInputWatch(InputWatch& watch);
// From the loop: the watch's state, and a new one (kWatchIdle or kWatchArmed) that the thread
// takes up at once.
int WatchStateOf(const InputWatch& watch);
void SetWatch(InputWatch& watch, int state);

// The trace file (trace.cpp): one line per packet and port event, with a timestamp.
void TraceLine(const Daemon& daemon, const std::string& line);
// The bytes of one direction ("host> " or "dev>  "), cut into packets while in mode 77.
void TraceBytes(Daemon& daemon, bool toDevice, const uint8_t* bytes, size_t n);
// The log: standard error and, when tracing, the trace file.
void LogLine(const Daemon& daemon, const std::string& line);

}  // namespace tavmux::portd
