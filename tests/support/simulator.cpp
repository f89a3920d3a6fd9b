/*
 * Builds a command line from the options, spawns the simulator with it, and takes the child's
 * first output line as the sign that its socket is ready. A child that fails this check stays in
 * `sim`, so StopSim still applies to it.
 */
#include "support/simulator.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace tavmux::test {

std::vector<std::string> SimArguments(const SimOptions& options) {
  std::vector<std::string> argv = {TAVMUX_SIM_PATH};
  if (!options.socketPath.empty()) argv.insert(argv.end(), {"--socket", options.socketPath});
  if (options.dieWithParent) argv.push_back("--die-with-parent");
  if (!options.socketModes.empty()) argv.insert(argv.end(), {"--socket-mode", options.socketModes});
  if (!options.saveDir.empty()) argv.insert(argv.end(), {"--save", options.saveDir});
  if (!options.tracePath.empty()) argv.insert(argv.end(), {"--trace", "--trace-file", options.tracePath});
  // Tests presence, not value: a grace of 0 still yields "--grace 0".
  if (options.graceMs) argv.insert(argv.end(), {"--grace", std::to_string(*options.graceMs)});
  if (!options.rings) argv.push_back("--no-rings");
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  return argv;
}

bool StartSim(Child& sim, const SimOptions& options, std::string* firstLine) {
  sim = Spawn(SimArguments(options), options.environment);
  if (sim.pid <= 0) return false;
  const std::string line = ReadLine(sim, options.startTimeoutMs);
  if (firstLine != nullptr) *firstLine = line;
  // With no path given, any line with this prefix passes; otherwise the whole line must match.
  const bool listening = options.socketPath.empty() ? line.rfind("listening ", 0) == 0
                                                    : line == "listening " + options.socketPath;
  EXPECT_TRUE(listening) << "the simulator did not start: \"" << line << "\"";
  if (listening && !options.mapAs.empty()) {
    // "listening " has 10 characters, so "listening /a/b.sock" leaves "/a/b.sock".
    const std::string socketPath = options.socketPath.empty() ? line.substr(10) : options.socketPath;
    // Changes this process's own environment, replacing any earlier mapping.
    setenv("TAVMUX_PORTS", (options.mapAs + "=sim:" + socketPath).c_str(), 1);
  }
  return listening;
}

int StopSim(Child& sim, int timeoutMs) {
  if (sim.pid <= 0) return -1000;
  Kill(sim, SIGTERM);
  const int code = WaitExit(sim, timeoutMs);
  sim = Child{};
  return code;
}

}  // namespace tavmux::test
