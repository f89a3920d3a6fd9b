// What the daemon did to a fake device, as the fake counts it: kept in the file that
// TAVMUX_FAKE_COUNTS names, which the fake maps and a test maps too.
#pragma once

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tavmux::test {

struct FakeCounts {
  std::atomic<uint64_t> reads;        // reads of the node or the port
  std::atomic<uint64_t> emptyReads;   // those that found nothing
  std::atomic<uint64_t> inputWaits;   // polls that wait for input
  std::atomic<uint32_t> waiting;      // 1 while such a poll sleeps
};

// The counts of the fake that keeps them in `path` (made empty when absent), or null.
inline FakeCounts* MapFakeCounts(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  void* mapped = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, sizeof(FakeCounts)) == 0) {
    mapped = mmap(nullptr, sizeof(FakeCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (fd >= 0) close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<FakeCounts*>(mapped);
}

inline void UnmapFakeCounts(FakeCounts* counts) {
  if (counts != nullptr) munmap(counts, sizeof(FakeCounts));
}

}  // namespace tavmux::test
