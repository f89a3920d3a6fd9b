// The bytes the data tests send, and a hash to compare what came back, shared by the test
// programs and their child process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavmux::test {

// Byte k of the stream that starts at `seed` is (seed + k) mod 251: no short period hides a
// byte lost or repeated, and streams with different seeds differ.
inline uint8_t PatternByte(uint64_t k, uint32_t seed) {
  return static_cast<uint8_t>((seed + k) % 251);
}
inline std::vector<uint8_t> PatternBytes(std::size_t n, uint32_t seed, uint64_t from = 0) {
  std::vector<uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = PatternByte(from + i, seed);
  return bytes;
}

// FNV-1a, 64-bit.
inline uint64_t Fnv(const uint8_t* bytes, std::size_t n, uint64_t hash = 0xcbf29ce484222325ull) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

}  // namespace tavmux::test
