// What the benchmarks that run whole processes share: the CPUs to pin them to, and a figure
// given as the median of its rounds with the lowest and highest beside it (_lo, _hi).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavmux::bench {

// The first `count` CPUs this process may run on (the last one again when there are fewer).
inline std::vector<int> Cpus(std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  while (!cpus.empty() && cpus.size() < count) cpus.push_back(cpus.back());
  return cpus;
}

// The first two CPUs this process may run on (one twice when there is only one).
inline std::vector<int> TwoCpus() { return Cpus(2); }

// Pins a process (0: this one) to one CPU.
inline void Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof(set), &set);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline void Counter(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  if (values.empty()) return;
  state.counters[name] = Median(values);
  state.counters[name + "_lo"] = *std::min_element(values.begin(), values.end());
  state.counters[name + "_hi"] = *std::max_element(values.begin(), values.end());
}

}  // namespace tavmux::bench
