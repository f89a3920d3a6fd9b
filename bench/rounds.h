// What the benchmarks that run whole processes share: the CPUs to pin them to, quiet child
// processes, input files and a directory that lasts as long as the process, and a figure given
// as the median of its rounds with the lowest and highest beside it (_lo, _hi).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavmux::bench {

// The first `count` CPUs this process may run on, taken round again from the first when
// there are fewer (so that extra processes spread over them).
inline std::vector<int> Cpus(std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  for (std::size_t k = 0; !cpus.empty() && cpus.size() < count; ++k) cpus.push_back(cpus[k]);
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

// A registry file that switches enumeration on, so that hosts find a simulated peripheral.
inline constexpr const char* kEnumeratingRegistry =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\"
    "Transport\\MLC]\n\"Enumerate\"=dword:00000001\n";

// Writes `bytes` bytes of a fixed pattern (whole MiB) to `path`.
inline bool WritePatternFile(const std::string& path, std::size_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> chunk(1u << 20);
  for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 7 + 3);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < bytes; done += chunk.size()) {
    written = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  }
  if (fd >= 0) close(fd);
  return written;
}

// Removes `directory` (a setup that lives as long as the process) when the process ends.
inline void RemoveAtExit(const std::string& directory) {
  static std::vector<std::string>* directories = new std::vector<std::string>;
  if (directories->empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& path : *directories) std::filesystem::remove_all(path, ignored);
    });
  }
  directories->push_back(directory);
}

// Starts `argv` pinned to `cpu`, its standard output on `output` (-1: /dev/null) and its
// standard error on /dev/null, with `environment` ("NAME=value", kept alive by the caller
// until the exec) added.
inline pid_t StartQuietly(int cpu, const std::vector<std::string>& argv, const std::string& environment,
                          int output = -1) {
  const pid_t child = fork();
  if (child == 0) {
    Pin(0, cpu);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(output >= 0 ? output : quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    putenv(const_cast<char*>(environment.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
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
