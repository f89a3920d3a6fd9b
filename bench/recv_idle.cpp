// `tavmux recv` waiting for bytes that never come: what the wait costs while a link is open
// and quiet. The simulator's socket 2 swallows and sends nothing; recv gives up after 10 s
// without data. Each run is measured twice:
//   - the whole run, from the child's rusage (wait4): cpu_pct = user + system time / wall
//     time (100 = one core), wakes_per_s = voluntary context switches / wall time;
//   - the quiet middle, from 1 s after the start to 9 s (setup done, not ending yet), from
//     /proc of every thread: idle_cpu_pct from the scheduler's run time (ns), idle_wakes_per_s
//     from the voluntary switches.
// The module hands the host a poll every kPollIntervalMs (the registry's poll interval):
// handed_per_s is what that alone asks for; the goal is at most 2 more.
// With TAVMUX_BENCH_BEFORE=DIR (another build directory: its tools/tavmux against its own
// sim/tavmux-sim) that build runs too, in turns with this one, its figures prefixed before_. Three rounds; each figure is
// the median with _lo and _hi. Run it pinned: `taskset -c 2,3 build/bench/bench_recv_idle`
// (the simulator on the first CPU, recv on the second).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "rounds.h"
#include "support/sandbox.h"

namespace {

using tavmux::bench::Counter;
using tavmux::bench::Pin;

constexpr int kRounds = 3;
constexpr int kQuietTimeoutMs = 10000;
constexpr int kPollIntervalMs = 1000;
constexpr int kWindowFromMs = 1000;
constexpr int kWindowToMs = 9000;

// Scheduler run time (ns) and voluntary switches of all threads of a process.
struct ThreadTotals {
  double runNs = 0;
  double voluntarySwitches = 0;
  bool read = false;
};

ThreadTotals ReadThreadTotals(pid_t pid) {
  ThreadTotals totals;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return totals;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::ifstream schedstat(task + "/schedstat");
    double runNs = 0;
    if (schedstat >> runNs) totals.runNs += runNs;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        totals.voluntarySwitches += std::stod(line.substr(line.find(':') + 1));
        totals.read = true;
      }
    }
  }
  closedir(directory);
  return totals;
}

struct IdleFigures {
  std::vector<double> cpuPct, wakesPerS, idleCpuPct, idleWakesPerS;
};

// One run of `program recv` against the quiet socket; false when it did not end as a quiet
// recv does (exit 0 after its time-out) or /proc could not be read.
bool RunQuietRecv(const std::string& program, const std::string& ports, int cpu, IdleFigures& figures) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = tavmux::bench::StartQuietly(
      cpu, {program, "recv", "--port", "LPT1", "--socket", "2", "--timeout", std::to_string(kQuietTimeoutMs), "--quiet"},
      ports);
  if (child < 0) return false;
  std::this_thread::sleep_until(start + std::chrono::milliseconds(kWindowFromMs));
  const ThreadTotals from = ReadThreadTotals(child);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(kWindowToMs));
  const ThreadTotals to = ReadThreadTotals(child);
  int status = 0;
  rusage usage{};
  const bool reaped = wait4(child, &status, 0, &usage) == child;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !from.read || !to.read) return false;
  const double cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const double window = (kWindowToMs - kWindowFromMs) / 1e3;
  figures.cpuPct.push_back(100 * cpu_s / wall);
  figures.wakesPerS.push_back(static_cast<double>(usage.ru_nvcsw) / wall);
  figures.idleCpuPct.push_back(100 * (to.runNs - from.runNs) / 1e9 / window);
  figures.idleWakesPerS.push_back((to.voluntarySwitches - from.voluntarySwitches) / window);
  return true;
}

void Report(benchmark::State& state, const std::string& prefix, const IdleFigures& figures) {
  Counter(state, prefix + "cpu_pct", figures.cpuPct);
  Counter(state, prefix + "wakes_per_s", figures.wakesPerS);
  Counter(state, prefix + "idle_cpu_pct", figures.idleCpuPct);
  Counter(state, prefix + "idle_wakes_per_s", figures.idleWakesPerS);
}

// A build's tavmux and its own simulator (builds differ in what the port library and the
// simulator speak), serving the quiet socket.
struct Build {
  std::string tavmux;
  tavmux::test::Child sim;
  std::string ports;
};

bool StartBuild(Build& build, const std::string& directory, const std::string& socket, int cpu) {
  build.tavmux = directory + "/tools/tavmux";
  build.sim = tavmux::test::Spawn(
      {directory + "/sim/tavmux-sim", "--socket", socket, "--socket-mode", "2=sink", "--die-with-parent"});
  if (build.sim.pid > 0) Pin(build.sim.pid, cpu);
  build.ports = "TAVMUX_PORTS=LPT1=sim:" + socket;
  return tavmux::test::ReadLine(build.sim, 10000).rfind("listening", 0) == 0;
}

void StopBuild(Build& build) {
  if (build.sim.pid <= 0) return;
  tavmux::test::Kill(build.sim, SIGTERM);
  tavmux::test::WaitExit(build.sim, 10000);
}

void BM_RecvIdle10s(benchmark::State& state) {
  tavmux::test::Sandbox sandbox;
  const std::vector<int> cpus = tavmux::bench::TwoCpus();
  std::ostringstream registry;
  registry << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\"
              "Transport\\MLC]\n\"Enumerate\"=dword:00000001\n\"MinPollInterval\"=dword:"
           << std::hex << kPollIntervalMs << "\n\"MaxPollInterval\"=dword:" << kPollIntervalMs << "\n";
  sandbox.WriteRegistry(registry.str());
  const std::string thisBuild = tavmux::test::BuiltProgram("tools/tavmux");
  const char* beforeDirectory = std::getenv("TAVMUX_BENCH_BEFORE");
  Build after, before;
  bool ok = StartBuild(after, thisBuild.substr(0, thisBuild.rfind("/tools/")), sandbox.Directory() + "/after.sock",
                       cpus[0]);
  if (beforeDirectory != nullptr) ok = StartBuild(before, beforeDirectory, sandbox.Directory() + "/before.sock", cpus[0]) && ok;
  IdleFigures afterFigures, beforeFigures;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      const bool beforeFirst = round % 2 == 1;
      if (beforeDirectory != nullptr && beforeFirst) ok = RunQuietRecv(before.tavmux, before.ports, cpus[1], beforeFigures);
      ok = ok && RunQuietRecv(after.tavmux, after.ports, cpus[1], afterFigures);
      if (beforeDirectory != nullptr && !beforeFirst) {
        ok = ok && RunQuietRecv(before.tavmux, before.ports, cpus[1], beforeFigures);
      }
    }
  }
  StopBuild(after);
  StopBuild(before);
  if (!ok) return state.SkipWithError("a simulator did not start or a quiet recv did not end as it should");
  Report(state, "", afterFigures);
  if (beforeDirectory != nullptr) Report(state, "before_", beforeFigures);
  state.counters["handed_per_s"] = 1000.0 / kPollIntervalMs;
}
BENCHMARK(BM_RecvIdle10s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
