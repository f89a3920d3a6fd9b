// Stream channel throughput against tavmux-sim, each beside its raw baseline in the same
// run: the same packets written or read by hand through the port library, with the same
// credit exchanges.
//   BM_StreamWrite: 2048-byte payloads (6-byte headers) to a sink socket; the module writes
//     with ChannelWrite, polling when the credit is spent.
//   BM_StreamRead: 1024-byte packets from a producing socket, one packet per poll, read with
//     ChannelRead; the module gives each freed unit back at the next poll (a Credit exchange
//     per packet), and the raw loop does the same.
#include "data_bench.h"

namespace tavmux::bench {
namespace {

constexpr int kBatch = 64;  // packets per turn of each loop
constexpr uint16_t kPayload = 2048;

void BM_StreamWrite(benchmark::State& state) {
  Rig rig;
  Raw raw;
  const Bytes payload(kPayload, 0x5A);
  ChannelId id = 0;
  if (!StartRig(rig, {"--socket-mode", "3=sink", "--grant", "255"}) ||
      !RawOpen(raw, 0x80, 3, 0) || (id = ModuleOpen(3, 1, 0)) == 0) {
    state.SkipWithError("the simulator or the channels did not come up");
    RawClose(raw);
    StopRig(rig);
    return;
  }
  const Bytes header = Header(0x80, 3, kPayload + 6, 0);
  double rawSeconds = 0;
  double moduleSeconds = 0;
  Bytes packet;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      while (raw.credit == 0) {
        if (!RawPacket(raw, &packet)) break;
        RawTakeIn(raw, packet);
      }
      if (!RawWrite(raw, header) || !RawWrite(raw, payload)) {
        state.SkipWithError("a raw write failed");
        break;
      }
      --raw.credit;
    }
    rawSeconds += Since(start);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      int32_t n = ChannelWrite(id, payload.data(), kPayload, 0, 0);
      for (int tries = 0; n == 0 && tries < 100000; ++tries) {
        PollChannels();
        n = ChannelWrite(id, payload.data(), kPayload, 0, 0);
      }
      if (n != kPayload) {
        state.SkipWithError("a module write failed");
        break;
      }
    }
    moduleSeconds += Since(start);
  }
  Report(state, rawSeconds, moduleSeconds,
         static_cast<double>(state.iterations()) * kBatch * kPayload, false);
  ChannelClose(id);
  RawClose(raw);
  StopRig(rig);
}
BENCHMARK(BM_StreamWrite)->UseRealTime();

void BM_StreamRead(benchmark::State& state) {
  Rig rig;
  Raw raw;
  ChannelId id = 0;
  // Enough bytes for any run; each session produces its own.
  if (!StartRig(rig, {"--socket-mode", "2=produce", "--produce-bytes", "2000000000"}) ||
      !RawOpen(raw, 0x80, 2, 16) || (id = ModuleOpen(2, 1, 16 * 1024)) == 0) {
    state.SkipWithError("the simulator or the channels did not come up");
    RawClose(raw);
    StopRig(rig);
    return;
  }
  std::vector<uint8_t> buffer(65535);
  double rawSeconds = 0;
  double moduleSeconds = 0;
  double bytes = 0;
  Bytes packet;
  uint16_t owed = 0;  // units read and not yet given back
  bool awaiting = false;
  for (auto _ : state) {
    const double before = bytes;
    Clock::time_point start = Clock::now();
    // As the module does: every unit read is given back in one Credit command, whose reply
    // is awaited; data that comes meanwhile is read and given back by the next one.
    for (int got = 0; got < kBatch || awaiting;) {
      if (!awaiting && owed != 0) {
        const Bytes grant = {0, 0, 0, 11, 0, 0, 0x03, 0x80, 2, static_cast<uint8_t>(owed >> 8),
                             static_cast<uint8_t>(owed)};
        if (!RawWrite(raw, grant)) break;
        owed = 0;
        awaiting = true;
      }
      if (!RawPacket(raw, &packet)) {
        state.SkipWithError("a raw read failed");
        break;
      }
      if (packet[0] == 0) {
        awaiting = false;  // the Credit reply
      } else {
        ++got;
        ++owed;
        bytes += static_cast<double>(packet.size() - 6);
      }
    }
    rawSeconds += Since(start);
    start = Clock::now();
    // The same number of bytes through the module.
    for (double left = bytes - before; left > 0;) {
      PollChannels();
      const int32_t n = ChannelRead(id, buffer.data(), 65535, 0, 0);
      if (n < 0) {
        state.SkipWithError("a module read failed");
        break;
      }
      left -= n;
    }
    moduleSeconds += Since(start);
  }
  Report(state, rawSeconds, moduleSeconds, bytes, false);
  ChannelClose(id);
  RawClose(raw);
  StopRig(rig);
}
BENCHMARK(BM_StreamRead)->UseRealTime();

}  // namespace
}  // namespace tavmux::bench

BENCHMARK_MAIN();
