// A byte stream that both ends of a transfer test can compute at any offset, so that either
// side checks what came without holding what was sent: byte k of stream `seed`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavmux::test {

inline uint64_t Mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Fills bytes [offset, offset + n) of the stream.
inline void StreamBytes(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  uint64_t word = Mix64(seed ^ (offset >> 3));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    if (i > 0 && (at & 7) == 0) word = Mix64(seed ^ (at >> 3));
    out[i] = static_cast<uint8_t>(word >> ((at & 7) * 8));
  }
}

// Offset of the first byte of `bytes` that differs from the stream at `offset`, or -1.
inline int64_t FirstMismatch(uint64_t seed, uint64_t offset, const uint8_t* bytes, size_t n) {
  uint8_t expected[4096];
  for (size_t done = 0; done < n;) {
    const size_t part = n - done < sizeof(expected) ? n - done : sizeof(expected);
    StreamBytes(seed, offset + done, expected, part);
    for (size_t i = 0; i < part; ++i) {
      if (bytes[done + i] != expected[i]) return static_cast<int64_t>(offset + done + i);
    }
    done += part;
  }
  return -1;
}

// A small generator for piece sizes.
struct Pieces {
  uint64_t state;
};
inline size_t NextPiece(Pieces& pieces, size_t most) {
  pieces.state = Mix64(pieces.state);
  return 1 + static_cast<size_t>(pieces.state % most);
}

constexpr uint64_t kHostStream = 0x486f7374;        // what the host writes
constexpr uint64_t kPeripheralStream = 0x50657269;  // what the peripheral sends

}  // namespace tavmux::test
