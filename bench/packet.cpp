// Packet channel request/answer round trip against tavmux-sim, beside its raw baseline in the
// same run: the same 1024-byte packet written (header, then payload, with one credit for the
// peripheral) and its echo read back by hand through the port library. The module writes
// with ChannelWrite and polls until ChannelRead returns the echo.
#include "data_bench.h"

namespace tavmux::bench {
namespace {

constexpr uint16_t kPayload = 1024;

void BM_PacketRoundTrip(benchmark::State& state) {
  Rig rig;
  Raw raw;
  ChannelId id = 0;
  if (!StartRig(rig, {"--socket-mode", "5=echo"}) || !RawOpen(raw, 0x8A, 5, 1) ||
      (id = ModuleOpen(5, 2, 1)) == 0) {
    state.SkipWithError("the simulator or the channels did not come up");
    RawClose(raw);
    StopRig(rig);
    return;
  }
  const Bytes payload(kPayload, 0x3C);
  const Bytes header = Header(0x8A, 5, kPayload + 6, 1);
  std::vector<uint8_t> back(65535);
  double rawSeconds = 0;
  double moduleSeconds = 0;
  Bytes packet;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bool ok = true;
    while (raw.credit == 0 && (ok = RawPacket(raw, &packet))) RawTakeIn(raw, packet);
    ok = ok && RawWrite(raw, header) && RawWrite(raw, payload);
    --raw.credit;
    bool echoed = false;
    while (ok && !echoed && (ok = RawPacket(raw, &packet))) {
      echoed = RawTakeIn(raw, packet) && packet.size() == kPayload + 6u;
    }
    rawSeconds += Since(start);
    start = Clock::now();
    ok = ok && ChannelWrite(id, payload.data(), kPayload, 0, 0) == kPayload;
    int32_t n = -15;
    for (int tries = 0; ok && n == -15 && tries < 1000000; ++tries) {
      PollChannels();
      n = ChannelRead(id, back.data(), 65535, 0, 0);
    }
    moduleSeconds += Since(start);
    if (!ok || n != kPayload) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  Report(state, rawSeconds, moduleSeconds, 0, true);
  ChannelClose(id);
  RawClose(raw);
  StopRig(rig);
}
BENCHMARK(BM_PacketRoundTrip)->UseRealTime();

}  // namespace
}  // namespace tavmux::bench

BENCHMARK_MAIN();
