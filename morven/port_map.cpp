/*
 * Resolves a port name to a back-end and its target in two steps: the name becomes an index, then
 * FindRoute fetches that index's entry from the environment or the registry and splits it into
 * scheme and target. The parsers report failure through a reason string, and a separate flag marks
 * a port that simply has no entry. VCOMM_DescribePort takes the same path but hands back only text
 * and a status, opening no port. Nothing is kept between calls, so each lookup reads its source
 * again.
 */
#include "port_map.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace tavmux::morven {

namespace {

constexpr std::array<const char*, kPortCount> kPortNames = {"LPT1", "LPT2", "LPT3"};
constexpr const char* kPortsKey = "HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports";
constexpr const char* kPortsVariable = "TAVMUX_PORTS";
// A registry string longer than this is not a port entry (a socket path is at most 107).
constexpr uint32_t kMaxEntryLength = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, so whoever keeps it beyond that text has to copy
// it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

int ParsePortNameView(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  if (name.size() != 4) return -1;
  // Clearing bit 0x20 folds ASCII lower case to upper ('l' 0x6C becomes 'L' 0x4C). "lpt2:" thus
  // loses its colon, matches, and yields '2' - '1' = 1.
  const char upper[3] = {static_cast<char>(name[0] & ~0x20), static_cast<char>(name[1] & ~0x20),
                         static_cast<char>(name[2] & ~0x20)};
  if (upper[0] != 'L' || upper[1] != 'P' || upper[2] != 'T') return -1;
  if (name[3] < '1' || name[3] > '0' + kPortCount) return -1;
  return name[3] - '1';
}

// The entry of `portIndex` in a TAVMUX_PORTS value. Every entry is checked, not only the
// one asked for, so that a typo anywhere is reported instead of silently skipped.
std::optional<std::string> EntryFromVariable(std::string_view value, int portIndex,
                                             std::string* reason, bool* unmapped) {
  std::optional<std::string> found;
  std::array<bool, kPortCount> seen{};
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view entry = Trim(value.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop. Empty entries are
    // skipped, so "LPT1=sim:/a,," is accepted.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    // An entry without '=' gets -1 and is refused below; past that check `equals` is a real
    // position, which the substr after it relies on.
    const int index = equals == std::string_view::npos
                          ? -1
                          : ParsePortNameView(Trim(entry.substr(0, equals)));
    if (index < 0) {
      *reason = std::string(kPortsVariable) + ": malformed entry \"" + std::string(entry) +
                "\" (expected LPTn=scheme:target)";
      return std::nullopt;
    }
    if (seen[index]) {
      *reason = std::string(kPortsVariable) + ": " + kPortNames[index] + " is mapped twice";
      return std::nullopt;
    }
    seen[index] = true;
    // Only the first '=' splits, so "LPT2=usb:serial=A1" yields "usb:serial=A1". "LPT2=" yields an
    // empty string, which counts as mapped here and is refused by FindRoute for lacking a colon.
    if (index == portIndex) found = std::string(Trim(entry.substr(equals + 1)));
  }
  if (!found) {
    *reason = std::string(kPortsVariable) + " does not map " + kPortNames[portIndex];
    *unmapped = true;
  }
  return found;
}

// "LPT1 is not mapped (no TAVMUX_PORTS, and in the registry: ...)": why the registry holds no
// entry for the port, down to the line of the file that was skipped.
std::string NotMapped(int portIndex) {
  std::string why =
      platform::RegistryExplainAbsence(platform::RegistryCheck(), kPortsKey, kPortNames[portIndex]);
  // The file changed between the lookup and this second reading.
  if (why.empty()) why = std::string("no value ") + kPortNames[portIndex] + " under [" + kPortsKey + "]";
  return std::string(kPortNames[portIndex]) + " is not mapped (no " + kPortsVariable +
         ", and in the registry: " + why + ")";
}

std::optional<std::string> EntryFromRegistry(int portIndex, std::string* reason, bool* unmapped) {
  // Once the key is open, every path must reach the RegistryCloseKey at the end, hence no early
  // returns below.
  platform::RegistryKey* key = platform::RegistryOpenKey(kPortsKey);
  if (key == nullptr) {
    *reason = NotMapped(portIndex);
    *unmapped = true;
    return std::nullopt;
  }
  uint32_t type = platform::kRegNone;
  uint32_t size = 0;
  // With no buffer, this call only learns the type and size; Full is therefore as good an answer
  // as None.
  platform::Error error =
      platform::RegistryQueryValue(key, kPortNames[portIndex], &type, nullptr, &size);
  std::optional<std::string> found;
  if (error == platform::Error::NotFound) {
    *reason = NotMapped(portIndex);
    *unmapped = true;
  } else if ((error != platform::Error::None && error != platform::Error::Full) ||
             type != platform::kRegString || size == 0 || size > kMaxEntryLength) {
    *reason = std::string(kPortsKey) + "\\" + kPortNames[portIndex] + " is not a port entry string";
  } else {
    std::string data(size, '\0');
    error = platform::RegistryQueryValue(key, kPortNames[portIndex], &type, data.data(), &size);
    // The value can change between the two queries, so error and type are checked again.
    if (error != platform::Error::None || type != platform::kRegString) {
      *reason = std::string(kPortsKey) + "\\" + kPortNames[portIndex] + " cannot be read";
    } else {
      // Keeps the length within the buffer even if the second query reports a larger size.
      data.resize(std::min<size_t>(size, data.size()));
      // A stored terminator must not end up in the target: the 16 bytes of "sim:/run/a.sock" plus
      // NUL become 15 characters.
      const size_t end = data.find('\0');
      if (end != std::string::npos) data.resize(end);
      found = std::string(Trim(data));
    }
  }
  platform::RegistryCloseKey(key);
  return found;
}

}  // namespace

int ParsePortName(const char* name) {
  if (name == nullptr) return -1;
  // At most 8 characters are examined; the longest valid name has 5, so a longer string still
  // fails the length check.
  return ParsePortNameView(std::string_view(name, strnlen(name, 8)));
}

bool FindRoute(int portIndex, PortRoute* route, std::string* reason, bool* unmapped) {
  bool noEntry = false;
  // Points at a local when the caller passed none, so the lookups can set the flag
  // unconditionally.
  if (unmapped == nullptr) unmapped = &noEntry;
  *unmapped = false;
  if (portIndex < 0 || portIndex >= kPortCount) {
    *reason = "no such port";
    return false;
  }
  const char* variable = std::getenv(kPortsVariable);
  const std::optional<std::string> entry =
      variable != nullptr && *variable != '\0'
          ? EntryFromVariable(variable, portIndex, reason, unmapped)
          : EntryFromRegistry(portIndex, reason, unmapped);
  if (!entry) return false;
  route->entry = *entry;

  const std::string_view text = *entry;
  // The first colon splits, so a target may itself contain colons.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    *reason = std::string(kPortNames[portIndex]) + ": malformed back-end \"" + *entry +
              "\" (expected scheme:target)";
    return false;
  }
  const std::string_view scheme = text.substr(0, colon);
  for (const Backend* backend : Backends()) {
    // The match is exact and case-sensitive: "SIM:" is an unknown back-end.
    if (scheme == backend->scheme) {
      route->backend = backend;
      route->target = std::string(text.substr(colon + 1));
      return true;
    }
  }
  std::string known;
  for (const Backend* backend : Backends()) known += std::string(known.empty() ? "" : ", ") + backend->scheme + ":";
  *reason = std::string(kPortNames[portIndex]) + ": unknown back-end \"" + std::string(scheme) +
            "\" (known: " + known + ")";
  return false;
}

}  // namespace tavmux::morven

// Returns 1 with the entry as text, 0 when the port has no entry, and -1 for a bad name or a
// faulty map, the last two cases with the reason as text.
extern "C" __attribute__((visibility("default"))) int32_t VCOMM_DescribePort(const char* portName,
                                                                            char* text,
                                                                            uint32_t size) {
  using namespace tavmux::morven;
  std::string said;
  int32_t result = -1;
  const int index = ParsePortName(portName);
  PortRoute route;
  bool unmapped = false;
  if (index < 0) {
    said = "unknown port name (use LPT1, LPT2 or LPT3)";
  } else if (FindRoute(index, &route, &said, &unmapped)) {
    said = route.entry;
    result = 1;
  } else if (unmapped) {
    result = 0;
  }
  if (text != nullptr && size != 0) {
    // Longer text is cut to leave room for the terminator (size 8 keeps 7 characters), and the
    // result does not show the cut.
    const std::size_t count = std::min<std::size_t>(said.size(), size - 1);
    std::memcpy(text, said.data(), count);
    text[count] = '\0';
  }
  return result;
}

