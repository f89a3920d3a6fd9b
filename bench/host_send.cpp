// `tavmux send` to a simulated print sink, the whole program from start to exit, beside
// baselines measured in the same run, case and baseline in turns, three rounds or more; each
// figure is the median of the rounds with the lowest and highest beside it (_lo, _hi). Run
// it pinned, e.g. `taskset -c 2-5 build/bench/bench_host_send`: the simulator then runs on
// the first CPU of that set and the hosts on the second, each alone (left to itself, the
// scheduler puts a host that polls without sleeping on the CPU of the simulator it wakes).
//
//   BM_RawSocketCopy64MiB: the same bytes from the same file through a bare local stream
//     socket to a process that discards them (what moving 64 MiB costs at all).
//   BM_HostSend64MiB/W/S: 64 MiB to a sink granting W packets of credit at a time (4, the
//     simulator's default, and 32), beside spin_send, a host through the same exports that
//     never sleeps (bench/hosts/spin_send.cpp). of_spin = tavmux send's rate / spin_send's.
//     S 1: the simulator never sleeps either (tavmux-sim --spin), so what is left between the
//     two hosts is what each costs, not how long the peripheral takes to wake.
//   BM_TwoSendsOneLink/W: two `tavmux send` of 32 MiB at once, each on its own channel of one
//     link and its own CPU, beside one `tavmux send` of 64 MiB alone on that link. of_one =
//     the pair's aggregate rate / the one's rate. Needs three CPUs: `taskset -c 2-4 ...`.
//   BM_HostSendPacedWire/P/W/S: the same on a wire with a real cable's pace (tavmux-sim
//     --wire): P 0 is USB 2.0 bulk (40 MB/s, 200 us turnaround), P 1 ECP (2.5 MB/s, 50 us);
//     S 1: the simulator spins, on the wire too, as a peripheral in hardware answers at once
//     (a sleep here can end tens of microseconds late, idle wire time the host did not cause).
//     of_wire = payload rate / the wire's rate; of_spin as above. busy = the share of the run
//     in which the wire carried bytes or turned (the simulator's own accounting): what is not
//     busy is the hosts' and the simulator's reaction time, which a host that answers at
//     once would not spend. gap_us = that time per exchange (two turnarounds of the wire):
//     from the peripheral's answer having crossed to the host's next bytes reaching it.
//   BM_HostTurnaround: the host's reaction to credit, from a Credit command published in the
//     ring for the host to the host's next data packet published in the ring for the
//     peripheral (one packet of credit at a time, 1 KiB packets, ~4000 per round), stamped by
//     a watcher spinning on a third CPU; beside one eventfd wake-up of a process asleep in
//     poll, from the simulator's CPU to the host's. turn_us / turn_p90_us = median / 90th
//     percentile of a round, wake_us = the wake-up's median, of_wake = turn_us / wake_us;
//     five rounds in turns; lost_runs = runs done again because the watcher was kept off its
//     CPU and lost track. Run it on three CPUs: `taskset -c 2-4 ...`.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rounds.h"
#include "support/sandbox.h"
#include "vport_ring.h"

namespace {

using tavmux::bench::Counter;
using tavmux::bench::kEnumeratingRegistry;
using tavmux::bench::Pin;
using tavmux::bench::RemoveAtExit;
using tavmux::bench::StartQuietly;
using tavmux::bench::WritePatternFile;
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
  std::vector<int> cpus = tavmux::bench::Cpus(3);  // the simulator, a host, a second host
  std::string input;
  std::string half;  // kBytes / 2, for each of two senders at once
  bool ready = false;
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup;
    RemoveAtExit(s->sandbox.Directory());
    s->input = s->sandbox.Directory() + "/input.bin";
    s->half = s->sandbox.Directory() + "/half.bin";
    s->sandbox.WriteRegistry(kEnumeratingRegistry);
    s->ready = WritePatternFile(s->input, kBytes) && WritePatternFile(s->half, kBytes / 2) && access(tavmux::test::BuiltProgram("tools/tavmux").c_str(), X_OK) == 0 &&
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

void StartSink(Sink& sink, const std::string& grant, const char* wire, const std::vector<std::string>& extra = {}) {
  static int serial = 0;
  const std::string socket = Shared().sandbox.Directory() + "/sink" + std::to_string(++serial) + ".sock";
  sink.log = socket + ".log";
  std::vector<std::string> argv = {tavmux::test::BuiltProgram("sim/tavmux-sim"), "--socket", socket, "--socket-mode",
                                   "2=sink", "--die-with-parent", "--grant", grant, "--trace-file", sink.log};
  if (wire != nullptr) argv.insert(argv.end(), {"--wire", wire});
  argv.insert(argv.end(), extra.begin(), extra.end());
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

bool ExitedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Runs a program to its end, quietly, with `environment` added; true when it exited 0.
bool RunQuietly(const std::vector<std::string>& argv, const std::string& environment) {
  const pid_t child = StartQuietly(Shared().cpus[1], argv, environment);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && ExitedWell(status);
}

std::vector<std::string> HostSendArgv(const std::string& input, int socket) {
  return {tavmux::test::BuiltProgram("tools/tavmux"), "send", "--quiet", "--port", "LPT1", "--socket",
          std::to_string(socket), input};
}

bool HostSend(const Sink& sink, const std::string& input) { return RunQuietly(HostSendArgv(input, 2), sink.ports); }

// Two sends at once on sockets 2 and 3 of one link, each on its own CPU; true when both
// exited 0.
bool TwoHostSends(const Sink& sink, const std::string& input) {
  pid_t children[2];
  for (int k = 0; k < 2; ++k) children[k] = StartQuietly(Shared().cpus[1 + k], HostSendArgv(input, 2 + k), sink.ports);
  bool ok = true;
  for (const pid_t child : children) {
    int status = 0;
    ok = child > 0 && waitpid(child, &status, 0) == child && ExitedWell(status) && ok;
  }
  return ok;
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
  std::vector<std::string> extra;
  if (state.range(1) != 0) extra.push_back("--spin");
  StartSink(sink, std::to_string(state.range(0)), nullptr, extra);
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

void BM_TwoSendsOneLink(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator, tools/tavmux or spin_send");
  Sink sink;
  StartSink(sink, std::to_string(state.range(0)), nullptr, {"--socket-mode", "3=sink"});
  if (!sink.ready) return state.SkipWithError("the simulator did not start");
  std::vector<double> rates;
  std::vector<double> ratios;
  const bool ok = Alternate(
      state, kBytes, [&] { return HostSend(sink, setup.input); }, [&] { return TwoHostSends(sink, setup.half); }, "one",
      &rates, &ratios);
  StopSink(sink);
  if (!ok) return state.SkipWithError("a send failed");
  Counter(state, "of_one", ratios);
}

void BM_HostSendPacedWire(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator, tools/tavmux or spin_send");
  const Pace& pace = kPaces[state.range(0)];
  const std::string input = setup.sandbox.Directory() + "/paced" + std::to_string(state.range(0)) + ".bin";
  if (!WritePatternFile(input, pace.bytes)) return state.SkipWithError("no input file");
  Sink sink;
  std::vector<std::string> extra;
  if (state.range(2) != 0) extra.push_back("--spin");
  StartSink(sink, std::to_string(state.range(1)), pace.wire, extra);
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

// ---- Host turnaround, seen from outside both processes -----------------------------------
// A watcher on a CPU of its own maps the session's ring objects (through the simulator's
// /proc/PID/fd, read-only) and spins on their heads: it stamps a Credit command once the
// simulator has published all of it for the host, and the host's next data packet once its
// first bytes are published for the simulator. Both stamps come from the same loop, so
// what the watcher adds (a cache line's trip) falls on both ends alike.

constexpr size_t kHeaderSize = 6;  // host socket, peripheral socket, length (2), credit, control
constexpr uint8_t kCreditCode = 0x03;
constexpr int kWakeSamples = 2000;
constexpr int kTurnaroundRounds = 5;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One direction of a watched ring: how far it has been read, and the packet being cut.
struct WatchedDirection {
  const uint8_t* data = nullptr;
  const std::atomic<uint64_t>* head = nullptr;
  uint64_t seen = 0;
  std::vector<uint8_t> packet;
  int64_t startedNs = 0;  // when the first byte of `packet` was published
};

struct WatchedRing {
  ino_t inode = 0;
  WatchedDirection toHost;
  WatchedDirection toPeripheral;
};

struct Turnarounds {
  std::vector<WatchedRing> rings;
  int64_t creditAtNs = -1;  // a Credit command the host has not answered yet
  std::vector<double> us;
  bool dataSeen = false;    // the data session's ring is known: no more looking for rings
  bool lost = false;        // the watcher fell behind a ring or could not follow it
};

bool IsTransaction(const std::vector<uint8_t>& packet) { return packet[0] == 0 && packet[1] == 0; }

void OnPacket(Turnarounds& watch, bool toHost, const WatchedDirection& direction, int64_t nowNs) {
  const std::vector<uint8_t>& packet = direction.packet;
  if (toHost) {
    if (IsTransaction(packet) && packet.size() > kHeaderSize &&
        packet[kHeaderSize] == kCreditCode && watch.creditAtNs < 0) {
      watch.creditAtNs = nowNs;
    }
  } else if (!IsTransaction(packet)) {
    watch.dataSeen = true;
    if (watch.creditAtNs >= 0) watch.us.push_back(static_cast<double>(direction.startedNs - watch.creditAtNs) / 1e3);
    watch.creditAtNs = -1;
  }
}

// Reads what was published since the last look and cuts it into packets by their length fields.
void Follow(Turnarounds& watch, WatchedDirection& direction, bool toHost) {
  const uint64_t head = direction.head->load(std::memory_order_acquire);
  if (head == direction.seen) return;
  const int64_t nowNs = MonotonicNs();
  if (head - direction.seen > tavmux::vport::kRingCapacity) {
    watch.lost = true;
    return;
  }
  const uint64_t first = direction.seen;
  for (; direction.seen < head; ++direction.seen) {
    if (direction.packet.empty()) direction.startedNs = nowNs;
    direction.packet.push_back(direction.data[direction.seen & (tavmux::vport::kRingCapacity - 1)]);
    if (direction.packet.size() < 4) continue;
    const size_t length = static_cast<size_t>(direction.packet[2]) << 8 | direction.packet[3];
    if (length < kHeaderSize && !watch.dataSeen) {
      // Idle bytes before the link comes up (zeros): the first packet starts where a
      // length does.
      direction.packet.erase(direction.packet.begin());
      continue;
    }
    if (length < kHeaderSize) {
      watch.lost = true;
      return;
    }
    if (direction.packet.size() == length) {
      OnPacket(watch, toHost, direction, nowNs);
      direction.packet.clear();
    }
  }
  // The producer may have overwritten what we copied only if it got a whole ring ahead.
  if (direction.head->load(std::memory_order_acquire) - first > tavmux::vport::kRingCapacity) {
    watch.lost = true;
  }
}

// Maps the ring objects of `server` not mapped yet. Rings are followed from their first
// byte, which is still in the ring while less than a ring's worth has gone through.
void FindRings(Turnarounds& watch, pid_t server) {
  const std::string directory = "/proc/" + std::to_string(server) + "/fd";
  DIR* fds = opendir(directory.c_str());
  if (fds == nullptr) return;
  while (const dirent* entry = readdir(fds)) {
    const std::string path = directory + "/" + entry->d_name;
    char target[256] = {};
    if (readlink(path.c_str(), target, sizeof(target) - 1) <= 0 ||
        std::string(target).rfind("/memfd:tavmux-ring-", 0) != 0) {
      continue;
    }
    struct stat about {};
    if (stat(path.c_str(), &about) != 0 ||
        std::any_of(watch.rings.begin(), watch.rings.end(), [&](const WatchedRing& r) { return r.inode == about.st_ino; })) {
      continue;
    }
    // Only a ring object the server has finished: sized and sealed against shrinking (a
    // mapping of one not sized yet would fault on its first read).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat object {};
    const bool finished = fd >= 0 && fstat(fd, &object) == 0 &&
                          static_cast<uint64_t>(object.st_size) == tavmux::vport::kRingObjectSize &&
                          (fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK) != 0;
    void* map = !finished ? MAP_FAILED : mmap(nullptr, tavmux::vport::kRingObjectSize, PROT_READ, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    if (map == MAP_FAILED) continue;
    auto* header = static_cast<tavmux::vport::RingHeader*>(map);
    if (header->magic != tavmux::vport::kRingMagic || header->toHostHead.value.load() >= tavmux::vport::kRingCapacity ||
        header->toPeripheralHead.value.load() >= tavmux::vport::kRingCapacity) {
      munmap(map, tavmux::vport::kRingObjectSize);
      continue;
    }
    WatchedRing ring;
    ring.inode = about.st_ino;
    ring.toHost.data = tavmux::vport::ToHostData(header);
    ring.toHost.head = &header->toHostHead.value;
    ring.toPeripheral.data = tavmux::vport::ToPeripheralData(header);
    ring.toPeripheral.head = &header->toPeripheralHead.value;
    watch.rings.push_back(std::move(ring));  // the mapping lives until the process ends
  }
  closedir(fds);
}

enum class Watched { Done, Lost, Failed };

// Runs `tavmux send` of `input` to the sink and watches it; the turnarounds in microseconds.
// Lost: the watcher was kept off its CPU long enough for the host to lap it in the ring (the
// machine is shared), and the run tells nothing.
Watched WatchSendOnce(const Sink& sink, const std::string& input, int watcherCpu, std::vector<double>* us) {
  Pin(0, watcherCpu);
  const pid_t host = StartQuietly(Shared().cpus[1],
      {tavmux::test::BuiltProgram("tools/tavmux"), "send", "--quiet", "--port", "LPT1", input}, sink.ports);
  Turnarounds watch;
  int status = 0;
  int64_t nextCheckNs = 0;
  bool ended = false;
  while (!ended && !watch.lost) {
    for (WatchedRing& ring : watch.rings) {
      Follow(watch, ring.toHost, true);
      Follow(watch, ring.toPeripheral, false);
    }
    const int64_t nowNs = MonotonicNs();
    if (nowNs >= nextCheckNs) {
      if (!watch.dataSeen) FindRings(watch, sink.sim.pid);
      ended = waitpid(host, &status, WNOHANG) == host;
      nextCheckNs = nowNs + 2000000;
    }
  }
  if (!ended) waitpid(host, &status, 0);
  *us = std::move(watch.us);
  if (!ExitedWell(status)) return Watched::Failed;
  return watch.lost || us->empty() ? Watched::Lost : Watched::Done;
}

// The same, run again (at most three times in all) when the watcher lost track; *lost counts
// the runs it lost.
bool WatchSend(const Sink& sink, const std::string& input, int watcherCpu, std::vector<double>* us, int* lost) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Watched watched = WatchSendOnce(sink, input, watcherCpu, us);
    if (watched != Watched::Lost) return watched == Watched::Done;
    ++*lost;
  }
  return false;
}

// The baseline: one process writes an eventfd that another, asleep in poll on it, waits for;
// from the write to the sleeper's read, stamped on both sides, in microseconds. On the CPUs
// of the simulator (waker) and the host (sleeper).
bool EventfdWakes(std::vector<double>* us) {
  auto* stamps = static_cast<std::atomic<int64_t>*>(
      mmap(nullptr, 2 * sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  const int go = eventfd(0, EFD_CLOEXEC);
  const int done = eventfd(0, EFD_CLOEXEC);
  if (stamps == MAP_FAILED || go < 0 || done < 0) return false;
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    Pin(0, Shared().cpus[1]);
    uint64_t value = 0;
    pollfd wait = {go, POLLIN, 0};
    while (poll(&wait, 1, -1) == 1 && read(go, &value, sizeof(value)) == sizeof(value)) {
      stamps[1].store(MonotonicNs());
      value = 1;
      if (write(done, &value, sizeof(value)) != sizeof(value)) break;
    }
    _exit(0);
  }
  Pin(0, Shared().cpus[0]);
  bool ok = sleeper > 0;
  for (int k = 0; k < kWakeSamples && ok; ++k) {
    usleep(300);  // the sleeper is back in poll
    uint64_t value = 1;
    stamps[0].store(MonotonicNs());
    ok = write(go, &value, sizeof(value)) == sizeof(value) && read(done, &value, sizeof(value)) == sizeof(value);
    us->push_back(static_cast<double>(stamps[1].load() - stamps[0].load()) / 1e3);
  }
  if (sleeper > 0) {
    kill(sleeper, SIGTERM);
    waitpid(sleeper, nullptr, 0);
  }
  close(go);
  close(done);
  munmap(stamps, 2 * sizeof(std::atomic<int64_t>));
  return ok;
}

double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

void BM_HostTurnaround(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator, tools/tavmux or spin_send");
  // One packet of credit at a time: every Credit command finds the host out of credit and
  // asleep, so each one is a turnaround. Small packets, so that a run holds many.
  const std::string input = setup.sandbox.Directory() + "/turnaround.bin";
  if (!WritePatternFile(input, 4u << 20)) return state.SkipWithError("no input file");
  Sink sink;
  StartSink(sink, "1", nullptr, {"--max-packet", "1024"});
  if (!sink.ready) return state.SkipWithError("the simulator did not start");
  const std::vector<int> cpus = tavmux::bench::Cpus(3);
  std::vector<double> turnaroundUs, p90Us, wakeUs, ratio, samples;
  int lost = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kTurnaroundRounds && ok; ++round) {
      std::vector<double> wakes, turns;
      if (round % 2 == 0) ok = EventfdWakes(&wakes) && WatchSend(sink, input, cpus[2], &turns, &lost);
      else ok = WatchSend(sink, input, cpus[2], &turns, &lost) && EventfdWakes(&wakes);
      if (!ok) break;
      const double turn = tavmux::bench::Median(turns);
      const double wake = tavmux::bench::Median(wakes);
      turnaroundUs.push_back(turn);
      p90Us.push_back(Percentile(turns, 0.9));
      wakeUs.push_back(wake);
      ratio.push_back(turn / wake);
      samples.push_back(static_cast<double>(turns.size()));
    }
  }
  StopSink(sink);
  unlink(input.c_str());
  if (!ok) return state.SkipWithError("a send failed or the watcher lost a ring");
  Counter(state, "turn_us", turnaroundUs);
  Counter(state, "turn_p90_us", p90Us);
  Counter(state, "wake_us", wakeUs);
  Counter(state, "of_wake", ratio);
  Counter(state, "samples", samples);
  state.counters["watcher_cpu"] = cpus[2];
  state.counters["lost_runs"] = lost;
}

BENCHMARK(BM_RawSocketCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Arguments: the sink's credit window in packets; 1 when the simulator spins.
BENCHMARK(BM_HostSend64MiB)
    ->Args({4, 0})
    ->Args({32, 0})
    ->Args({4, 1})
    ->Args({32, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
// Argument: the sink's credit window in packets.
BENCHMARK(BM_TwoSendsOneLink)->Arg(4)->Arg(32)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// Arguments: the pace (0 USB 2.0, 1 ECP), the credit window; 1 when the simulator spins.
BENCHMARK(BM_HostSendPacedWire)
    ->Args({0, 4, 0})
    ->Args({0, 32, 0})
    ->Args({1, 4, 0})
    ->Args({1, 32, 0})
    ->Args({0, 4, 1})
    ->Args({0, 32, 1})
    ->Args({1, 4, 1})
    ->Args({1, 32, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_HostTurnaround)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
