// One idle poll of one open link against tavmux-sim, beside one bare read of the same port
// handle with nothing waiting, measured alternately in the same run. An idle poll is one
// read attempt plus the lock and the pass over the ports: the ratio shows what the module
// adds to the port's own round trip.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <tavmux/applet.h>
#include <tavmux/morven.h>

#include "applet/attach.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "imports/peripheral_db.h"
#include "imports/port_io.h"
#include "module/module.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

int32_t BenchGetNameEx(uint32_t, uint32_t, char* name) {
  std::snprintf(name, 128, "%s", "Generic Printer");
  return 1;
}
const tavmux::PeripheralDb kBenchDb = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                       BenchGetNameEx, nullptr, nullptr, nullptr, nullptr};

// The simulator and the module with one stream channel open to a sink socket, so that
// nothing ever waits on the port.
struct Link {
  tavmux::test::Sandbox sandbox;
  tavmux::test::Child sim;
  uint16_t channelId = 0;
  bool attached = false;
  bool open = false;
};

bool Start(Link& link) {
  const std::string path = link.sandbox.Directory() + "/bench.sock";
  link.sim = tavmux::test::Spawn({TAVMUX_SIM_PATH, "--socket", path, "--die-with-parent",
                                  "--socket-mode", "2=sink"});
  if (tavmux::test::ReadLine(link.sim, 10000) != "listening " + path) return false;
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + path).c_str(), 1);
  link.attached = tavmux::ModuleAttach(
      tavmux::platform::ModuleInstanceOf(reinterpret_cast<const void*>(&BenchGetNameEx)));
  if (!link.attached) return false;
  tavmux::SetPeripheralDb(&kBenchDb);
  uint16_t ring = 2048;
  uint8_t level = 0;
  link.open = tavmux::ChannelOpen(7, 0, 2, 1, &ring, &link.channelId, 0, 0, 0, 0, &level) == 1;
  return link.open;
}

void Stop(Link& link) {
  if (link.open) tavmux::ChannelClose(link.channelId);
  if (link.attached) {
    tavmux::SetPeripheralDb(nullptr);
    tavmux::ModuleDetach();
  }
  if (link.sim.pid > 0) {
    tavmux::test::Kill(link.sim, SIGTERM);
    tavmux::test::WaitExit(link.sim, 10000);
  }
  unsetenv("TAVMUX_PORTS");
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void BM_IdlePollBesideBareRead(benchmark::State& state) {
  Link link;
  if (!Start(link)) {
    state.SkipWithError("the simulator or the channel did not come up");
    Stop(link);
    return;
  }
  tavmux::LockState();
  const int32_t handle = tavmux::State().portLinks[0].port;
  tavmux::UnlockState();
  uint8_t buffer[6];
  double pollSeconds = 0;
  double readSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(MLCPollChannels());
    const Clock::time_point t1 = Clock::now();
    uint32_t received = 0;
    benchmark::DoNotOptimize(VCOMM_ReadComm(handle, buffer, sizeof(buffer), &received));
    const Clock::time_point t2 = Clock::now();
    if (received != 0) {
      state.SkipWithError("bytes were waiting on the port");
      break;
    }
    pollSeconds += Seconds(t0, t1);
    readSeconds += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0 && readSeconds > 0) {
    state.counters["poll_ns"] = pollSeconds / n * 1e9;
    state.counters["bare_read_ns"] = readSeconds / n * 1e9;
    state.counters["ratio"] = pollSeconds / readSeconds;
  }
  Stop(link);
}
BENCHMARK(BM_IdlePollBesideBareRead)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
