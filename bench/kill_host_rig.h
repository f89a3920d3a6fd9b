// What the benchmarks that drive bench/kill_host share: a sandbox with the enumerating
// registry, three CPUs (the simulator, the process that stays, the one that comes and goes)
// and a fresh simulator for each turn, LPT1 mapped to it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rounds.h"
#include "support/sandbox.h"

namespace tavmux::bench {

struct KillHostRig {
  test::Sandbox sandbox;
  std::vector<int> cpus = Cpus(3);
  std::string host = test::BuiltProgram("bench/kill_host");
  bool ready = false;  // kill_host was built
};

inline KillHostRig& SharedKillHostRig() {
  static KillHostRig* rig = [] {
    auto* r = new KillHostRig;
    RemoveAtExit(r->sandbox.Directory());
    r->sandbox.WriteRegistry(kEnumeratingRegistry);
    r->ready = access(r->host.c_str(), X_OK) == 0;
    return r;
  }();
  return *rig;
}

// Starts tavmux-sim with `arguments` on the rig's socket `socket`, pinned to the first CPU,
// and maps LPT1 to it; false when it did not come up within `timeoutMs`.
inline bool StartTurnSimulator(KillHostRig& rig, const std::string& socket, const std::vector<std::string>& arguments,
                               int timeoutMs, test::Child* sim) {
  std::vector<std::string> argv = {test::BuiltProgram("sim/tavmux-sim"), "--socket", socket, "--die-with-parent"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  *sim = test::Spawn(argv);
  if (sim->pid <= 0) return false;
  Pin(sim->pid, rig.cpus[0]);
  if (test::ReadLine(*sim, timeoutMs).rfind("listening", 0) != 0) return false;
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + socket).c_str(), 1);
  return true;
}

}  // namespace tavmux::bench
