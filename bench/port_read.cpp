// Reads through libmorven's virtual port against tavmux-sim, on the shared-memory rings
// (argument 1) and on the socket data path (argument 0, tavmux-sim --no-rings), each beside
// its raw baseline measured in the same run:
//   - a read with nothing waiting, against a bare non-blocking recv on a socket;
//   - a 1 KiB round trip (a write of an echoed data packet, then reading the echo back),
//     against the same bytes echoed by another process over a bare socket pair;
//   - an idle host polling the link at 1 kHz for 10 s: CPU of the host and of the simulator,
//     against the same polls on a bare socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <tavmux/morven.h>

#include "support/sandbox.h"

namespace {

using tavmux::test::Child;

struct Port {
  tavmux::test::Sandbox sandbox;
  Child sim;
  int32_t handle = 0;
  bool ready = false;
};

bool Write(int32_t handle, const std::string& bytes) {
  uint32_t written = 0;
  return VCOMM_WriteComm(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == 1;
}

std::string Read(int32_t handle, size_t size) {
  std::string got;
  std::array<char, 2048> chunk{};
  for (int tries = 0; got.size() < size && tries < 100000; ++tries) {
    uint32_t received = 0;
    VCOMM_ReadComm(handle, chunk.data(), static_cast<uint32_t>(size - got.size()), &received);
    got.append(chunk.data(), received);
    if (received == 0 && VCOMM_WaitForInput(handle, 1000) < 0) break;
  }
  return got;
}

// The simulator, a port in mode 77 with Init done and an echo channel 0x80 <-> 2 open.
void Start(Port& port, bool rings) {
  const std::string path = port.sandbox.Directory() + "/bench.sock";
  std::vector<std::string> argv = {TAVMUX_SIM_PATH, "--socket", path, "--die-with-parent", "--grant", "255"};
  if (!rings) argv.push_back("--no-rings");
  port.sim = tavmux::test::Spawn(argv, {"XDG_RUNTIME_DIR=" + port.sandbox.Directory()});
  if (tavmux::test::ReadLine(port.sim, 10000) != "listening " + path) return;
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + path).c_str(), 1);
  port.handle = VCOMM_OpenComm("LPT1", -1);
  if (port.handle <= 0) return;
  uint8_t mode = VCOMM_MODE_MLC;
  if (VCOMM_EscapeCommFunction(port.handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) != 1) return;
  if (!Write(port.handle, std::string("\x00\x00\x00\x08\x00\x00\x00\x03", 8)) || Read(port.handle, 9).size() != 9) return;
  if (!Write(port.handle, std::string("\x00\x00\x00\x0d\x00\x00\x07\x02\x08\x06\x08\x06\x00", 13)) ||
      Read(port.handle, 13).size() != 13) {
    return;
  }
  if (!Write(port.handle, std::string("\x00\x00\x00\x0b\x00\x00\x01\x80\x02\x00\xff", 11)) ||
      Read(port.handle, 10).size() != 10) {
    return;
  }
  port.ready = true;
}

void Stop(Port& port) {
  if (port.handle > 0) VCOMM_CloseComm(port.handle);
  if (port.sim.pid > 0) {
    tavmux::test::Kill(port.sim, SIGTERM);
    tavmux::test::WaitExit(port.sim, 10000);
  }
}

// Starts the port; when it does not come up, marks the benchmark skipped and cleans up.
bool StartOrSkip(Port& port, benchmark::State& state) {
  Start(port, state.range(0) != 0);
  state.SetLabel(state.range(0) != 0 ? "rings" : "socket");
  if (port.ready) return true;
  state.SkipWithError("the simulator did not come up");
  Stop(port);
  return false;
}

double NowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ---- Raw baselines ---------------------------------------------------------------------

// ns per non-blocking recv on a socket with nothing waiting.
double BareReadNothingNs() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  constexpr int kCount = 200000;
  std::array<uint8_t, 6> buffer{};
  const double start = NowNs();
  for (int i = 0; i < kCount; ++i) {
    benchmark::DoNotOptimize(recv(pair[0], buffer.data(), buffer.size(), MSG_DONTWAIT));
  }
  const double ns = (NowNs() - start) / kCount;
  close(pair[0]);
  close(pair[1]);
  return ns;
}

bool SendAll(int fd, const char* bytes, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t sent = send(fd, bytes + at, n - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, char* bytes, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t got = recv(fd, bytes + at, n - at, 0);
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

// ns per round trip of `size` bytes echoed by another process over a bare socket pair.
double BareRoundTripNs(size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const pid_t echo = fork();
  if (echo == 0) {
    close(pair[0]);
    std::string buffer(size, '\0');
    while (ReceiveAll(pair[1], buffer.data(), size) && SendAll(pair[1], buffer.data(), size)) {
    }
    _exit(0);
  }
  close(pair[1]);
  std::string packet(size, 'p');
  std::string back(size, '\0');
  constexpr int kCount = 20000;
  const double start = NowNs();
  for (int i = 0; i < kCount; ++i) {
    if (!SendAll(pair[0], packet.data(), size) || !ReceiveAll(pair[0], back.data(), size)) break;
  }
  const double ns = (NowNs() - start) / kCount;
  close(pair[0]);
  waitpid(echo, nullptr, 0);
  return ns;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds (user and system) a child has used so far, from /proc.
double ChildCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Calls `poll` once per ms, on the ms, for `seconds`; returns the polls made.
template <typename Poll>
int PollAt1kHz(double seconds, Poll poll) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const int count = static_cast<int>(seconds * 1000);
  for (int i = 0; i < count; ++i) {
    poll();
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return count;
}

// ---- Through the port library -----------------------------------------------------------

// Our time per iteration since `start`, beside the raw baseline's.
void ReportAgainstBare(benchmark::State& state, double start, double bareNs) {
  const double ours = (NowNs() - start) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["bare_ns"] = bareNs;
  state.counters["x_bare"] = bareNs > 0 ? ours / bareNs : 0;
}

void BM_ReadNothingWaiting(benchmark::State& state) {
  Port port;
  if (!StartOrSkip(port, state)) return;
  const double bare = BareReadNothingNs();
  std::array<uint8_t, 6> buffer{};
  const double start = NowNs();
  for (auto _ : state) {
    uint32_t received = 0;
    VCOMM_ReadComm(port.handle, buffer.data(), buffer.size(), &received);
    benchmark::DoNotOptimize(received);
  }
  ReportAgainstBare(state, start, bare);
  Stop(port);
}
BENCHMARK(BM_ReadNothingWaiting)->Arg(1)->Arg(0);

void BM_RoundTrip1KiB(benchmark::State& state) {
  Port port;
  if (!StartOrSkip(port, state)) return;
  // One credit unit goes back with every data packet, so the echo channel never runs dry.
  std::string packet("\x80\x02\x04\x06\x01\x00", 6);
  packet += std::string(1024, 'p');
  const double bare = BareRoundTripNs(packet.size());
  const double start = NowNs();
  for (auto _ : state) {
    if (!Write(port.handle, packet) || Read(port.handle, packet.size()).size() != packet.size()) {
      state.SkipWithError("the echo did not come back");
      break;
    }
  }
  ReportAgainstBare(state, start, bare);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
  Stop(port);
}
BENCHMARK(BM_RoundTrip1KiB)->Arg(1)->Arg(0);

// An idle host that polls its link once per ms (a read with nothing waiting) for 10 s:
// percent of a core used by the host and by the simulator, beside the same polls on a bare
// socket. Measured once: it is a rate over wall time, not a per-call cost.
void BM_IdlePoll1kHz(benchmark::State& state) {
  Port port;
  if (!StartOrSkip(port, state)) return;
  constexpr double kSeconds = 10;
  std::array<uint8_t, 6> buffer{};
  for (auto _ : state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    double cpu = ProcessCpuSeconds();
    PollAt1kHz(kSeconds, [&] { benchmark::DoNotOptimize(recv(pair[0], buffer.data(), buffer.size(), MSG_DONTWAIT)); });
    const double bareHost = ProcessCpuSeconds() - cpu;
    close(pair[0]);
    close(pair[1]);

    cpu = ProcessCpuSeconds();
    const double simStart = ChildCpuSeconds(port.sim.pid);
    PollAt1kHz(kSeconds, [&] {
      uint32_t received = 0;
      VCOMM_ReadComm(port.handle, buffer.data(), buffer.size(), &received);
      benchmark::DoNotOptimize(received);
    });
    const double host = ProcessCpuSeconds() - cpu;
    const double sim = ChildCpuSeconds(port.sim.pid) - simStart;
    state.counters["bare_host_pct"] = 100 * bareHost / kSeconds;
    state.counters["host_pct"] = 100 * host / kSeconds;
    state.counters["sim_pct"] = 100 * sim / kSeconds;
  }
  Stop(port);
}
BENCHMARK(BM_IdlePoll1kHz)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
