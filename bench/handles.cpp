// The check every applet call makes of the ChannelHandle address a host passes: one lookup of
// a live handle among 64, beside the least such a check can cost, one 16-byte record copied
// out of a fixed table under a mutex, measured alternately in the same run.
#include <array>
#include <chrono>
#include <mutex>

#include <benchmark/benchmark.h>

#include "applet/applet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLive = 64;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void BM_HandleLookupBesideLockedCopy(benchmark::State& state) {
  std::array<ChannelHandle*, kLive> handles{};
  std::array<ChannelHandle, kLive> table{};
  for (int i = 0; i < kLive; ++i) {
    ChannelHandle fields{};
    fields.portIndex = i % 3;
    fields.channelId = static_cast<uint16_t>(0x80 + i % 20);
    fields.peerSocket = 2;
    handles[i] = tavmux::NewChannelHandle(fields);
    table[i] = fields;
    if (handles[i] == nullptr) {
      state.SkipWithError("no handle");
      return;
    }
  }
  std::mutex lock;
  double lookupSeconds = 0;
  double copySeconds = 0;
  int i = 0;
  ChannelHandle copy{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(tavmux::FindChannelHandle(handles[i], &copy));
    const Clock::time_point t1 = Clock::now();
    {
      std::lock_guard<std::mutex> hold(lock);
      copy = table[i];
    }
    benchmark::DoNotOptimize(copy);
    const Clock::time_point t2 = Clock::now();
    lookupSeconds += Seconds(t0, t1);
    copySeconds += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
    i = (i + 1) % kLive;
  }
  for (ChannelHandle* handle : handles) tavmux::TakeChannelHandle(handle, &copy);
  const double n = static_cast<double>(state.iterations());
  if (n > 0 && copySeconds > 0) {
    state.counters["lookup_ns"] = lookupSeconds / n * 1e9;
    state.counters["locked_copy_ns"] = copySeconds / n * 1e9;
    state.counters["ratio"] = lookupSeconds / copySeconds;
  }
}
BENCHMARK(BM_HandleLookupBesideLockedCopy)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
