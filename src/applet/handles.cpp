// This process's channel handles: a fixed pool of records, and the addresses the host holds
// for them.
//
// An address is a token, not the record itself: the token's place in a reserved range of
// addresses that nothing is ever stored at. Every allocation takes the next token of the
// range, so the address of a freed handle comes back only after the whole range has gone
// round: kHandleTokens allocations, less the few tokens still held by live handles that the
// round skips. An address is accepted only when it lies on a token of the range whose record
// is in use and was given that token, and it is compared as a number before anything is read,
// so no stale, freed, foreign or made-up address is ever dereferenced.
#include <array>
#include <mutex>

#include "applet/applet.h"

namespace tavmux {

namespace {

// Twice 65536: a freed address stays refused for at least 65536 allocations even while all
// but one record are held for good (each round then skips at most kMaxChannelHandles tokens).
constexpr uint32_t kHandleTokens = 1u << 17;
constexpr uint32_t kNoToken = 0xFFFFFFFF;

// 32 bytes, so that no record straddles two cache lines.
struct alignas(32) HandleRecord {
  ChannelHandle fields;
  uint32_t token;  // kNoToken while free
};

struct HandlePool {
  std::array<HandleRecord, kMaxChannelHandles> records;
  uint32_t nextToken;
  int live;
};

constinit HandlePool pool = [] {
  HandlePool p{};
  for (HandleRecord& record : p.records) record.token = kNoToken;
  return p;
}();
// For each token, the record it was last given to (valid only while that record holds it).
// Apart from the pool, so that its zeros take no room in the library file.
constinit std::array<uint8_t, kHandleTokens> recordOf{};
static_assert(kMaxChannelHandles <= 256, "recordOf holds a record index in 8 bits");
std::mutex poolLock;

// The addresses handed out: one per token, 16 bytes apart like the records they stand for.
// Never read or written, so the range costs address space only.
alignas(16) unsigned char tokenAddresses[kHandleTokens * sizeof(ChannelHandle)];

ChannelHandle* AddressOf(uint32_t token) {
  return reinterpret_cast<ChannelHandle*>(tokenAddresses + token * sizeof(ChannelHandle));
}

// The live record that holds `token`, or null.
HandleRecord* RecordHolding(uint32_t token) {
  HandleRecord& record = pool.records[recordOf[token]];
  return record.token == token ? &record : nullptr;
}

// The live record behind `address`, or null when the address is none of ours now.
HandleRecord* RecordAt(const ChannelHandle* address) {
  const auto first = reinterpret_cast<uintptr_t>(tokenAddresses);
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at < first) return nullptr;
  const uintptr_t offset = at - first;
  if (offset % sizeof(ChannelHandle) != 0) return nullptr;
  const uintptr_t token = offset / sizeof(ChannelHandle);
  if (token >= kHandleTokens) return nullptr;
  return RecordHolding(static_cast<uint32_t>(token));
}

}  // namespace

ChannelHandle* NewChannelHandle(const ChannelHandle& fields) {
  std::lock_guard<std::mutex> hold(poolLock);
  if (pool.live == kMaxChannelHandles) return nullptr;
  int free = 0;
  while (pool.records[free].token != kNoToken) ++free;
  // A token still held by a live handle from the last round is skipped.
  while (RecordHolding(pool.nextToken) != nullptr) {
    pool.nextToken = (pool.nextToken + 1) % kHandleTokens;
  }
  const uint32_t token = pool.nextToken;
  pool.nextToken = (token + 1) % kHandleTokens;
  pool.records[free] = HandleRecord{fields, token};
  recordOf[token] = static_cast<uint8_t>(free);
  ++pool.live;
  return AddressOf(token);
}

bool FindChannelHandle(const ChannelHandle* address, ChannelHandle* copy) {
  std::lock_guard<std::mutex> hold(poolLock);
  const HandleRecord* record = RecordAt(address);
  if (record == nullptr) return false;
  *copy = record->fields;
  return true;
}

bool TakeChannelHandle(const ChannelHandle* address, ChannelHandle* copy) {
  std::lock_guard<std::mutex> hold(poolLock);
  HandleRecord* record = RecordAt(address);
  if (record == nullptr) return false;
  *copy = record->fields;
  *record = HandleRecord{ChannelHandle{}, kNoToken};
  --pool.live;
  return true;
}

int LiveChannelHandleCount() {
  std::lock_guard<std::mutex> hold(poolLock);
  return pool.live;
}

}  // namespace tavmux
