// The IEEE 1284 device ID: read from an open port, judged for a model name and for MLC.
#include <cstring>

#include "applet/applet.h"
#include "imports/port_io.h"

namespace tavmux {

namespace {

// The space class of the device ID: tab, line feed, vertical tab, form feed, carriage
// return and space. Nothing at 0x80 or above counts, whatever the locale.
bool IsIdSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Copies at most capacity-1 characters of `from` into `to` and terminates it.
void CopyCut(char* to, std::size_t capacity, const char* from) {
  std::size_t n = 0;
  while (n + 1 < capacity && from[n] != '\0') {
    to[n] = from[n];
    ++n;
  }
  to[n] = '\0';
}

// Delimiters at the very start stay; the first delimiter after at least one other
// character ends the text. A copy of delimiters only, or without a later one, stays whole.
void CutAtDelimiter(char* text, const char* delimiters) {
  const std::size_t lead = std::strspn(text, delimiters);
  if (text[lead] == '\0') return;
  char* end = text + lead + std::strcspn(text + lead, delimiters);
  *end = '\0';
}

// The value after the key found first of `key` and `fallback`: past the first ':' at or
// after the key and past the spaces after it; null when neither key or no ':' is there.
const char* ValueOf(const char* text, const char* key, const char* fallback) {
  const char* at = std::strstr(text, key);
  if (at == nullptr) at = std::strstr(text, fallback);
  if (at == nullptr) return nullptr;
  const char* colon = std::strchr(at, ':');
  if (colon == nullptr) return nullptr;
  const char* value = colon + 1;
  while (IsIdSpace(*value)) ++value;
  return value;
}

}  // namespace

void ParseDeviceId(const char* text, char* model, uint32_t* mlcFlag) {
  *mlcFlag = 0;
  model[0] = '\0';
  char commandSet[kCommandSetSize] = "";
  if (const char* value = ValueOf(text, "COMMAND SET", "CMD")) {
    CopyCut(commandSet, sizeof(commandSet), value);
    CutAtDelimiter(commandSet, ";");
  }
  if (std::strstr(commandSet, "MLC") != nullptr) *mlcFlag = 1;
  if (const char* value = ValueOf(text, "MODEL:", "MDL:")) {
    CopyCut(model, kModelNameSize, value);
    CutAtDelimiter(model, ";,");
  }
  if (model[0] != '\0' && std::strstr(model, "Trelmark") == nullptr) *mlcFlag = 0;
}

int32_t UseDeviceIdAnswer(int32_t callResult, uint32_t count, unsigned char* answer, char* model,
                          uint32_t* mlcFlag) {
  model[0] = '\0';
  *mlcFlag = 0;
  // A library that claims more than was asked has written past nothing we can trust; its
  // answer is refused like one that declares fewer bytes than it delivered.
  if (callResult == 0 || count <= 2 || count > kDeviceIdRequest) return 0;
  const uint32_t declared = static_cast<uint32_t>(answer[0]) << 8 | answer[1];
  if (declared < count) return 0;
  answer[count] = '\0';
  ParseDeviceId(reinterpret_cast<const char*>(answer + 2), model, mlcFlag);
  return model[0] != '\0' ? 1 : 0;
}

int32_t QueryDeviceId(int32_t port, char* model, uint32_t* mlcFlag) {
  model[0] = '\0';
  *mlcFlag = 0;
  unsigned char answer[kDeviceIdAnswerSize] = {};
  uint32_t count = kDeviceIdRequest;
  const int32_t result = Port().escapeCommFunction(port, VCOMM_ESCAPE_DEVICE_ID, &count, answer);
  return UseDeviceIdAnswer(result, count, answer, model, mlcFlag);
}

}  // namespace tavmux
