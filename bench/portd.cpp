// Calls through tavmux-portd over a fake USB printer node that answers at once, beside the
// same calls to tavmux-sim measured in the same run, in alternating batches (the daemon
// should add no more than 20 %; x_sim is the ratio):
//   - a read with nothing waiting;
//   - a 2 KiB write round trip: a data packet written on an echo channel and its echo read
//     back, so the bytes cross the daemon and its device both ways.
// Both peripherals are the same logic (the simulator's), so the difference is the daemon's
// device layer and its session handling.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavmux/morven.h>

#include "rounds.h"
#include "support/sandbox.h"

namespace {

using tavmux::test::Child;

bool Write(int32_t handle, const std::string& bytes) {
  uint32_t written = 0;
  return VCOMM_WriteComm(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == 1;
}

std::string Read(int32_t handle, size_t size) {
  std::string got;
  std::array<char, 4096> chunk{};
  for (int tries = 0; got.size() < size && tries < 100000; ++tries) {
    uint32_t received = 0;
    VCOMM_ReadComm(handle, chunk.data(), static_cast<uint32_t>(std::min(size - got.size(), chunk.size())), &received);
    got.append(chunk.data(), received);
    if (received == 0 && VCOMM_WaitForInput(handle, 1000) < 0) break;
  }
  return got;
}

double NowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Mode 77, Init, and an echo channel 0x80 <-> 2 with 2 KiB packets and credit to spare.
bool PrepareLink(int32_t handle) {
  uint8_t mode = VCOMM_MODE_MLC;
  if (VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) != 1) return false;
  if (!Write(handle, std::string("\x00\x00\x00\x08\x00\x00\x00\x03", 8)) || Read(handle, 9).size() != 9) return false;
  if (!Write(handle, std::string("\x00\x00\x00\x0d\x00\x00\x07\x02\x08\x06\x08\x06\x00", 13)) ||
      Read(handle, 13).size() != 13) {
    return false;
  }
  return Write(handle, std::string("\x00\x00\x00\x0b\x00\x00\x01\x80\x02\x00\xff", 11)) &&
         Read(handle, 10).size() == 10;
}

// CPU time (user + system) a process has used, in ns; -1 when it cannot be read.
double ProcessCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (pid <= 0 || !std::getline(in, text)) return -1;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The fake daemon libmorven started for this sandbox (its socket lies in the directory) and,
// when `device` is given, for that device.
pid_t FindDaemon(const std::string& directory, const std::string& device = "") {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("fake_portd") != std::string::npos && cmdline.find(directory) != std::string::npos &&
        cmdline.find(device) != std::string::npos) {
      found = pid;
    }
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

// The simulator on LPT1 and the daemon over a fake USB node on LPT2, both with their links up.
struct Ports {
  tavmux::test::Sandbox sandbox;
  Child sim;
  int32_t simHandle = 0;
  int32_t daemonHandle = 0;
  pid_t daemon = -1;
  bool ready = false;
};

void Start(Ports& ports) {
  const std::string dir = ports.sandbox.Directory();
  const std::string path = dir + "/bench.sock";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // the rings and the daemon's socket
  ports.sim = tavmux::test::Spawn({TAVMUX_SIM_PATH, "--socket", path, "--die-with-parent", "--grant", "255"});
  if (tavmux::test::ReadLine(ports.sim, 10000) != "listening " + path) return;
  setenv("TAVMUX_PORTD", tavmux::test::BuiltProgram("tests/portd/fake_portd").c_str(), 1);
  setenv("TAVMUX_FAKE_NODES", "/dev/fake/lp0", 1);
  setenv("TAVMUX_FAKE_SIM", "--grant 255", 1);
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + path + ",LPT2=usb:/dev/fake/lp0").c_str(), 1);
  ports.simHandle = VCOMM_OpenComm("LPT1", -1);
  ports.daemonHandle = VCOMM_OpenComm("LPT2", -1);
  ports.ready = ports.simHandle > 0 && ports.daemonHandle > 0 && PrepareLink(ports.simHandle) &&
                PrepareLink(ports.daemonHandle);
  ports.daemon = FindDaemon(dir);
}

void Stop(Ports& ports) {
  if (ports.simHandle > 0) VCOMM_CloseComm(ports.simHandle);
  if (ports.daemonHandle > 0) VCOMM_CloseComm(ports.daemonHandle);  // the daemon goes when idle
  if (ports.sim.pid > 0) {
    tavmux::test::Kill(ports.sim, SIGTERM);
    tavmux::test::WaitExit(ports.sim, 10000);
  }
}

bool StartOrSkip(Ports& ports, benchmark::State& state) {
  Start(ports);
  if (ports.ready) return true;
  state.SkipWithError("the simulator or the daemon did not come up");
  Stop(ports);
  return false;
}

void ReadNothing(int32_t handle) {
  std::array<uint8_t, 6> buffer{};
  uint32_t received = 0;
  VCOMM_ReadComm(handle, buffer.data(), buffer.size(), &received);
  benchmark::DoNotOptimize(received);
}

// One credit unit goes back with every data packet, so the echo channel never runs dry.
std::string EchoPacket() {
  std::string packet("\x80\x02\x08\x06\x01\x00", 6);
  return packet + std::string(2048, 'p');
}

bool RoundTrip(int32_t handle, const std::string& packet) {
  return Write(handle, packet) && Read(handle, packet.size()).size() == packet.size();
}

// The daemon and the simulator take turns in batches of `batch` calls, so that a change in
// the machine's load falls on both alike. Returns false when a call failed.
template <typename Call>
bool Alternate(benchmark::State& state, int batch, Call call, double* daemonNs, double* simNs) {
  double daemonTotal = 0;
  double simTotal = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    double start = NowNs();
    for (int i = 0; i < batch; ++i) {
      if (!call(true)) return false;
    }
    daemonTotal += NowNs() - start;
    start = NowNs();
    for (int i = 0; i < batch; ++i) {
      if (!call(false)) return false;
    }
    simTotal += NowNs() - start;
    calls += batch;
  }
  *daemonNs = daemonTotal / static_cast<double>(std::max<int64_t>(1, calls));
  *simNs = simTotal / static_cast<double>(std::max<int64_t>(1, calls));
  return true;
}

void Report(benchmark::State& state, double daemonNs, double simNs) {
  state.counters["daemon_ns"] = daemonNs;
  state.counters["sim_ns"] = simNs;
  state.counters["x_sim"] = simNs > 0 ? daemonNs / simNs : 0;
}

void BM_PortdReadNothingWaiting(benchmark::State& state) {
  Ports ports;
  if (!StartOrSkip(ports, state)) return;
  double daemonNs = 0;
  double simNs = 0;
  Alternate(state, 256, [&](bool daemon) {
    ReadNothing(daemon ? ports.daemonHandle : ports.simHandle);
    return true;
  }, &daemonNs, &simNs);
  Report(state, daemonNs, simNs);
  Stop(ports);
}
BENCHMARK(BM_PortdReadNothingWaiting);

void BM_PortdWrite2KiBRoundTrip(benchmark::State& state) {
  Ports ports;
  if (!StartOrSkip(ports, state)) return;
  const std::string packet = EchoPacket();
  double daemonNs = 0;
  double simNs = 0;
  const double daemonCpu = ProcessCpuNs(ports.daemon);
  const double simCpu = ProcessCpuNs(ports.sim.pid);
  if (!Alternate(state, 16, [&](bool daemon) { return RoundTrip(daemon ? ports.daemonHandle : ports.simHandle, packet); },
                 &daemonNs, &simNs)) {
    state.SkipWithError("an echo did not come back");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 2 * 2048);
  Report(state, daemonNs, simNs);
  // What the serving side spent per round trip (the clock ticks are coarse: a long run helps).
  const double trips = static_cast<double>(std::max<int64_t>(1, state.iterations() * 16));
  if (daemonCpu >= 0) state.counters["daemon_cpu_ns"] = (ProcessCpuNs(ports.daemon) - daemonCpu) / trips;
  if (simCpu >= 0) state.counters["sim_cpu_ns"] = (ProcessCpuNs(ports.sim.pid) - simCpu) / trips;
  Stop(ports);
}
BENCHMARK(BM_PortdWrite2KiBRoundTrip);

// Times the threads of a process were switched out, for whatever reason (a sleep that ended
// is one); -1 when the process is gone.
double ContextSwitches(pid_t pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return -1;
  double total = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + entry->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(tasks);
  return total;
}

// Wake-ups a second of a daemon that holds a link in mode 77 with nothing to say, over 10 s
// windows (median of three, lowest and highest beside it): on the fake USB node, whose input
// the daemon waits for in poll, and beside it, over the same windows, on a fake parallel port
// without an interrupt descriptor, which the daemon must look at on its tick. A window
// counts every switch of every thread of the daemon.
void BM_PortdIdleWakeupsPerSecond(benchmark::State& state) {
  tavmux::test::Sandbox sandbox;
  const std::string dir = sandbox.Directory();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("TAVMUX_PORTD", tavmux::test::BuiltProgram("tests/portd/fake_portd").c_str(), 1);
  setenv("TAVMUX_FAKE_NODES", "/dev/fake/lp0,/dev/fake/parport0", 1);
  setenv("TAVMUX_FAKE_SIM", "--grant 4", 1);
  setenv("TAVMUX_PORTS", "LPT2=usb:/dev/fake/lp0,LPT3=parport:/dev/fake/parport0", 1);
  const int32_t usb = VCOMM_OpenComm("LPT2", -1);
  const int32_t parport = VCOMM_OpenComm("LPT3", -1);
  const pid_t usbDaemon = FindDaemon(dir, "usb:/dev/fake/lp0");
  const pid_t parportDaemon = FindDaemon(dir, "parport:/dev/fake/parport0");
  if (usb <= 0 || parport <= 0 || !PrepareLink(usb) || !PrepareLink(parport) || usbDaemon <= 0 ||
      parportDaemon <= 0) {
    state.SkipWithError("the daemons or their links did not come up");
  } else {
    std::vector<double> usbRates;
    std::vector<double> tickRates;
    constexpr double kWindowSeconds = 10;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the bring-up's traffic over
    for (auto _ : state) {
      for (int window = 0; window < 3; ++window) {
        const double usbBefore = ContextSwitches(usbDaemon);
        const double tickBefore = ContextSwitches(parportDaemon);
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
        usbRates.push_back((ContextSwitches(usbDaemon) - usbBefore) / kWindowSeconds);
        tickRates.push_back((ContextSwitches(parportDaemon) - tickBefore) / kWindowSeconds);
      }
    }
    tavmux::bench::Counter(state, "usb_poll_per_s", usbRates);
    tavmux::bench::Counter(state, "parport_tick_per_s", tickRates);
  }
  if (usb > 0) VCOMM_CloseComm(usb);
  if (parport > 0) VCOMM_CloseComm(parport);
}
BENCHMARK(BM_PortdIdleWakeupsPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
