// Starting and stopping tavmux-sim as a child process of a test, one way for every fixture:
// the socket it serves, the common options by name, anything else as it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tavmux::test {

struct SimOptions {
  std::string socketPath = {};   // --socket; empty: the simulator's default in its runtime directory
  std::string socketModes = {};  // --socket-mode, e.g. "2=sink,3=echo"; empty: none given
  std::string saveDir = {};      // --save; empty: data is not saved
  std::string tracePath = {};    // --trace --trace-file; empty: no trace
  std::optional<int> graceMs = {};  // --grace; unset: the simulator's default
  bool rings = true;           // false: --no-rings, every session on the socket alone
  bool dieWithParent = true;   // --die-with-parent, so that a crashed test leaves no simulator
  std::vector<std::string> extra = {};        // further options, after the ones above
  std::vector<std::string> environment = {};  // "NAME=value" entries for the simulator alone
  std::string mapAs = {};  // when set (e.g. "LPT1"): TAVMUX_PORTS maps that port to the socket
  int startTimeoutMs = 10000;
};

// The simulator's command line for `options`.
std::vector<std::string> SimArguments(const SimOptions& options);

// Starts the simulator and waits for its first line; true when it listens (on
// options.socketPath when one is given), else a test failure naming what it said. On success
// TAVMUX_PORTS maps options.mapAs to the socket when mapAs is set. *firstLine, when given,
// receives the line the simulator said first.
bool StartSim(Child& sim, const SimOptions& options, std::string* firstLine = nullptr);

// SIGTERM and wait: the exit code (see WaitExit), -1000 when no simulator runs. The child is
// cleared either way, so that a second stop does nothing.
int StopSim(Child& sim, int timeoutMs = 10000);

}  // namespace tavmux::test
