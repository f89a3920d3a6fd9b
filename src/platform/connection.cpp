/*
 * Looks up the remote name for a local device name, through the installed query if one is set and
 * otherwise in the registry, and records each result, success included, for the calling thread
 * alone.
 */
#include "platform/connection.h"

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tavmux::platform {

namespace {

thread_local uint32_t lastConnectionError = kConnectionOk;
ConnectionQuery connectionQuery = nullptr;

uint32_t QueryRegistry(const char* localName, char* remoteName, uint32_t* size) {
  if (localName == nullptr || localName[0] == '\0' || remoteName == nullptr || size == nullptr ||
      *size == 0) {
    return kErrorBadDevice;
  }
  RegistryKey* key = RegistryOpenKey(kRedirectedKeyPath);
  if (key == nullptr) return kErrorNotConnected;
  uint32_t type = kRegNone;
  uint32_t needed = 0;
  // Stays the answer when the value is missing or its second read fails.
  uint32_t result = kErrorNotConnected;
  // Passing no buffer asks only for type and length, which size the string below.
  if (RegistryQueryValue(key, localName, &type, nullptr, &needed) == Error::None) {
    std::string data(needed, '\0');
    uint32_t got = needed;
    if (type != kRegString) {
      result = kErrorBadDevice;
    } else if (RegistryQueryValue(key, localName, nullptr, data.data(), &got) == Error::None) {
      // Up to the first zero byte: the stored text.
      const std::size_t length = std::strlen(data.c_str());
      // The string's own terminator bounds the scan even if the stored data has none. A
      // 14-character name needs *size of 15; given 14, the caller gets kErrorMoreData and 15.
      if (length == 0) {
        result = kErrorNotConnected;
      } else if (length + 1 > *size) {
        *size = static_cast<uint32_t>(length + 1);
        result = kErrorMoreData;
      } else {
        std::memcpy(remoteName, data.c_str(), length + 1);
        result = kConnectionOk;
      }
    }
  }
  RegistryCloseKey(key);
  return result;
}

}  // namespace

uint32_t GetConnection(const char* localName, char* remoteName, uint32_t* size) {
  const uint32_t result = connectionQuery != nullptr ? connectionQuery(localName, remoteName, size)
                                                     : QueryRegistry(localName, remoteName, size);
  lastConnectionError = result;
  return result;
}

uint32_t LastConnectionError() { return lastConnectionError; }

void SetConnectionQuery(ConnectionQuery query) { connectionQuery = query; }

}  // namespace tavmux::platform
