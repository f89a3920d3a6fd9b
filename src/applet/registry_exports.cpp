// The registry report for tools that explain a configuration: the platform's one reader,
// through the module's exports.
#include "tavmux/registry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

namespace platform = tavmux::platform;

// TavmuxRegistryCheck returns the platform's state as a bare number, so the public constants must
// keep the enum's values.
static_assert(TAVMUX_REGISTRY_READ == static_cast<int>(platform::RegistryFileState::Read));
static_assert(TAVMUX_REGISTRY_MISSING == static_cast<int>(platform::RegistryFileState::Missing));
static_assert(TAVMUX_REGISTRY_NOT_REGULAR == static_cast<int>(platform::RegistryFileState::NotRegular));
static_assert(TAVMUX_REGISTRY_TOO_LARGE == static_cast<int>(platform::RegistryFileState::TooLarge));
static_assert(TAVMUX_REGISTRY_UNREADABLE == static_cast<int>(platform::RegistryFileState::Unreadable));
static_assert(TAVMUX_REGISTRY_NOT_REGISTRY == static_cast<int>(platform::RegistryFileState::NotRegistry));

// Copies as much of `text` as fits, zero-terminated.
void CopyOut(const std::string& text, char* out, uint32_t size) {
  // The test for 0 also keeps `size - 1` below from wrapping round to a huge count.
  if (out == nullptr || size == 0) return;
  const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), count);
  out[count] = '\0';
}

}  // namespace

extern "C" {

// Reports by callback, on the calling thread and before it returns. A null `visit` still gives the
// path and the state.
int32_t TavmuxRegistryCheck(TavmuxRegistryVisitor visit, void* context, char* path, uint32_t pathSize) {
  const platform::RegistryReport report = platform::RegistryCheck();
  CopyOut(report.path, path, pathSize);
  if (visit != nullptr) {
    for (const platform::RegistryNote& note : report.notes) {
      // The pointers lead into `report`, which ends with this call: a visitor that keeps a text
      // must copy it.
      const TavmuxRegistryLine line{note.line,         note.skipped ? 1 : 0, note.text.c_str(),
                                    note.reason.c_str(), note.key.c_str(),     note.valueName.c_str()};
      visit(&line, context);
    }
  }
  return static_cast<int32_t>(report.state);
}

// Returns the full length, not the length copied, so a result of `size` or more means the text was
// cut: 300 characters into a buffer of 256 leave 255 and return 300. A null `text` just asks for
// the length.
uint32_t TavmuxRegistryExplain(const char* keyPath, const char* valueName, char* text, uint32_t size) {
  if (keyPath == nullptr || valueName == nullptr) {
    CopyOut("", text, size);
    return 0;
  }
  const std::string why = platform::RegistryExplainAbsence(platform::RegistryCheck(), keyPath, valueName);
  CopyOut(why, text, size);
  return static_cast<uint32_t>(why.size());
}

// Gives 1 for a value read, -1 when the platform reports Full, and 0 for everything else, a key
// that does not open included. `size` is required; `type` and `data` are passed on unchecked.
int32_t TavmuxRegistryQuery(const char* keyPath, const char* valueName, uint32_t* type, void* data,
                            uint32_t* size) {
  if (keyPath == nullptr || valueName == nullptr || size == nullptr) return 0;
  platform::RegistryKey* key = platform::RegistryOpenKey(keyPath);
  if (key == nullptr) return 0;
  const platform::Error error = platform::RegistryQueryValue(key, valueName, type, data, size);
  // Closed before the error is looked at, so that every result past the open releases the key.
  platform::RegistryCloseKey(key);
  if (error == platform::Error::Full) return -1;
  return error == platform::Error::None ? 1 : 0;
}

}  // extern "C"
