// The registry reader on a file that holds one very deep key, beside the raw cost of reading
// the same file's bytes, measured in the same run:
//
//   BM_OpenKeyDeepFile/N   one lookup as the module makes it (open the transport key, open
//                          its subkey, read a value, close both) in a file whose one other
//                          section has N components. The raw baseline is the bytes of the
//                          file read with open/fstat/read/close, as often as the lookup
//                          reads them.
//   BM_ListBatch/N         the lookups of an enumeration (one batch) and three port opens in a
//                          row (what `tavmux list` costs the reader), against as many raw
//                          reads as the reader makes (four).
//
// Each benchmark alternates the reader and the raw read for kRounds rounds and reports the
// median time of each (us), the spread of the reader's rounds (max - min, us), their ratio,
// and the peak of heap bytes live during one reader lookup (MiB). Run pinned:
//   taskset -c 3 build/bench/bench_registry
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "support/sandbox.h"

// Heap accounting for the whole program: live bytes and their peak since the last reset.
namespace {
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void CountAllocation(std::size_t size) {
  const int64_t now = liveBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// A replacement allocator frees with free() what its new took from malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Counted by the allocator's own size of each block, so that delete can count it back.
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  CountAllocation(malloc_usable_size(block));
  return block;
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(pointer)));
  std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

namespace platform = tavmux::platform;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr const char* kTransportKey =
    "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport";

std::string DeepFile(int components) {
  std::string file = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software";
  for (int k = 0; k < components; ++k) file += "\\k" + std::to_string(k % 1000);
  file += "]\r\n\"Deep\"=dword:00000001\r\n\r\n[";
  file += kTransportKey;
  file += "\\MLC]\r\n\"Enumerate\"=dword:00000001\r\n\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]\r\n\"LPT1\"=\"sim:/run/a.sock\"\r\n";
  return file;
}

// What ReadEnumerationSwitches does: key, subkey, one value.
bool ModuleLookup() {
  platform::RegistryKey* key = platform::RegistryOpenKey(kTransportKey);
  if (key == nullptr) return false;
  platform::RegistryKey* sub = platform::RegistryOpenSubKey(key, "MLC");
  bool found = false;
  if (sub != nullptr) {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    found = platform::RegistryQueryValue(sub, "Enumerate", nullptr, &value, &size) == platform::Error::None &&
            value == 1;
    platform::RegistryCloseKey(sub);
  }
  platform::RegistryCloseKey(key);
  return found;
}

// What a port open does: one key, one value.
bool PortLookup() {
  platform::RegistryKey* key = platform::RegistryOpenKey("HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports");
  if (key == nullptr) return false;
  char value[64];
  uint32_t size = sizeof(value);
  const bool found = platform::RegistryQueryValue(key, "LPT1", nullptr, value, &size) == platform::Error::None;
  platform::RegistryCloseKey(key);
  return found;
}

std::size_t RawRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info {};
  fstat(fd, &info);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  close(fd);
  benchmark::DoNotOptimize(bytes.data());
  return filled;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Lookup>
void Alternate(benchmark::State& state, int rawReadsPerLookup, Lookup lookup) {
  tavmux::test::Sandbox sandbox;
  sandbox.WriteRegistry(DeepFile(static_cast<int>(state.range(0))));
  std::vector<double> reader;
  std::vector<double> raw;
  double peakMiB = 0;
  bool allFound = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      for (int k = 0; k < rawReadsPerLookup; ++k) benchmark::DoNotOptimize(RawRead(sandbox.RegistryPath()));
      raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

      const int64_t before = liveBytes.load();
      peakBytes.store(before);
      start = Clock::now();
      allFound = lookup() && allFound;
      reader.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      peakMiB = std::max(peakMiB, static_cast<double>(peakBytes.load() - before) / (1024.0 * 1024.0));
    }
  }
  if (!allFound) state.SkipWithError("a lookup did not find its value");
  const double readerMedian = Median(reader);
  const double rawMedian = Median(raw);
  state.counters["reader_us"] = readerMedian;
  state.counters["reader_spread_us"] = *std::max_element(reader.begin(), reader.end()) -
                                       *std::min_element(reader.begin(), reader.end());
  state.counters["raw_us"] = rawMedian;
  state.counters["raw_spread_us"] =
      *std::max_element(raw.begin(), raw.end()) - *std::min_element(raw.begin(), raw.end());
  state.counters["vs_raw"] = rawMedian > 0 ? readerMedian / rawMedian : 0;
  state.counters["peak_heap_MiB"] = peakMiB;
}

// The reader reads the file at each key open: twice per module lookup.
void BM_OpenKeyDeepFile(benchmark::State& state) { Alternate(state, 2, ModuleLookup); }
BENCHMARK(BM_OpenKeyDeepFile)->Arg(200)->Arg(2000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One enumeration (its switches, then a lookup per port, in one lookup batch) and three
// port opens (libmorven's, a lookup each): four readings of the file.
void BM_ListBatch(benchmark::State& state) {
  Alternate(state, 4, [] {
    platform::RegistryBeginBatch();
    bool found = ModuleLookup();
    for (int k = 0; k < 3; ++k) found = PortLookup() && found;
    platform::RegistryEndBatch();
    for (int k = 0; k < 3; ++k) found = PortLookup() && found;
    return found;
  });
}
BENCHMARK(BM_ListBatch)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
