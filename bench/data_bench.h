// What the data-path benchmarks share: the simulator, a raw host that speaks the same MLC
// bytes through the port library by hand (the baseline), and the module with a channel open
// on the same simulator. Each benchmark runs its raw loop and its module loop in turns, in
// the same run, and reports both rates and their ratio.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavmux/morven.h>

#include "applet/attach.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "imports/peripheral_db.h"
#include "module/module.h"
#include "support/sandbox.h"

namespace tavmux::bench {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline int32_t BenchGetNameEx(uint32_t, uint32_t, char* name) {
  std::snprintf(name, 128, "%s", "Generic Printer");
  return 1;
}
inline const PeripheralDb kBenchDb = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                      BenchGetNameEx, nullptr, nullptr, nullptr, nullptr};

// The simulator with `args`, LPT1 pointing at it, and the module attached.
struct Rig {
  test::Sandbox sandbox;
  test::Child sim;
  bool ready = false;
};

inline bool StartRig(Rig& rig, const std::vector<std::string>& args) {
  const std::string path = rig.sandbox.Directory() + "/bench.sock";
  std::vector<std::string> argv = {TAVMUX_SIM_PATH, "--socket", path, "--die-with-parent"};
  argv.insert(argv.end(), args.begin(), args.end());
  rig.sim = test::Spawn(argv);
  if (test::ReadLine(rig.sim, 10000) != "listening " + path) return false;
  // The module's link on LPT1, the raw host's on LPT2: two sessions of one simulator.
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + path + ",LPT2=sim:" + path).c_str(), 1);
  if (!ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&BenchGetNameEx)))) {
    return false;
  }
  SetPeripheralDb(&kBenchDb);
  rig.ready = true;
  return true;
}

inline void StopRig(Rig& rig) {
  if (rig.ready) {
    SetPeripheralDb(nullptr);
    ModuleDetach();
  }
  if (rig.sim.pid > 0) {
    test::Kill(rig.sim, SIGTERM);
    test::WaitExit(rig.sim, 10000);
  }
}

// --- the raw host ----------------------------------------------------------------------

struct Raw {
  int32_t handle = 0;
  uint32_t credit = 0;  // packets this host may send
};

inline bool RawWrite(const Raw& raw, const uint8_t* bytes, std::size_t n) {
  uint32_t written = 0;
  return VCOMM_WriteComm(raw.handle, bytes, static_cast<uint32_t>(n), &written) == 1 &&
         written == n;
}
inline bool RawWrite(const Raw& raw, const Bytes& bytes) {
  return RawWrite(raw, bytes.data(), bytes.size());
}

inline bool RawRead(const Raw& raw, uint8_t* into, std::size_t n) {
  std::size_t got = 0;
  for (int idle = 0; got < n && idle < 1000;) {
    uint32_t received = 0;
    VCOMM_ReadComm(raw.handle, into + got, static_cast<uint32_t>(n - got), &received);
    got += received;
    if (received == 0) {
      ++idle;
      VCOMM_WaitForInput(raw.handle, 10);
    }
  }
  return got == n;
}

// One whole packet: the header, then as many bytes as its length names.
inline bool RawPacket(const Raw& raw, Bytes* packet) {
  packet->resize(6);
  if (!RawRead(raw, packet->data(), 6)) return false;
  const std::size_t length = (static_cast<std::size_t>((*packet)[2]) << 8) | (*packet)[3];
  if (length < 6) return false;
  packet->resize(length);
  return RawRead(raw, packet->data() + 6, length - 6);
}

inline Bytes Header(uint8_t host, uint8_t peer, uint16_t length, uint8_t credit) {
  return {host, peer, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), credit, 0};
}

// Takes in one packet the peripheral sent on its own: a Credit command is counted and
// answered, the credit byte of a data packet counted. True for a data packet.
inline bool RawTakeIn(Raw& raw, const Bytes& packet) {
  raw.credit += packet[4];
  if (packet[0] != 0) return true;
  if (packet.size() == 11 && packet[6] == 0x03) {
    raw.credit += (static_cast<uint32_t>(packet[9]) << 8) | packet[10];
    (void)RawWrite(raw, Bytes{0, 0, 0, 8, 0, 0, 0x83, 0});
  }
  return false;
}

// The next reply of code `reply`, taking in whatever comes before it.
inline bool RawAwait(Raw& raw, uint8_t reply, Bytes* packet) {
  for (int i = 0; i < 100000; ++i) {
    if (!RawPacket(raw, packet)) return false;
    if ((*packet)[0] == 0 && packet->size() > 6 && (*packet)[6] == reply) return true;
    RawTakeIn(raw, *packet);
  }
  return false;
}

// Opens LPT2 in MLC mode, Init, ConfigSocket of `peer` and the channel `host` <-> `peer`,
// granting the peripheral `grant` packets.
inline bool RawOpen(Raw& raw, uint8_t host, uint8_t peer, uint16_t grant) {
  raw.handle = VCOMM_OpenComm("LPT2", -1);
  if (raw.handle <= 0) return false;
  uint8_t mode = VCOMM_MODE_MLC;
  if (VCOMM_EscapeCommFunction(raw.handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) != 1) return false;
  Bytes reply;
  if (!RawWrite(raw, Bytes{0, 0, 0, 8, 0, 0, 0x00, 0x03}) || !RawAwait(raw, 0x80, &reply)) return false;
  if (!RawWrite(raw, Bytes{0, 0, 0, 13, 0, 0, 0x07, peer, 0x08, 0x06, 0x04, 0x06, 0}) ||
      !RawAwait(raw, 0x87, &reply)) {
    return false;
  }
  if (!RawWrite(raw, Bytes{0, 0, 0, 11, 0, 0, 0x01, host, peer, static_cast<uint8_t>(grant >> 8),
                           static_cast<uint8_t>(grant)}) ||
      !RawAwait(raw, 0x81, &reply) || reply[7] != 0) {
    return false;
  }
  raw.credit = (static_cast<uint32_t>(reply[8]) << 8) | reply[9];
  return true;
}

inline void RawClose(Raw& raw) {
  if (raw.handle > 0) VCOMM_CloseComm(raw.handle);
  raw.handle = 0;
}

// --- the module ----------------------------------------------------------------------

inline ChannelId ModuleOpen(uint8_t peer, uint8_t kind, uint16_t size) {
  uint16_t id = 0;
  uint8_t level = 0;
  return ChannelOpen(7, 0, peer, kind, &size, &id, 0, 0, 0, 0, &level) == 1 ? id : 0;
}

// Seconds since `start`.
inline double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rates of both loops and their ratio (module / raw; for a round trip, module time / raw
// time), from the accumulated times of the same amount of work.
inline void Report(benchmark::State& state, double rawSeconds, double moduleSeconds,
                   double bytes, bool roundTrip) {
  if (rawSeconds <= 0 || moduleSeconds <= 0) return;
  if (roundTrip) {
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_us"] = rawSeconds / n * 1e6;
    state.counters["module_us"] = moduleSeconds / n * 1e6;
    state.counters["time_ratio"] = moduleSeconds / rawSeconds;
  } else {
    state.counters["raw_MBps"] = bytes / rawSeconds / 1e6;
    state.counters["module_MBps"] = bytes / moduleSeconds / 1e6;
    state.counters["ratio"] = rawSeconds / moduleSeconds;
  }
}

}  // namespace tavmux::bench
