// A raw client of the virtual port for the simulator's tests: frames and MLC packets built by
// hand, every wait bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tavmux::simtest {

using Bytes = std::vector<uint8_t>;

// A running simulator on a socket inside the sandbox directory.
struct SimProcess {
  test::Child child;
  std::string socketPath;
  std::string tracePath;
  bool started = false;
};

// Starts tavmux-sim with `args` (plus --socket, --trace, --trace-file, --die-with-parent) and
// waits for it to listen. Fails the test when it does not.
SimProcess StartSim(const test::Sandbox& sandbox, const std::vector<std::string>& args);
// SIGTERM and wait; returns the exit code (see WaitExit).
int StopSim(SimProcess& sim);
std::string ReadTrace(const SimProcess& sim);

// A connection to the simulator that speaks the pull protocol: reads are asked for (a wait and
// a read, sent together) whenever the test pumps; answers are sorted as they come.
struct Port {
  int fd = -1;
  uint32_t token = 0;          // the session the connection is bound to
  Bytes data;                  // data bytes received, not yet taken
  std::vector<Bytes> dataFrames;  // every non-empty read answer, in order (for --pieces)
  std::vector<uint8_t> acks;   // mode acks received, not yet taken
  std::vector<Bytes> answers;  // device ID answers received, not yet taken
  std::vector<uint8_t> others; // kinds of the other answers (opened, joined, written, closed)
  bool reading = false;        // a wait and a read are in flight
  bool autoRead = true;        // false: pumping asks for no bytes (they stay for others)
  bool gone = false;           // the simulator said the session is gone
  bool closed = false;         // the simulator hung up
  Bytes partial;               // frame bytes not yet complete
};

// Connects and opens a new session (Join: joins the session `token` instead). False when the
// connection or the open or join fails.
bool Connect(Port& port, const std::string& path);
bool Join(Port& port, const std::string& path, uint32_t token);
// Closes the session through this connection; true when the simulator confirmed it.
bool CloseSession(Port& port);
void Disconnect(Port& port);
void SendFrame(Port& port, uint8_t kind, const Bytes& payload);
// Sends a request and pumps until its answer of `kind` came (false: it did not).
bool Request(Port& port, uint8_t kind, const Bytes& payload, uint8_t answerKind, int timeoutMs = 3000);
void SendRaw(Port& port, const Bytes& bytes);  // bytes exactly as given, no framing
void SendData(Port& port, const Bytes& bytes);  // a write; its answer is taken by later pumps
// Receives until `done` holds or timeoutMs pass; returns whether it held.
template <typename Done>
bool Pump(Port& port, int timeoutMs, Done done);
bool PumpOnce(Port& port, int timeoutMs);
// The ack of a mode escape; -1 when none came.
int SetMode(Port& port, uint8_t mode);
Bytes DeviceId(Port& port);
// Exactly n data bytes, or what came within the time-out.
Bytes ReadBytes(Port& port, size_t n, int timeoutMs = 3000);
// One whole packet: a header and as many bytes as its length names (at least the header).
Bytes ReadPacket(Port& port, int timeoutMs = 3000);
// True when no data byte arrives within ms.
bool Silent(Port& port, int ms);

// Packets.
Bytes Tx(const Bytes& payload);  // transaction packet
Bytes Data(uint8_t hostSocket, uint8_t peerSocket, uint8_t credit, const Bytes& payload);
Bytes Error(uint8_t code);
Bytes Text(const std::string& text);
std::string HexOf(const Bytes& bytes);

// Mode 0, zero byte, mode 77, Init and its reply. Returns whether all went as expected.
bool BringUp(Port& port);

template <typename Done>
bool Pump(Port& port, int timeoutMs, Done done) {
  const int step = 10;
  for (int waited = 0; !done(); waited += step) {
    if (waited >= timeoutMs || port.closed) return done();
    PumpOnce(port, step);
  }
  return true;
}

}  // namespace tavmux::simtest
