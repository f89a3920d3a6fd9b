// Reads through libmorven's virtual port against tavmux-sim: a read is a round trip to the
// simulator, so that a handle works in every process. Measures a read with nothing waiting
// and a 1 KiB round trip (a write of an echoed data packet, then reading the echo back).
#include <signal.h>

#include <array>
#include <cstdlib>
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
void Start(Port& port) {
  const std::string path = port.sandbox.Directory() + "/bench.sock";
  port.sim = tavmux::test::Spawn({TAVMUX_SIM_PATH, "--socket", path, "--die-with-parent", "--grant", "255"});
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
  Start(port);
  if (port.ready) return true;
  state.SkipWithError("the simulator did not come up");
  Stop(port);
  return false;
}

void BM_ReadNothingWaiting(benchmark::State& state) {
  Port port;
  if (!StartOrSkip(port, state)) return;
  std::array<uint8_t, 6> buffer{};
  for (auto _ : state) {
    uint32_t received = 0;
    VCOMM_ReadComm(port.handle, buffer.data(), buffer.size(), &received);
    benchmark::DoNotOptimize(received);
  }
  Stop(port);
}
BENCHMARK(BM_ReadNothingWaiting);

void BM_RoundTrip1KiB(benchmark::State& state) {
  Port port;
  if (!StartOrSkip(port, state)) return;
  // One credit unit goes back with every data packet, so the echo channel never runs dry.
  std::string packet("\x80\x02\x04\x06\x01\x00", 6);
  packet += std::string(1024, 'p');
  for (auto _ : state) {
    if (!Write(port.handle, packet) || Read(port.handle, packet.size()).size() != packet.size()) {
      state.SkipWithError("the echo did not come back");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
  Stop(port);
}
BENCHMARK(BM_RoundTrip1KiB);

}  // namespace

BENCHMARK_MAIN();
