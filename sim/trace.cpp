// The simulator's log and its decoded packet trace.
#include "sim.h"

namespace tavmux::sim {

void Log(const Sim& sim, const std::string& line) { WriteLine(sim.traceFd, "tavmux-sim: " + line); }

void Trace(const Sim& sim, const std::string& line) {
  if (sim.options.trace) WriteLine(sim.traceFd, line);
}

}  // namespace tavmux::sim
