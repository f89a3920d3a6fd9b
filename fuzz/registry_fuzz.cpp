// Feeds arbitrary bytes to the registry reader as its file, then opens keys and queries
// values the way its users do: the module's settings key and its "MLC" subkey, libmorven's
// port map key, and a key and value that the text itself names (its first section and its
// first value line), so that lookups meet whatever the file defines.
//
// The file is a memory file named through /proc/self/fd, so a run touches no file system.
// What every run must satisfy:
//   - a size query and a read with a buffer of that size agree on size and type, and a
//     buffer one byte short is refused with the size needed;
//   - the lookups read the same in one lookup batch (one reading of the file) as with a
//     reading per key open;
//   - the report the doctor reads (RegistryCheck) explains the absence of every value the
//     lookups did not find, and of none that they found;
//   - pure ASCII text reads the same plain and as UTF-16LE after its mark (as regedit
//     writes it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"

namespace {

using tavmux::platform::Error;
using tavmux::platform::RegistryKey;

int fileFd = -1;

void SetFile(const std::string& bytes) { tavmux::fuzz::WriteMemoryFile(fileFd, bytes); }

// A value the lookups asked for, and whether they found it.
struct Asked {
  std::string key;
  std::string value;
  bool found;
};
std::vector<Asked> asked;

// One value as its users see it, written into `out`.
void Query(RegistryKey* key, const std::string& name, std::string& out) {
  uint32_t type = 0;
  uint32_t size = 0;
  const Error sized = tavmux::platform::RegistryQueryValue(key, name, &type, nullptr, &size);
  out += name + "=" + std::to_string(static_cast<int>(sized)) + ":" + std::to_string(type) + ":";
  if (!asked.empty()) asked.back().found = sized == Error::None;
  if (sized != Error::None) return;
  std::vector<uint8_t> data(size + 1, 0xEE);
  uint32_t given = size;
  uint32_t readType = 0;
  const Error read = tavmux::platform::RegistryQueryValue(key, name, &readType, data.data(), &given);
  if (read != Error::None || given != size || readType != type || data[size] != 0xEE) {
    std::fprintf(stderr, "registry_fuzz: \"%s\": a read of the size asked for disagrees\n", name.c_str());
    std::abort();
  }
  if (size > 0) {
    uint32_t shortSize = size - 1;
    if (tavmux::platform::RegistryQueryValue(key, name, &readType, data.data(), &shortSize) != Error::Full ||
        shortSize != size) {
      std::fprintf(stderr, "registry_fuzz: \"%s\": a short buffer is not refused\n", name.c_str());
      std::abort();
    }
  }
  out.append(reinterpret_cast<const char*>(data.data()), size);
  out += ";";
}

void OpenAndQuery(const std::string& path, const std::string& subkey, const std::vector<std::string>& names,
                  std::string& out) {
  const std::string queriedPath = subkey.empty() ? path : path + "\\" + subkey;
  RegistryKey* key = tavmux::platform::RegistryOpenKey(path);
  out += "[" + path + "]" + (key != nullptr ? "+" : "-");
  RegistryKey* sub = key == nullptr || subkey.empty() ? nullptr : tavmux::platform::RegistryOpenSubKey(key, subkey);
  RegistryKey* queried = subkey.empty() ? key : sub;
  for (const std::string& name : names) {
    asked.push_back({queriedPath, name, false});
    if (queried != nullptr) Query(queried, name, out);
  }
  if (sub != nullptr) tavmux::platform::RegistryCloseKey(sub);
  if (key != nullptr) tavmux::platform::RegistryCloseKey(key);
}

// The first "[...]" section and the first quoted value name of the text, if any.
void NamedByText(std::string_view text, std::string* section, std::string* value) {
  const std::size_t open = text.find('[');
  const std::size_t close = open == std::string_view::npos ? open : text.find(']', open);
  if (close != std::string_view::npos) {
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (!inner.empty() && inner[0] == '-') inner.remove_prefix(1);
    *section = std::string(inner);
  }
  const std::size_t quote = text.find("\n\"");
  const std::size_t end = quote == std::string_view::npos ? quote : text.find('"', quote + 2);
  if (end != std::string_view::npos) *value = std::string(text.substr(quote + 2, end - quote - 2));
}

// Everything the lookups see of the current file.
std::string Lookups(const std::string& section, const std::string& value) {
  asked.clear();
  std::string out;
  OpenAndQuery("HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport", "MLC",
               {"Enumerate", "ReleasePort", "PacketTimeout", "MinPollInterval", "MaxPollInterval"}, out);
  OpenAndQuery("HKLM\\Software\\TAVMUX\\Ports", "", {"LPT1", "LPT2", "LPT3"}, out);
  if (!section.empty()) OpenAndQuery(section, "", {value, ""}, out);
  return out;
}

// The same lookups inside one lookup batch.
std::string BatchLookups(const std::string& section, const std::string& value) {
  tavmux::platform::RegistryBeginBatch();
  std::string out = Lookups(section, value);
  tavmux::platform::RegistryEndBatch();
  return out;
}

// The doctor's explanation of each value the lookups asked for: none for a value they
// found, one for a value they did not.
void CheckExplanations() {
  const tavmux::platform::RegistryReport report = tavmux::platform::RegistryCheck();
  for (const Asked& one : asked) {
    const std::string why = tavmux::platform::RegistryExplainAbsence(report, one.key, one.value);
    if (one.found != why.empty()) {
      std::fprintf(stderr, "registry_fuzz: [%s] \"%s\" is %s, and the report says \"%s\"\n", one.key.c_str(),
                   one.value.c_str(), one.found ? "found" : "not found", why.c_str());
      std::abort();
    }
  }
}

std::string Utf16Le(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fileFd = tavmux::fuzz::MemoryRegistryFile("registry_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string section;
  std::string value;
  NamedByText(text, &section, &value);
  SetFile(text);
  const std::string plain = Lookups(section, value);
  CheckExplanations();
  if (BatchLookups(section, value) != plain) {
    std::fprintf(stderr, "registry_fuzz: the lookups read otherwise in one batch\n");
    std::abort();
  }

  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (!ascii) return 0;
  SetFile(Utf16Le(text));
  if (Lookups(section, value) != plain) {
    std::fprintf(stderr, "registry_fuzz: the text reads otherwise as UTF-16LE\n");
    std::abort();
  }
  return 0;
}
