// This process's channel handles: a fixed pool of records whose addresses the host holds.
//
// An address is accepted only when it is the address of a pool record that is in use, and
// it is compared as a number before anything behind it is read, so no stale, freed,
// foreign or made-up address is ever dereferenced. Records are handed out round-robin, so
// a freed address stays refused until the pool has gone round once.
#include <array>
#include <mutex>

#include "applet/applet.h"

namespace tavmux {

namespace {

struct HandlePool {
  std::array<ChannelHandle, kMaxChannelHandles> records;
  std::array<bool, kMaxChannelHandles> inUse;
  int next;  // where the search for a free record starts
  int live;
};

constinit HandlePool pool{};
std::mutex poolLock;

// The index of the record at `address`, or -1 when it is no pool record.
int IndexOf(const ChannelHandle* address) {
  const auto first = reinterpret_cast<uintptr_t>(pool.records.data());
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at < first) return -1;
  const uintptr_t offset = at - first;
  if (offset % sizeof(ChannelHandle) != 0) return -1;
  const uintptr_t index = offset / sizeof(ChannelHandle);
  if (index >= static_cast<uintptr_t>(kMaxChannelHandles)) return -1;
  return static_cast<int>(index);
}

}  // namespace

ChannelHandle* NewChannelHandle(const ChannelHandle& fields) {
  std::lock_guard<std::mutex> hold(poolLock);
  for (int step = 0; step < kMaxChannelHandles; ++step) {
    const int index = (pool.next + step) % kMaxChannelHandles;
    if (pool.inUse[index]) continue;
    pool.inUse[index] = true;
    pool.records[index] = fields;
    pool.next = (index + 1) % kMaxChannelHandles;
    ++pool.live;
    return &pool.records[index];
  }
  return nullptr;
}

bool FindChannelHandle(const ChannelHandle* address, ChannelHandle* copy) {
  std::lock_guard<std::mutex> hold(poolLock);
  const int index = IndexOf(address);
  if (index < 0 || !pool.inUse[index]) return false;
  *copy = pool.records[index];
  return true;
}

bool TakeChannelHandle(const ChannelHandle* address, ChannelHandle* copy) {
  std::lock_guard<std::mutex> hold(poolLock);
  const int index = IndexOf(address);
  if (index < 0 || !pool.inUse[index]) return false;
  *copy = pool.records[index];
  pool.inUse[index] = false;
  pool.records[index] = ChannelHandle{};
  --pool.live;
  return true;
}

int LiveChannelHandleCount() {
  std::lock_guard<std::mutex> hold(poolLock);
  return pool.live;
}

}  // namespace tavmux
