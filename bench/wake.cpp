// One wake-up of another process through an eventfd, the floor under any host that sleeps
// until its peripheral answers: two processes, each pinned to its own CPU of this process's
// affinity (the same one when there is only one), bounce a count through two eventfds; one
// wake is half a round trip. Batches of 20000 round trips, the median of five batches with
// the lowest and highest beside it. Run it pinned: `taskset -c 2,3 build/bench/bench_wake`.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "rounds.h"

namespace {

constexpr int kTrips = 20000;
constexpr int kBatches = 5;

bool Bounce(int from, int to) {
  uint64_t value = 1;
  return write(to, &value, sizeof(value)) == sizeof(value) && read(from, &value, sizeof(value)) == sizeof(value);
}

void BM_EventfdWakeAcrossProcesses(benchmark::State& state) {
  const std::vector<int> cpus = tavmux::bench::TwoCpus();
  const int there = eventfd(0, EFD_CLOEXEC);
  const int back = eventfd(0, EFD_CLOEXEC);
  if (cpus.size() < 2 || there < 0 || back < 0) return state.SkipWithError("no CPU or no eventfd");
  const pid_t child = fork();
  if (child == 0) {
    tavmux::bench::Pin(0, cpus[1]);
    uint64_t value = 0;
    while (read(there, &value, sizeof(value)) == sizeof(value)) {
      value = 1;
      if (write(back, &value, sizeof(value)) != sizeof(value)) break;
    }
    _exit(0);
  }
  tavmux::bench::Pin(0, cpus[0]);
  std::vector<double> wakeNs;
  bool ok = true;
  for (auto _ : state) {
    for (int k = 0; k < kTrips / 10 && ok; ++k) ok = Bounce(back, there);  // both sides awake and settled
    for (int batch = 0; batch < kBatches && ok; ++batch) {
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < kTrips && ok; ++k) ok = Bounce(back, there);
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      wakeNs.push_back(ns / kTrips / 2);
    }
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(there);
  close(back);
  if (!ok) return state.SkipWithError("a wake-up failed");
  tavmux::bench::Counter(state, "wake_ns", wakeNs);
  state.counters["cpu_a"] = cpus[0];
  state.counters["cpu_b"] = cpus[1];
}
BENCHMARK(BM_EventfdWakeAcrossProcesses)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
