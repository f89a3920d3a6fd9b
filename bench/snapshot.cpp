// What a snapshot of the whole table costs, with every stream and packet channel record in
// use (ten streams and ten packet channels open on the simulator), beside its raw baseline in
// the same run:
//   baseline_us   a plain copy of the same records (the shared state and the engine's
//                 counters), no lock;
//   locked_us     the lock taken, those records copied, the lock given back: how long a
//                 snapshot keeps the engine out;
//   snapshot_us   the whole TavmuxTakeSnapshot call, views and the port map included.
// Rounds alternate the three loops; each counter is the median of the rounds with the
// lowest and highest beside it (_lo, _hi). Run it pinned: taskset -c N bench_snapshot.
#include <memory>

#include <tavmux/snapshot.h>

#include "data_bench.h"
#include "module/shared_state.h"
#include "rounds.h"

namespace tavmux::bench {
namespace {

constexpr int kPerRound = 2000;

struct Copied {
  SharedState state;
  EngineStats stats;
};

// Microseconds per call of `body` over kPerRound calls.
template <typename Body>
double PerCallUs(Body body) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPerRound; ++i) body();
  return Since(start) / kPerRound * 1e6;
}

void BM_SnapshotFullTable(benchmark::State& state) {
  Rig rig;
  std::vector<ChannelId> opened;
  bool up = StartRig(rig, {});
  // A link takes ten peripheral sockets: the streams on LPT1, the packet channels on LPT2,
  // each on sockets 2-11 (all echo).
  for (int k = 0; up && k < TAVMUX_SNAPSHOT_CHANNELS; ++k) {
    const bool stream = k < TAVMUX_SNAPSHOT_CHANNELS / 2;
    uint16_t size = stream ? 4096 : 1;
    uint16_t id = 0;
    uint8_t level = 0;
    up = ChannelOpen(7, stream ? 0 : 1, 2 + k % 10, stream ? 1 : 2, &size, &id, 0, 0, 0, 0, &level) == 1;
    if (up) opened.push_back(id);
  }
  TavmuxSnapshot snapshot{};
  snapshot.size = sizeof(snapshot);
  int inUse = 0;
  if (up && TavmuxTakeSnapshot(&snapshot) == 1) {
    for (const TavmuxChannelView& c : snapshot.channels) inUse += c.inUse;
  }
  if (inUse != TAVMUX_SNAPSHOT_CHANNELS) {
    state.SkipWithError(("the table could not be filled: " + std::to_string(opened.size()) + " opened, " +
                         std::to_string(inUse) + " in the snapshot").c_str());
  } else {
    auto copied = std::make_unique<Copied>();
    std::vector<double> baseline, locked, whole;
    for (auto _ : state) {
      baseline.push_back(PerCallUs([&] {
        std::memcpy(&copied->state, &State(), sizeof(SharedState));
        std::memcpy(&copied->stats, &Process().segment->stats, sizeof(EngineStats));
        benchmark::DoNotOptimize(copied.get());
      }));
      locked.push_back(PerCallUs([&] {
        LockState();
        std::memcpy(&copied->state, &State(), sizeof(SharedState));
        std::memcpy(&copied->stats, &Process().segment->stats, sizeof(EngineStats));
        UnlockState();
        benchmark::DoNotOptimize(copied.get());
      }));
      whole.push_back(PerCallUs([&] {
        snapshot.size = sizeof(snapshot);
        benchmark::DoNotOptimize(TavmuxTakeSnapshot(&snapshot));
      }));
    }
    Counter(state, "baseline_us", baseline);
    Counter(state, "locked_us", locked);
    Counter(state, "snapshot_us", whole);
    std::vector<double> ratio;
    for (std::size_t i = 0; i < locked.size(); ++i) ratio.push_back(locked[i] / baseline[i]);
    Counter(state, "locked_over_baseline", ratio);
    state.counters["copied_bytes"] = static_cast<double>(sizeof(SharedState) + sizeof(EngineStats));
  }
  for (ChannelId id : opened) ChannelClose(id);
  StopRig(rig);
}
BENCHMARK(BM_SnapshotFullTable)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavmux::bench

BENCHMARK_MAIN();
