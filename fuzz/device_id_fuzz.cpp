// Feeds arbitrary bytes to the device ID: as the text the parser reads, and as the answer
// of the port library's escape whose length prefix and delivered count decide whether it
// is read at all.
//
// Input: byte 0 even: the rest is the text. Byte 0 odd: byte 1 is the escape's result,
// bytes 2 to 5 the delivered count (little-endian; only counts up to 300 are kept, so that
// both sides of the 255 limit are reached), the rest the answer buffer's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet/applet.h"

namespace {

// What every outcome must satisfy, whatever the input.
void Check(const char* model, uint32_t mlcFlag, int32_t found) {
  const std::size_t length = strnlen(model, tavmux::kModelNameSize);
  if (length >= tavmux::kModelNameSize) std::abort();
  if (mlcFlag > 1) std::abort();
  if (found != (length > 0 ? 1 : 0)) std::abort();
  if (mlcFlag == 1 && length > 0 && std::strstr(model, "Trelmark") == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  char model[tavmux::kModelNameSize];
  std::memset(model, 'x', sizeof(model));
  uint32_t mlcFlag = 7;
  if ((data[0] & 1) == 0) {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    tavmux::ParseDeviceId(text.c_str(), model, &mlcFlag);
    Check(model, mlcFlag, model[0] != '\0' ? 1 : 0);
    return 0;
  }
  if (size < 6) return 0;
  const int32_t callResult = data[1];
  uint32_t count = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
                   static_cast<uint32_t>(data[4]) << 16 | static_cast<uint32_t>(data[5]) << 24;
  count %= 301;
  unsigned char answer[tavmux::kDeviceIdAnswerSize];
  std::memset(answer, 0xEE, sizeof(answer));
  const std::size_t given = size - 6 < sizeof(answer) ? size - 6 : sizeof(answer);
  std::memcpy(answer, data + 6, given);
  const int32_t found = tavmux::UseDeviceIdAnswer(callResult, count, answer, model, &mlcFlag);
  Check(model, mlcFlag, found);
  // An answer is read only when the call succeeded, more than 2 and at most 255 bytes came,
  // and the length prefix does not declare fewer than that.
  const uint32_t declared = static_cast<uint32_t>(answer[0]) << 8 | answer[1];
  const bool usable = callResult != 0 && count > 2 && count <= 255 && declared >= count;
  if (!usable && (found != 0 || mlcFlag != 0)) std::abort();
  return 0;
}
