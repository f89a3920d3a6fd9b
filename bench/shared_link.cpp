// Several processes on one link of tavmux-sim, each a real process through the module's
// exports, beside its baseline in the same run, in turns, three rounds; each figure is the
// median of the rounds with the lowest and highest beside it (_lo, _hi). Run it pinned on
// six CPUs or more, e.g. `taskset -c 2-8 build/bench/bench_shared_link`: the simulator runs
// on the first CPU of the set and each host on one of the next five.
//
//   BM_FourWritersOneLink/W: four spin_send processes (bench/hosts/spin_send.cpp), each on
//     its own stream channel of one link to a sink granting W packets of credit at a time,
//     16 MiB each; the baseline is one spin_send alone sending 64 MiB on that link.
//     of_alone = the four's aggregate rate / the one's rate.
//   BM_FiveHostsLateAnswers: five echo_host processes (bench/hosts/echo_host.cpp) on one
//     link for kLateSeconds, four on echoing stream channels and one on an echoing packet
//     channel, to a simulator that answers Credit 20 ms, CreditRequest 100 ms and
//     OpenChannel 300 ms late and delivers its packets in pieces; the baseline is the same
//     five on a simulator that answers at once. longest_ms: the longest single call into the
//     module of any host; slowest_share: the slowest host's bytes over an even split of all;
//     host_cpu: the busiest host's share of one core; sim_cpu: the simulator's; packet_share
//     and slowest_stream_share: the packet host's bytes and the slowest stream host's, over an
//     even split. Each host keeps its channel's window full: a stream eight chunks, a packet
//     channel four requests, as many as the simulator's credit lets go out at once (a packet
//     host writing further ahead only parks packets and asks for credit, each ask answered
//     100 ms late, so that its share would measure its own over-asking, not the module).
//   BM_FiveHostsWhileTheWireWaits: the same five hosts on a simulator that answers every
//     OpenChannel kWaitingOpenMs late, so that for seconds nothing moves on the wire: one host
//     waits for its open's reply and the others for their turn. Over a window inside those
//     opens (kWaitFromS to kWaitToS after the start): waiting_host_cpu, the busiest host's
//     share of one core, and waiting_sim_cpu, the simulator's. Its baseline is an idle process
//     of this benchmark's own (sleeping, idle_cpu) measured the same way over the same window.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
using tavmux::bench::Cpus;
using tavmux::bench::kEnumeratingRegistry;
using tavmux::bench::Pin;
using tavmux::bench::RemoveAtExit;
using tavmux::bench::StartQuietly;
using tavmux::bench::WritePatternFile;
using tavmux::test::Child;

constexpr int kRounds = 3;
constexpr int kWriters = 4;
constexpr std::size_t kWriterBytes = 16u << 20;
constexpr int kEchoHosts = 5;
constexpr double kLateSeconds = 10;
constexpr int kWaitingOpenMs = 1500;
constexpr double kWaitFromS = 1;
constexpr double kWaitToS = 6;  // before the fifth open's reply (5 x kWaitingOpenMs)

struct Setup {
  tavmux::test::Sandbox sandbox;
  std::vector<int> cpus = Cpus(1 + std::max(kWriters, kEchoHosts));
  std::string quarter;  // kWriterBytes
  std::string whole;    // kWriters * kWriterBytes
  bool ready = false;
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup;
    RemoveAtExit(s->sandbox.Directory());
    s->quarter = s->sandbox.Directory() + "/quarter.bin";
    s->whole = s->sandbox.Directory() + "/whole.bin";
    s->sandbox.WriteRegistry(kEnumeratingRegistry);
    s->ready = WritePatternFile(s->quarter, kWriterBytes) && WritePatternFile(s->whole, kWriters * kWriterBytes) &&
               access(tavmux::test::BuiltProgram("bench/spin_send").c_str(), X_OK) == 0 &&
               access(tavmux::test::BuiltProgram("bench/echo_host").c_str(), X_OK) == 0;
    return s;
  }();
  return *setup;
}

struct Sim {
  Child child;
  std::string ports;
  bool ready = false;
};

void StartSim(Sim& sim, const std::vector<std::string>& options) {
  static int serial = 0;
  const std::string socket = Shared().sandbox.Directory() + "/link" + std::to_string(++serial) + ".sock";
  std::vector<std::string> argv = {tavmux::test::BuiltProgram("sim/tavmux-sim"), "--socket", socket,
                                   "--die-with-parent"};
  argv.insert(argv.end(), options.begin(), options.end());
  sim.child = tavmux::test::Spawn(argv);
  if (sim.child.pid > 0) Pin(sim.child.pid, Shared().cpus[0]);
  sim.ready = tavmux::test::ReadLine(sim.child, 10000).rfind("listening", 0) == 0;
  sim.ports = "TAVMUX_PORTS=LPT1=sim:" + socket;
}

void StopSim(Sim& sim) {
  if (sim.child.pid <= 0) return;
  tavmux::test::Kill(sim.child, SIGTERM);
  tavmux::test::WaitExit(sim.child, 10000);
}

// CPU seconds a process has used so far (user and system).
double CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14 || k == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool AllExitedWell(const std::vector<pid_t>& hosts) {
  bool ok = true;
  for (const pid_t host : hosts) {
    int status = 0;
    ok = waitpid(host, &status, 0) == host && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Seconds for `count` spin_send processes, each with its own socket and file, to finish.
double Writers(const Sim& sim, int count, const std::string& input, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> hosts;
  for (int k = 0; k < count; ++k) {
    hosts.push_back(StartQuietly(Shared().cpus[1 + k],
                                 {tavmux::test::BuiltProgram("bench/spin_send"), "LPT1", input, std::to_string(2 + k)},
                                 sim.ports));
  }
  *ok = AllExitedWell(hosts) && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FourWritersOneLink(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input files, spin_send or echo_host");
  Sim sim;
  StartSim(sim, {"--socket-mode", "2=sink,3=sink,4=sink,5=sink", "--grant", std::to_string(state.range(0))});
  if (!sim.ready) return state.SkipWithError("the simulator did not start");
  const double bytes = static_cast<double>(kWriters * kWriterBytes);
  std::vector<double> four;
  std::vector<double> alone;
  std::vector<double> ratios;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      double one = 0;
      double all = 0;
      if (round % 2 == 0) {
        one = Writers(sim, 1, setup.whole, &ok);
        all = Writers(sim, kWriters, setup.quarter, &ok);
      } else {
        all = Writers(sim, kWriters, setup.quarter, &ok);
        one = Writers(sim, 1, setup.whole, &ok);
      }
      alone.push_back(bytes / one / 1e6);
      four.push_back(bytes / all / 1e6);
      ratios.push_back(one / all);
    }
  }
  StopSim(sim);
  if (!ok) return state.SkipWithError("a writer failed");
  Counter(state, "four_MBps", four);
  Counter(state, "alone_MBps", alone);
  Counter(state, "of_alone", ratios);
}

struct EchoRound {
  double longestMs = 0;
  double slowestShare = 0;
  double packetShare = 0;         // the packet channel's host, of an even split
  double slowestStreamShare = 0;  // the slowest of the stream hosts, of an even split
  double hostCpu = 0;
  double simCpu = 0;
  double bytes = 0;
};

// Five echo hosts on the simulator for kLateSeconds.
EchoRound EchoHosts(const Sim& sim, bool* ok) {
  const double simBefore = CpuOf(sim.child.pid);
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> hosts;
  std::vector<int> outputs;
  for (int k = 0; k < kEchoHosts; ++k) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      *ok = false;
      break;
    }
    const bool packet = k == kEchoHosts - 1;
    hosts.push_back(StartQuietly(Shared().cpus[1 + k],
                                 {tavmux::test::BuiltProgram("bench/echo_host"), "LPT1", std::to_string(packet ? 7 : 2 + k),
                                  packet ? "packet" : "stream", std::to_string(kLateSeconds)},
                                 sim.ports, pipeFds[1]));
    close(pipeFds[1]);
    outputs.push_back(pipeFds[0]);
  }
  EchoRound round;
  std::vector<double> moved;
  for (const int fd : outputs) {
    std::string text;
    char buffer[256];
    for (ssize_t n = 0; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    unsigned long long bytes = 0;
    double longest = 0;
    double cpu = 0;
    if (std::sscanf(text.c_str(), "moved %llu longest_ms %lf cpu_s %lf", &bytes, &longest, &cpu) != 3) *ok = false;
    moved.push_back(static_cast<double>(bytes));
    round.longestMs = std::max(round.longestMs, longest);
    round.hostCpu = std::max(round.hostCpu, cpu);
  }
  *ok = AllExitedWell(hosts) && *ok;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  round.hostCpu /= seconds;
  round.simCpu = (CpuOf(sim.child.pid) - simBefore) / seconds;
  for (const double m : moved) round.bytes += m;
  if (!moved.empty() && round.bytes > 0) {
    const double even = round.bytes / static_cast<double>(moved.size());
    round.slowestShare = *std::min_element(moved.begin(), moved.end()) / even;
    round.packetShare = moved.back() / even;
    round.slowestStreamShare = *std::min_element(moved.begin(), moved.end() - 1) / even;
  }
  return round;
}

void BM_FiveHostsLateAnswers(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input files, spin_send or echo_host");
  Sim late;
  Sim prompt;
  const std::vector<std::string> common = {"--socket-mode", "2=echo,3=echo,4=echo,5=echo,7=echo", "--random-pieces",
                                           "64"};
  std::vector<std::string> lateOptions = common;
  lateOptions.insert(lateOptions.end(),
                     {"--late", "credit=20", "--late", "creditrequest=100", "--late", "open=300"});
  StartSim(late, lateOptions);
  StartSim(prompt, common);
  if (!late.ready || !prompt.ready) {
    StopSim(late);
    StopSim(prompt);
    return state.SkipWithError("the simulators did not start");
  }
  std::vector<EchoRound> lateRounds;
  std::vector<EchoRound> promptRounds;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      if (round % 2 == 0) {
        promptRounds.push_back(EchoHosts(prompt, &ok));
        lateRounds.push_back(EchoHosts(late, &ok));
      } else {
        lateRounds.push_back(EchoHosts(late, &ok));
        promptRounds.push_back(EchoHosts(prompt, &ok));
      }
    }
  }
  StopSim(late);
  StopSim(prompt);
  if (!ok) return state.SkipWithError("an echo host failed");
  const auto report = [&](const std::string& prefix, const std::vector<EchoRound>& rounds) {
    std::vector<double> longest, share, packetShare, streamShare, host, sim, rate;
    for (const EchoRound& r : rounds) {
      longest.push_back(r.longestMs);
      share.push_back(r.slowestShare);
      packetShare.push_back(r.packetShare);
      streamShare.push_back(r.slowestStreamShare);
      host.push_back(r.hostCpu);
      sim.push_back(r.simCpu);
      rate.push_back(r.bytes / kLateSeconds / 1e6);
    }
    Counter(state, prefix + "longest_ms", longest);
    Counter(state, prefix + "slowest_share", share);
    Counter(state, prefix + "packet_share", packetShare);
    Counter(state, prefix + "slowest_stream_share", streamShare);
    Counter(state, prefix + "host_cpu", host);
    Counter(state, prefix + "sim_cpu", sim);
    Counter(state, prefix + "MBps", rate);
  };
  report("", lateRounds);
  report("prompt_", promptRounds);
}

struct WaitingRound {
  double hostCpu = 0;
  double simCpu = 0;
  double idleCpu = 0;
};

// Five echo hosts opening on a simulator that answers opens kWaitingOpenMs late: the CPU each
// process uses over a window in which every open still waits.
WaitingRound WaitingHosts(const Sim& sim, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> hosts;
  for (int k = 0; k < kEchoHosts; ++k) {
    const bool packet = k == kEchoHosts - 1;
    hosts.push_back(StartQuietly(Shared().cpus[1 + k],
                                 {tavmux::test::BuiltProgram("bench/echo_host"), "LPT1",
                                  std::to_string(packet ? 7 : 2 + k), packet ? "packet" : "stream", "0.2"},
                                 sim.ports));
  }
  // The baseline: a process that only sleeps, on the first host's CPU.
  const pid_t idle = StartQuietly(Shared().cpus[1], {"/bin/sleep", "30"}, "TAVMUX_IDLE=1");
  const auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  };
  std::this_thread::sleep_until(at(kWaitFromS));
  std::vector<double> from;
  for (const pid_t host : hosts) from.push_back(CpuOf(host));
  const double simFrom = CpuOf(sim.child.pid);
  const double idleFrom = CpuOf(idle);
  std::this_thread::sleep_until(at(kWaitToS));
  WaitingRound round;
  const double window = kWaitToS - kWaitFromS;
  for (std::size_t k = 0; k < hosts.size(); ++k) round.hostCpu = std::max(round.hostCpu, (CpuOf(hosts[k]) - from[k]) / window);
  round.simCpu = (CpuOf(sim.child.pid) - simFrom) / window;
  round.idleCpu = (CpuOf(idle) - idleFrom) / window;
  kill(idle, SIGKILL);
  waitpid(idle, nullptr, 0);
  *ok = AllExitedWell(hosts) && *ok;
  return round;
}

void BM_FiveHostsWhileTheWireWaits(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input files, spin_send or echo_host");
  Sim sim;
  StartSim(sim, {"--socket-mode", "2=echo,3=echo,4=echo,5=echo,7=echo", "--late",
                 "open=" + std::to_string(kWaitingOpenMs)});
  if (!sim.ready) return state.SkipWithError("the simulator did not start");
  std::vector<double> host, simCpu, idle;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      const WaitingRound r = WaitingHosts(sim, &ok);
      host.push_back(100 * r.hostCpu);
      simCpu.push_back(100 * r.simCpu);
      idle.push_back(100 * r.idleCpu);
    }
  }
  StopSim(sim);
  if (!ok) return state.SkipWithError("an echo host failed");
  Counter(state, "waiting_host_cpu_pct", host);
  Counter(state, "waiting_sim_cpu_pct", simCpu);
  Counter(state, "idle_cpu_pct", idle);
}

// Argument: the sink's credit window in packets.
BENCHMARK(BM_FourWritersOneLink)->Arg(4)->Arg(32)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FiveHostsLateAnswers)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FiveHostsWhileTheWireWaits)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
