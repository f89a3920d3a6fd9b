// A reply wait that times out: the lock is held for packetTimeout, but the processor must
// sleep meanwhile. Reports the CPU seconds the wait burns per second of wall time.
//
// The port is one end of a socket pair that nobody writes to; reads never block and the
// wait for input sleeps in poll(), as libmorven's real back-ends do.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <benchmark/benchmark.h>

#include "applet/attach.h"
#include "imports/port_io.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "support/sandbox.h"

namespace {

int pairFds[2] = {-1, -1};
uint32_t lastError = 0;

int32_t OpenComm(const char*, int32_t) { return pairFds[0]; }
int32_t CloseComm(int32_t) { return 1; }
int32_t ReadComm(int32_t port, void* buffer, uint32_t count, uint32_t* received) {
  const ssize_t n = count == 0 ? 0 : recv(port, buffer, count, MSG_DONTWAIT);
  *received = n > 0 ? static_cast<uint32_t>(n) : 0;
  if (*received == count) {
    lastError = 0;
    return 1;
  }
  lastError = 512;
  return 0;
}
int32_t WriteComm(int32_t, const void*, uint32_t count, uint32_t* written) {
  *written = count;
  return 1;
}
int32_t EscapeComm(int32_t, uint32_t, void*, void*) { return 1; }
uint32_t LastError(int32_t) { return lastError; }
int32_t WaitForInput(int32_t port, uint32_t timeoutMs) {
  pollfd fd = {port, POLLIN, 0};
  const int r = poll(&fd, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

constexpr tavmux::PortIo kSocketPort = {OpenComm, CloseComm, ReadComm, WriteComm,
                                        EscapeComm, LastError, WaitForInput};

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_ReplyWaitTimesOut(benchmark::State& state) {
  tavmux::test::Sandbox sandbox;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pairFds) != 0 || !tavmux::ModuleAttach(0)) {
    state.SkipWithError("no socket pair or module");
    return;
  }
  tavmux::SetPortIo(&kSocketPort);
  tavmux::Process().packetTimeout = 1000;
  tavmux::LockState();
  tavmux::PortLink& link = tavmux::State().portLinks[0];
  link.port = pairFds[0];
  link.initialized = 1;

  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    link.awaitedReply = 4;
    const double cpuStart = CpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    const int result = tavmux::AwaitReply(0, 0, 0x84);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += CpuSeconds() - cpuStart;
    if (result != 1) state.SkipWithError("the wait did not time out");
  }
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
  state.counters["wall_s_per_wait"] =
      benchmark::Counter(wall, benchmark::Counter::kAvgIterations);

  link.port = 0;
  link.initialized = 0;
  link.awaitedReply = tavmux::kNoReplyAwaited;
  tavmux::UnlockState();
  tavmux::SetPortIo(nullptr);
  tavmux::ModuleDetach();
  close(pairFds[0]);
  close(pairFds[1]);
}
BENCHMARK(BM_ReplyWaitTimesOut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
