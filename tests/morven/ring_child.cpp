// The other host process of the ring tests, on a port handle opened by the test:
//   ring_child HANDLE read BYTES   reads BYTES of kPeripheralStream in pieces of random size,
//                                  then prints "read N bad OFFSET" (OFFSET -1: all as sent)
//   ring_child HANDLE write        writes kHostStream on from where the peripheral's count
//                                  (its device ID) stands, in 65535-byte writes, printing
//                                  "writing" once, until killed. The bytes are made before,
//                                  so that the loop spends its time in the writes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tavmux/morven.h>

#include "ring_stream.h"

namespace {

using namespace tavmux;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The peripheral's received count, from its device ID; -1 when the escape failed.
long long Received(int32_t handle) {
  std::vector<uint8_t> id(256);
  uint32_t count = 255;
  if (VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()) != 1 || count < 2) return -1;
  const std::string text(reinterpret_cast<const char*>(id.data()) + 2, count - 2);
  const size_t at = text.find("RX:");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 3);
}

int Read(int32_t handle, uint64_t total) {
  std::vector<uint8_t> buffer(65535);
  test::Pieces pieces{static_cast<uint64_t>(handle)};
  uint64_t got = 0;
  int64_t bad = -1;
  while (got < total) {
    const size_t want = std::min<uint64_t>(test::NextPiece(pieces, buffer.size()), total - got);
    uint32_t received = 0;
    VCOMM_ReadComm(handle, buffer.data(), static_cast<uint32_t>(want), &received);
    if (received > 0) {
      if (bad < 0) bad = test::FirstMismatch(test::kPeripheralStream, got, buffer.data(), received);
      got += received;
      continue;
    }
    const uint32_t error = VCOMM_GetLastError(handle);
    if (error != VCOMM_ERROR_NONE && error != VCOMM_ERROR_SHORT_READ) break;
    if (VCOMM_WaitForInput(handle, 5000) < 0) break;
  }
  Say("read " + std::to_string(got) + " bad " + std::to_string(bad));
  return got == total ? 0 : 1;
}

int WriteForever(int32_t handle) {
  const long long start = Received(handle);
  if (start < 0) {
    Say("no count");
    return 1;
  }
  constexpr size_t kMade = 16u << 20;
  constexpr size_t kWrite = 65535;
  std::vector<uint8_t> made(kMade);
  uint64_t madeAt = static_cast<uint64_t>(start);
  test::StreamBytes(test::kHostStream, madeAt, made.data(), made.size());
  uint64_t offset = madeAt;
  Say("writing");
  for (;;) {
    if (offset + kWrite > madeAt + kMade) {
      madeAt = offset;
      test::StreamBytes(test::kHostStream, madeAt, made.data(), made.size());
    }
    uint32_t written = 0;
    if (VCOMM_WriteComm(handle, made.data() + (offset - madeAt), kWrite, &written) != 1) {
      Say("write failed " + std::to_string(VCOMM_GetLastError(handle)));
      return 1;
    }
    offset += written;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int32_t handle = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));
  if (std::strcmp(argv[2], "read") == 0 && argc == 4) return Read(handle, std::strtoull(argv[3], nullptr, 10));
  if (std::strcmp(argv[2], "write") == 0) return WriteForever(handle);
  return 2;
}
