// How long one process's stream stands still while another process opens and closes channels
// of the same link against a peripheral that answers every OpenChannel and CloseChannel late,
// beside the same against one that answers at once. All real processes of tavmux-sim and
// bench/hosts/kill_host (the "survivor" streams, the "openclose" role opens and closes).
// Run it pinned on three CPUs, e.g. `taskset -c 9-11 build/bench/bench_reply_hold`: the
// simulator runs on the first, the streamer on the second, the opener on the third.
//
// The cable is paced (10 MB/s) and the streamer's channel gets credit for more of its stream
// than a turn carries, so that it never waits for credit that the late replies hold back
// (the simulator's packets after a late reply wait behind it): what it waits for is the
// link's other process. kRounds rounds, each a late turn and a prompt turn, in alternating order.
// Figures, each the median of the rounds with the lowest and highest beside it (_lo, _hi):
//   longest_ms:  the streamer's longest gap between two 1000-byte writes, late answers
//   baseline_ms: the same with prompt answers
//   of_baseline: their ratio
//   bytes_per_s: the streamer's rate with late answers; baseline_bytes_per_s with prompt ones
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kill_host_rig.h"

namespace {

using tavmux::bench::Counter;
using tavmux::bench::KillHostRig;
using tavmux::bench::SharedKillHostRig;
using tavmux::bench::StartTurnSimulator;
using tavmux::bench::Pin;
using tavmux::test::Child;

constexpr int kRounds = 3;
constexpr int kLineTimeoutMs = 10000;
constexpr int kLateMs = 200;
constexpr int kTurnMs = 3000;

// The streamer's longest gap and its bytes, from its last line.
struct Figures {
  double longestMs = 0;
  double bytes = 0;
  bool read = false;
};

Figures ParseFigures(const std::string& line) {
  Figures f;
  std::istringstream in(line);
  std::string word;
  std::string value;
  while (in >> word >> value) {
    if (word == "bytes") {
      f.bytes = std::stod(value);
      f.read = true;
    } else if (word == "longest_ms") {
      f.longestMs = std::stod(value);
    }
  }
  return f;
}

struct Turn {
  Figures figures;
  double seconds = 0;
  bool ok = false;
};

// One turn on a fresh simulator: the streamer alone for a moment, then beside the opener for
// kTurnMs, then alone again until it is told to stop.
Turn RunTurn(bool late) {
  KillHostRig& setup = SharedKillHostRig();
  static int serial = 0;
  ++serial;
  const std::string socket = setup.sandbox.Directory() + "/link" + std::to_string(serial) + ".sock";
  std::vector<std::string> arguments = {"--socket-mode", "2=sink", "--wire", "10MB/s", "--open-credit", "60000"};
  if (late) {
    // The streamer's own open (the first) is answered at once; every later one, and every
    // close, kLateMs late.
    const std::string delay = std::to_string(kLateMs);
    arguments.insert(arguments.end(), {"--late", "open#1=0", "--late", "open=" + delay, "--late", "close=" + delay});
  }
  Turn turn;
  Child sim;
  if (!StartTurnSimulator(setup, socket, arguments, kLineTimeoutMs, &sim)) return turn;

  const auto start = std::chrono::steady_clock::now();
  Child streamer = tavmux::test::Spawn({setup.host, "survivor", "LPT1"});
  Pin(streamer.pid, setup.cpus[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Child opener = tavmux::test::Spawn({setup.host, "openclose", "LPT1"});
  Pin(opener.pid, setup.cpus[2]);
  const bool working = tavmux::test::ReadLine(opener, kLineTimeoutMs) == "go";
  std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
  tavmux::test::Kill(opener, SIGTERM);
  const int openerExit = tavmux::test::WaitExit(opener, kLineTimeoutMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tavmux::test::Kill(streamer, SIGTERM);
  turn.figures = ParseFigures(tavmux::test::ReadLine(streamer, 60000));
  turn.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tavmux::test::WaitExit(streamer, 60000);
  tavmux::test::Kill(sim, SIGTERM);
  tavmux::test::WaitExit(sim, kLineTimeoutMs);
  turn.ok = working && openerExit == 0 && turn.figures.read;
  return turn;
}

void BM_StreamBesideLateOpensAndCloses(benchmark::State& state) {
  KillHostRig& setup = SharedKillHostRig();
  if (!setup.ready) return state.SkipWithError("no kill_host");
  std::vector<double> longest, baseline, ratio, rate, baselineRate;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      Turn late;
      Turn prompt;
      if (round % 2 == 0) {
        late = RunTurn(true);
        prompt = RunTurn(false);
      } else {
        prompt = RunTurn(false);
        late = RunTurn(true);
      }
      ok = late.ok && prompt.ok;
      longest.push_back(late.figures.longestMs);
      baseline.push_back(prompt.figures.longestMs);
      ratio.push_back(prompt.figures.longestMs > 0 ? late.figures.longestMs / prompt.figures.longestMs : 0);
      rate.push_back(late.seconds > 0 ? late.figures.bytes / late.seconds : 0);
      baselineRate.push_back(prompt.seconds > 0 ? prompt.figures.bytes / prompt.seconds : 0);
    }
  }
  if (!ok) return state.SkipWithError("a turn did not finish");
  Counter(state, "longest_ms", longest);
  Counter(state, "baseline_ms", baseline);
  Counter(state, "of_baseline", ratio);
  Counter(state, "bytes_per_s", rate);
  Counter(state, "baseline_bytes_per_s", baselineRate);
}

BENCHMARK(BM_StreamBesideLateOpensAndCloses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
