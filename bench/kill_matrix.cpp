// Random SIGKILLs of one process while another streams on its own channel of the same link
// of tavmux-sim, both real processes through the module's exports (bench/hosts/kill_host.cpp).
// Run it pinned on three CPUs, e.g. `taskset -c 1-3 build/bench/bench_kill_matrix`: the
// simulator runs on the first, the survivor on the second, the victims on the third.
//
// One benchmark per victim mode (packet writer, stream writer, poller, opener/closer, and
// one that ends the link by ending its transport while the survivor opens, writes and closes
// in turn). Each makes kRounds rounds, alternating a baseline turn (the survivor alone, as
// long as the kill turn lasted) with a kill turn (kKillsPerRound victims, each killed 0 to
// 40 ms after it said it is at work). Figures, each the median of the rounds with the lowest
// and highest beside it (_lo, _hi):
//   stalls:        the survivor's gaps of more than 1 s without progress, per kill turn
//   longest_ms:    its longest gap in a kill turn; baseline_ms the same alone; of_baseline
//                  their ratio
//   offline:       writes that took the port offline; write_failures, failed_opens: the
//                  survivor's writes that failed and its opens that had to be tried again
//   last_open_failure: the module's result of the survivor's last failed open (0: none)
//   mismatches:    saved jobs of the survivor whose bytes are not its stream exactly
// and kills: the victims killed over all rounds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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
constexpr int kKillsPerRound = 10;
constexpr int kLineTimeoutMs = 10000;

// What the survivor said at its end.
struct SurvivorFigures {
  double bytes = 0, stalls = 0, longestMs = 0, offline = 0, writeFailures = 0, failedOpens = 0;
  double lastOpenFailure = 0;
  bool read = false;
};

SurvivorFigures ParseFigures(const std::string& line) {
  SurvivorFigures f;
  std::istringstream in(line);
  std::string word;
  double* into = nullptr;
  while (in >> word) {
    if (word == "bytes") into = &f.bytes;
    else if (word == "stalls") into = &f.stalls;
    else if (word == "longest_ms") into = &f.longestMs;
    else if (word == "offline") into = &f.offline;
    else if (word == "write_failures") into = &f.writeFailures;
    else if (word == "failed_opens") into = &f.failedOpens;
    else if (word == "last_open_failure") into = &f.lastOpenFailure;
    else if (into != nullptr) {
      *into = std::stod(word);
      into = nullptr;
      f.read = true;
    }
  }
  return f;
}

// A survivor's saved job holds its stream: each byte one more than the one before, mod 251,
// from 1 to 251. Jobs of zeros are the victims'.
int Mismatches(const std::string& directory) {
  int mismatches = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bool zeros = true;
    for (const uint8_t b : got) zeros = zeros && b == 0;
    if (zeros) continue;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      if (got[i] == 0 || got[i + 1] != got[i] % 251 + 1) {
        ++mismatches;
        break;
      }
    }
  }
  return mismatches;
}

struct Turn {
  SurvivorFigures figures;
  double seconds = 0;
  int kills = 0;
  int mismatches = 0;
  bool ok = false;
};

// One turn on a fresh simulator: the survivor (or cycler) for `seconds`, or, with a victim
// role, until kKillsPerRound victims have been killed.
Turn RunTurn(const std::string& survivorRole, const std::string& victimRole, double seconds, std::mt19937& random) {
  KillHostRig& setup = SharedKillHostRig();
  static int serial = 0;
  ++serial;
  const std::string socket = setup.sandbox.Directory() + "/link" + std::to_string(serial) + ".sock";
  const std::string saved = setup.sandbox.Directory() + "/saved" + std::to_string(serial);
  mkdir(saved.c_str(), 0700);
  Turn turn;
  Child sim;
  if (!StartTurnSimulator(setup, socket, {"--socket-mode", "2=sink,4=echo", "--save", saved}, kLineTimeoutMs, &sim)) {
    return turn;
  }

  Child survivor = tavmux::test::Spawn({setup.host, survivorRole, "LPT1"});
  Pin(survivor.pid, setup.cpus[1]);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (victimRole.empty()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  } else {
    std::uniform_int_distribution<int> delay(0, 40);
    for (int k = 0; k < kKillsPerRound; ++k) {
      Child victim = tavmux::test::Spawn({setup.host, victimRole, "LPT1"});
      Pin(victim.pid, setup.cpus[2]);
      const bool working = tavmux::test::ReadLine(victim, kLineTimeoutMs) == "go";
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
      tavmux::test::Kill(victim, SIGKILL);
      tavmux::test::WaitExit(victim, kLineTimeoutMs);
      if (working) ++turn.kills;
      // Room for the survivor to show a stall before the next kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  turn.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tavmux::test::Kill(survivor, SIGTERM);
  turn.figures = ParseFigures(tavmux::test::ReadLine(survivor, 60000));
  tavmux::test::WaitExit(survivor, 60000);
  tavmux::test::Kill(sim, SIGTERM);
  tavmux::test::WaitExit(sim, kLineTimeoutMs);
  turn.mismatches = Mismatches(saved);
  // A turn saves gigabytes of stream: gone once checked, so that a run never fills the disk.
  std::filesystem::remove_all(saved);
  turn.ok = turn.figures.read;
  return turn;
}

void KillMatrix(benchmark::State& state, const std::string& survivorRole, const std::string& victimRole) {
  KillHostRig& setup = SharedKillHostRig();
  if (!setup.ready) return state.SkipWithError("no kill_host");
  std::mt19937 random(std::random_device{}());
  std::vector<double> stalls, longest, baseline, ratio, offline, writeFailures, failedOpens, lastOpenFailure;
  std::vector<double> mismatches;
  int kills = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      Turn killed;
      Turn alone;
      // Alternating which goes first; the baseline lasts as long as the kill turn.
      if (round % 2 == 0) {
        killed = RunTurn(survivorRole, victimRole, 0, random);
        alone = RunTurn(survivorRole, "", killed.seconds, random);
      } else {
        alone = RunTurn(survivorRole, "", 5, random);
        killed = RunTurn(survivorRole, victimRole, 0, random);
      }
      ok = killed.ok && alone.ok;
      kills += killed.kills;
      stalls.push_back(killed.figures.stalls);
      longest.push_back(killed.figures.longestMs);
      baseline.push_back(alone.figures.longestMs);
      ratio.push_back(alone.figures.longestMs > 0 ? killed.figures.longestMs / alone.figures.longestMs : 0);
      offline.push_back(killed.figures.offline);
      writeFailures.push_back(killed.figures.writeFailures);
      failedOpens.push_back(killed.figures.failedOpens);
      lastOpenFailure.push_back(killed.figures.lastOpenFailure);
      mismatches.push_back(killed.mismatches + alone.mismatches);
    }
  }
  if (!ok) return state.SkipWithError("a turn did not finish");
  state.counters["kills"] = kills;
  Counter(state, "stalls", stalls);
  Counter(state, "longest_ms", longest);
  Counter(state, "baseline_ms", baseline);
  Counter(state, "of_baseline", ratio);
  Counter(state, "offline", offline);
  Counter(state, "write_failures", writeFailures);
  Counter(state, "failed_opens", failedOpens);
  Counter(state, "last_open_failure", lastOpenFailure);
  Counter(state, "mismatches", mismatches);
}

void BM_KilledPacketWriter(benchmark::State& state) { KillMatrix(state, "survivor", "packet"); }
void BM_KilledStreamWriter(benchmark::State& state) { KillMatrix(state, "survivor", "stream"); }
void BM_KilledPoller(benchmark::State& state) { KillMatrix(state, "survivor", "poller"); }
void BM_KilledOpenerCloser(benchmark::State& state) { KillMatrix(state, "survivor", "openclose"); }
void BM_KilledLinkEnder(benchmark::State& state) { KillMatrix(state, "cycler", "ender"); }

BENCHMARK(BM_KilledPacketWriter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KilledStreamWriter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KilledPoller)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KilledOpenerCloser)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KilledLinkEnder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
