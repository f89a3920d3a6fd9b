// `tavmux send` to a simulated print sink, the whole program from start to exit, beside
// baselines measured in the same run, case and baseline in turns, three rounds or more; each
// figure is the median of the rounds with the lowest and highest beside it (_lo, _hi). Run
// it pinned, e.g. `taskset -c 2-5 build/bench/bench_host_send`: the simulator then runs on
// the first CPU of that set and the hosts on the second, each alone (left to itself, the
// scheduler puts a host that polls without sleeping on the CPU of the simulator it wakes).
//
//   BM_RawSocketCopy64MiB: the same bytes from the same file through a bare local stream
//     socket to a process that discards them (what moving 64 MiB costs at all).
//   BM_HostSend64MiB/W: 64 MiB to a sink granting W packets of credit at a time (4, the
//     simulator's default, and 32), beside spin_send, a host through the same exports that
//     never sleeps (bench/hosts/spin_send.cpp). of_spin = tavmux send's rate / spin_send's.
//   BM_HostSendPacedWire/P/W: the same on a wire with a real cable's pace (tavmux-sim
//     --wire): P 0 is USB 2.0 bulk (40 MB/s, 200 us turnaround), P 1 ECP (2.5 MB/s, 50 us).
//     of_wire = payload rate / the wire's rate; of_spin as above. busy = the share of the run
//     in which the wire carried bytes or turned (the simulator's own accounting): what is not
//     busy is the hosts' and the simulator's reaction time, which a host that answers at
//     once would not spend. gap_us = that time per exchange (two turnarounds of the wire):
//     from the peripheral's answer having crossed to the host's next bytes reaching it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rounds.h"
#include "support/sandbox.h"

namespace {

using tavmux::bench::Counter;
using tavmux::bench::Pin;
using tavmux::test::Child;

constexpr std::size_t kBytes = 64u << 20;
constexpr int kRounds = 3;

struct Pace {
  const char* wire;
  double bytesPerSecond;
  std::size_t bytes;  // what a run sends: a slow wire gets less
};
constexpr Pace kPaces[] = {{"40MB/s,200us", 40e6, 32u << 20}, {"2.5MB/s,50us", 2.5e6, 4u << 20}};

struct Setup {
  tavmux::test::Sandbox sandbox;
  std::vector<int> cpus = tavmux::bench::TwoCpus();
  std::string input;
  bool ready = false;
};

bool WriteInput(const std::string& path, std::size_t bytes) {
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

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->input = s->sandbox.Directory() + "/input.bin";
    // Enumeration on, so that the hosts find the simulated peripheral.
    s->sandbox.WriteRegistry(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\"
        "Transport\\MLC]\n\"Enumerate\"=dword:00000001\n");
    s->ready = WriteInput(s->input, kBytes) && access(tavmux::test::BuiltProgram("tools/tavmux").c_str(), X_OK) == 0 &&
               access(tavmux::test::BuiltProgram("bench/spin_send").c_str(), X_OK) == 0;
    return s;
  }();
  return *setup;
}

// A sink simulator for one benchmark, on its own socket; LPT1 of the hosts it runs points
// at it.
struct Sink {
  Child sim;
  std::string ports;
  std::string log;
  bool ready = false;
};

void StartSink(Sink& sink, const std::string& grant, const char* wire) {
  static int serial = 0;
  const std::string socket = Shared().sandbox.Directory() + "/sink" + std::to_string(++serial) + ".sock";
  sink.log = socket + ".log";
  std::vector<std::string> argv = {tavmux::test::BuiltProgram("sim/tavmux-sim"), "--socket", socket, "--socket-mode",
                                   "2=sink", "--die-with-parent", "--grant", grant, "--trace-file", sink.log};
  if (wire != nullptr) argv.insert(argv.end(), {"--wire", wire});
  sink.sim = tavmux::test::Spawn(argv);
  if (sink.sim.pid > 0) Pin(sink.sim.pid, Shared().cpus[0]);
  sink.ready = tavmux::test::ReadLine(sink.sim, 10000).rfind("listening", 0) == 0;
  sink.ports = "TAVMUX_PORTS=LPT1=sim:" + socket;
}

std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// What the sink's log has booked so far, once every session opened has ended.
struct Booked {
  double busyNs = 0;        // wire time of transfers and turnarounds
  double turnarounds = 0;
};

Booked WireBooked(const Sink& sink) {
  std::string text;
  for (int waited = 0; waited < 3000; waited += 5) {
    std::ifstream in(sink.log);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (Count(text, " opened\n") == Count(text, " ended (")) break;
    usleep(5000);
  }
  Booked booked;
  const std::size_t line = text.rfind("wire: ");
  if (line == std::string::npos) return booked;
  const std::size_t busy = text.find("busy ", line);
  const std::size_t turns = text.rfind(" turnarounds", busy);
  const std::size_t turnsFrom = text.rfind(' ', turns - 1);
  if (busy == std::string::npos || turns == std::string::npos || turnsFrom == std::string::npos) return booked;
  booked.busyNs = std::stod(text.substr(busy + 5));
  booked.turnarounds = std::stod(text.substr(turnsFrom + 1, turns - turnsFrom - 1));
  return booked;
}

void StopSink(Sink& sink) {
  if (sink.sim.pid <= 0) return;
  tavmux::test::Kill(sink.sim, SIGTERM);
  tavmux::test::WaitExit(sink.sim, 10000);
}

// Runs a program to its end, quietly, with `environment` added; true when it exited 0.
bool RunQuietly(const std::vector<std::string>& argv, const std::string& environment) {
  const int cpu = Shared().cpus[1];
  const pid_t child = fork();
  if (child == 0) {
    Pin(0, cpu);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    putenv(const_cast<char*>(environment.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HostSend(const Sink& sink, const std::string& input) {
  return RunQuietly({tavmux::test::BuiltProgram("tools/tavmux"), "send", "--quiet", "--port", "LPT1", input},
                    sink.ports);
}

bool SpinSend(const Sink& sink, const std::string& input) {
  return RunQuietly({tavmux::test::BuiltProgram("bench/spin_send"), "LPT1", input}, sink.ports);
}

// The bare copy: read the file, write it into a socket whose other end a child drains.
bool RawCopy(const std::string& input) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    std::vector<char> sink(256u << 10);
    while (read(pair[1], sink.data(), sink.size()) > 0) {
    }
    _exit(0);
  }
  close(pair[1]);
  const int fd = open(input.c_str(), O_RDONLY);
  std::vector<char> buffer(256u << 10);
  bool ok = fd >= 0;
  for (ssize_t got = 0; ok && (got = read(fd, buffer.data(), buffer.size())) > 0;) {
    for (ssize_t put = 0; ok && put < got;) {
      const ssize_t n = write(pair[0], buffer.data() + put, static_cast<std::size_t>(got - put));
      ok = n > 0;
      put += n > 0 ? n : 0;
    }
  }
  if (fd >= 0) close(fd);
  close(pair[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Seconds(const std::function<bool()>& run, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = run() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Baseline and case in turns, kRounds rounds (the baseline first in even rounds, second in
// odd ones, so that neither always runs on a warmed-up machine). Rates in MB/s.
// `afterEach` (may be empty) hears of every run: whether it was the baseline, and its time.
bool Alternate(benchmark::State& state, std::size_t bytes, const std::function<bool()>& baseline,
               const std::function<bool()>& measured, const char* baselineName, std::vector<double>* rates,
               std::vector<double>* ratios, const std::function<void(bool, double)>& afterEach = {}) {
  auto timed = [&](bool isBaseline, bool* ok) {
    const double seconds = Seconds(isBaseline ? baseline : measured, ok);
    if (afterEach) afterEach(isBaseline, seconds);
    return seconds;
  };
  bool ok = true;
  std::vector<double> baseRates;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      double base = 0;
      double run = 0;
      if (round % 2 == 0) {
        base = timed(true, &ok);
        run = timed(false, &ok);
      } else {
        run = timed(false, &ok);
        base = timed(true, &ok);
      }
      baseRates.push_back(static_cast<double>(bytes) / base / 1e6);
      rates->push_back(static_cast<double>(bytes) / run / 1e6);
      ratios->push_back(base / run);
    }
  }
  Counter(state, "MBps", *rates);
  Counter(state, std::string(baselineName) + "_MBps", baseRates);
  return ok;
}

void BM_RawSocketCopy64MiB(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator, tools/tavmux or spin_send");
  for (auto _ : state) {
    if (!RawCopy(setup.input)) return state.SkipWithError("the raw copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_HostSend64MiB(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator, tools/tavmux or spin_send");
  Sink sink;
  StartSink(sink, std::to_string(state.range(0)), nullptr);
  if (!sink.ready) return state.SkipWithError("the simulator did not start");
  std::vector<double> rates;
  std::vector<double> ratios;
  const bool ok = Alternate(
      state, kBytes, [&] { return SpinSend(sink, setup.input); }, [&] { return HostSend(sink, setup.input); }, "spin",
      &rates, &ratios);
  StopSink(sink);
  if (!ok) return state.SkipWithError("a send failed");
  Counter(state, "of_spin", ratios);
}

void BM_HostSendPacedWire(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator, tools/tavmux or spin_send");
  const Pace& pace = kPaces[state.range(0)];
  const std::string input = setup.sandbox.Directory() + "/paced" + std::to_string(state.range(0)) + ".bin";
  if (!WriteInput(input, pace.bytes)) return state.SkipWithError("no input file");
  Sink sink;
  StartSink(sink, std::to_string(state.range(1)), pace.wire);
  if (!sink.ready) return state.SkipWithError("the simulator did not start");
  std::vector<double> rates;
  std::vector<double> ratios;
  std::vector<double> busy[2];  // tavmux send, spin_send
  std::vector<double> gapUs[2];
  Booked booked = WireBooked(sink);
  const bool ok = Alternate(
      state, pace.bytes, [&] { return SpinSend(sink, input); }, [&] { return HostSend(sink, input); }, "spin", &rates,
      &ratios, [&](bool isBaseline, double seconds) {
        const Booked now = WireBooked(sink);
        const double busySeconds = (now.busyNs - booked.busyNs) / 1e9;
        const double exchanges = std::max(1.0, (now.turnarounds - booked.turnarounds) / 2);
        busy[isBaseline ? 1 : 0].push_back(busySeconds / seconds);
        gapUs[isBaseline ? 1 : 0].push_back((seconds - busySeconds) / exchanges * 1e6);
        booked = now;
      });
  StopSink(sink);
  unlink(input.c_str());
  if (!ok) return state.SkipWithError("a send failed");
  Counter(state, "of_spin", ratios);
  std::vector<double> ofWire;
  for (double rate : rates) ofWire.push_back(rate * 1e6 / pace.bytesPerSecond);
  Counter(state, "of_wire", ofWire);
  Counter(state, "busy", busy[0]);
  Counter(state, "spin_busy", busy[1]);
  Counter(state, "gap_us", gapUs[0]);
  Counter(state, "spin_gap_us", gapUs[1]);
  state.counters["wire_MBps"] = pace.bytesPerSecond / 1e6;
}

BENCHMARK(BM_RawSocketCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Argument: the sink's credit window in packets.
BENCHMARK(BM_HostSend64MiB)->Arg(4)->Arg(32)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// Arguments: the pace (0 USB 2.0, 1 ECP), the credit window.
BENCHMARK(BM_HostSendPacedWire)
    ->Args({0, 4})
    ->Args({0, 32})
    ->Args({1, 4})
    ->Args({1, 32})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
