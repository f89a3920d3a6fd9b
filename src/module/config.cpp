#include "module/config.h"

#include <string>

#include "module/module.h"
#include "platform/platform.h"

namespace tavmux {

namespace {

// Reads one 32-bit value into its own 4-byte buffer; the stored type is not examined, so a
// string or binary value counts by its bytes, least significant first.
// A value longer than 4 bytes is not read and counts as missing. A shorter one fills the
// low bytes and its missing upper bytes count as zero (an empty value reads as 0): the
// same number a little-endian reader of the stored bytes would see.
bool ReadValue32(platform::RegistryKey* key, const char* name, uint32_t* value) {
  unsigned char data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof(data);
  uint32_t type = 0;
  if (platform::RegistryQueryValue(key, name, &type, data, &size) != platform::Error::None) {
    return false;
  }
  *value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

}  // namespace

int ReadEnumerationSwitches() {
  int answer = 0;
  platform::RegistryKey* key = platform::RegistryOpenKey(kTransportKeyPath);
  if (key == nullptr) return 0;
  platform::RegistryKey* subKey = platform::RegistryOpenSubKey(key, kTransportSubKey);
  if (subKey == nullptr) {
    platform::RegistryCloseKey(key);
    return 0;
  }
  uint32_t value = 0;
  if (ReadValue32(subKey, "Enumerate", &value)) answer = value == 1 ? 1 : 0;
  if (ReadValue32(subKey, "ReleasePort", &value)) State().releasePort = static_cast<int32_t>(value);
  platform::RegistryCloseKey(subKey);
  platform::RegistryCloseKey(key);
  return answer;
}

void LoadTimingConfig() {
  platform::RegistryBeginBatch();  // the key and its subkey from one reading of the file
  platform::RegistryKey* key = platform::RegistryOpenKey(kTransportKeyPath);
  if (key != nullptr) {
    platform::RegistryKey* subKey = platform::RegistryOpenSubKey(key, kTransportSubKey);
    if (subKey != nullptr) {
      ProcessState& process = Process();
      uint32_t value = 0;
      if (ReadValue32(subKey, "PacketTimeout", &value)) process.packetTimeout = value;
      if (ReadValue32(subKey, "MinPollInterval", &value)) process.minPollInterval = value;
      if (ReadValue32(subKey, "MaxPollInterval", &value)) process.maxPollInterval = value;
      platform::RegistryCloseKey(subKey);
    }
    platform::RegistryCloseKey(key);
  }
  platform::RegistryEndBatch();
  State().configLoaded = 1;
}

}  // namespace tavmux
