// One wake-up of another process through an eventfd, the floor under any host that sleeps
// until its peripheral answers: two processes, each pinned to its own CPU of this process's
// affinity (the same one when there is only one), bounce a count through two eventfds; one
// wake is half a round trip. Batches of 20000 round trips, the median of five batches with
// the lowest and highest beside it. Run it pinned: `taskset -c 2,3 build/bench/bench_wake`.
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr int kTrips = 20000;
constexpr int kBatches = 5;

// The first two CPUs this process may run on (one twice when there is only one).
std::vector<int> TwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  if (cpus.size() == 1) cpus.push_back(cpus[0]);
  return cpus;
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

bool Bounce(int from, int to) {
  uint64_t value = 1;
  return write(to, &value, sizeof(value)) == sizeof(value) && read(from, &value, sizeof(value)) == sizeof(value);
}

void BM_EventfdWakeAcrossProcesses(benchmark::State& state) {
  const std::vector<int> cpus = TwoCpus();
  const int there = eventfd(0, EFD_CLOEXEC);
  const int back = eventfd(0, EFD_CLOEXEC);
  if (cpus.size() < 2 || there < 0 || back < 0) return state.SkipWithError("no CPU or no eventfd");
  const pid_t child = fork();
  if (child == 0) {
    Pin(cpus[1]);
    uint64_t value = 0;
    while (read(there, &value, sizeof(value)) == sizeof(value)) {
      value = 1;
      if (write(back, &value, sizeof(value)) != sizeof(value)) break;
    }
    _exit(0);
  }
  Pin(cpus[0]);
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
  std::sort(wakeNs.begin(), wakeNs.end());
  state.counters["wake_ns"] = wakeNs[wakeNs.size() / 2];
  state.counters["wake_ns_lo"] = wakeNs.front();
  state.counters["wake_ns_hi"] = wakeNs.back();
  state.counters["cpu_a"] = cpus[0];
  state.counters["cpu_b"] = cpus[1];
}
BENCHMARK(BM_EventfdWakeAcrossProcesses)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
