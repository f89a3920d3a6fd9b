// `tavmux send` of 64 MiB to a simulated print sink, the whole program from start to exit,
// beside its raw baseline: the same bytes from the same file through a bare local stream
// socket to a process that discards them. The host's figure carries its ratio to the
// baseline measured in the same run. Two sinks: LPT1 grants credit for 4 packets at a time
// (the simulator's default), LPT2 for 32, since the peripheral's credit window, with one
// poll round trip per grant, sets the pace of a stream.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/sandbox.h"

namespace {

using tavmux::test::Child;

constexpr std::size_t kBytes = 64u << 20;

struct Setup {
  tavmux::test::Sandbox sandbox;
  Child sims[2];
  std::string input;
  bool ready = false;
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->input = s->sandbox.Directory() + "/input.bin";
    const int fd = open(s->input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> chunk(1u << 20);
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 7 + 3);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < kBytes; done += chunk.size()) {
      written = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    if (fd >= 0) close(fd);
    // Enumeration on, so that the host finds the simulated peripheral.
    s->sandbox.WriteRegistry(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\"
        "Transport\\MLC]\n\"Enumerate\"=dword:00000001\n");
    std::string ports;
    bool listening = true;
    const char* grants[2] = {"4", "32"};
    for (int k = 0; k < 2; ++k) {
      const std::string socket = s->sandbox.Directory() + "/lpt" + std::to_string(k + 1) + ".sock";
      s->sims[k] = tavmux::test::Spawn({tavmux::test::BuiltProgram("sim/tavmux-sim"), "--socket",
                                        socket, "--socket-mode", "2=sink", "--die-with-parent",
                                        "--grant", grants[k]});
      listening = listening && tavmux::test::ReadLine(s->sims[k], 10000).rfind("listening", 0) == 0;
      ports += (k == 0 ? "LPT1=sim:" : ",LPT2=sim:") + socket;
    }
    setenv("TAVMUX_PORTS", ports.c_str(), 1);
    s->ready = written && listening && access(tavmux::test::BuiltProgram("tools/tavmux").c_str(), X_OK) == 0;
    return s;
  }();
  return *setup;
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

bool HostSend(const std::string& input, const char* port) {
  const pid_t child = fork();
  if (child == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    const std::string program = tavmux::test::BuiltProgram("tools/tavmux");
    execl(program.c_str(), program.c_str(), "send", "--quiet", "--port", port, input.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RawSocketCopy64MiB(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator or tools/tavmux");
  for (auto _ : state) {
    if (!RawCopy(setup.input)) return state.SkipWithError("the raw copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_HostSend64MiB(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.ready) return state.SkipWithError("no input file, simulator or tools/tavmux");
  // The baseline of this run, measured right before.
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < 3; ++k) RawCopy(setup.input);
  const double rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 3;
  double hostSeconds = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    if (!HostSend(setup.input, state.range(0) == 1 ? "LPT1" : "LPT2")) {
      return state.SkipWithError("tavmux send failed");
    }
    hostSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  }
  hostSeconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["MiB/s"] = static_cast<double>(kBytes) / (1u << 20) / hostSeconds;
  state.counters["raw_MiB/s"] = static_cast<double>(kBytes) / (1u << 20) / rawSeconds;
  // The share of the bare copy's speed that the host reaches with the same bytes.
  state.counters["of_raw"] = rawSeconds / hostSeconds;
}

BENCHMARK(BM_RawSocketCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Argument: the port (1: 4 packets of credit at a time, 2: 32).
BENCHMARK(BM_HostSend64MiB)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
