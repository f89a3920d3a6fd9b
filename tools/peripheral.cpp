/*
 * Finds the peripheral on a port and explains in words why there is none. FindPeripheral asks the
 * database, has the module enumerate the port when that finds nothing, and asks again; only then
 * does WhyNoPeripheral open the port, read and parse its device ID and look at the registry
 * switch. Failures come back as false, 0 or an empty result, mostly with a reason to print. No
 * state is kept here, but PortOpenFailure reads the port library's last failure, so it has to
 * follow the failed open directly. Device ID text is returned as it came; ForTerminal is a
 * separate step for whoever prints it.
 */
#include "peripheral.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <tavmux/applet.h>
#include <tavmux/kestra.h>
#include <tavmux/morven.h>
#include <tavmux/registry.h>

namespace tavmux::host {

namespace {

std::string Upper(std::string text) {
  // The lambda takes unsigned char because toupper() is undefined for the negative values that
  // bytes from 0x80 up have in a signed char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank or empty text ends here; substr() would throw on a start of npos.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Goes through the text byte by byte, copying or escaping. An ESC byte (0x1B) comes out as the
// four characters \x1b. A backslash in the input is not escaped, so the result is for display and
// cannot be turned back into the original.
std::string ForTerminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
      ++at;
      continue;
    }
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++at;
      continue;
    }
    // A whole UTF-8 sequence passes, unless it is a C1 control (U+0080 to U+009F).
    const std::size_t length = byte >= 0xF0 && byte < 0xF5 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    // Bytes from 0xF5 up fall into the three-byte case of the line above, so they are ruled out
    // here. Continuation and invalid lead bytes (0x80 to 0xC1) have length 0. The size test keeps
    // the loop below from reading past the end of a sequence that is cut off.
    bool whole = length != 0 && byte < 0xF5 && at + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      whole = (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
    }
    // U+009B, for example, is C2 9B. C2 is escaped in this round; 9B cannot begin a sequence and
    // is escaped in the next, which gives \xc2\x9b.
    if (whole && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) whole = false;
    if (!whole) {
      escape(byte);
      // Only one byte is passed over, so a good character after a broken sequence survives: E2
      // followed by "A" becomes \xe2A.
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

std::string EnumerationOffReason() {
  // As the module reads it: four bytes at most, the low ones first, whatever the type.
  uint32_t value = 0;
  unsigned char bytes[4] = {};
  uint32_t size = sizeof(bytes);
  // `size` goes in as the room in `bytes` and is then the number of bytes to read. The branches
  // below take 1 as found, a negative result as too long and 0 as absent.
  const int32_t found = TavmuxRegistryQuery(kTransportKey, "Enumerate", nullptr, bytes, &size);
  if (found == 1) {
    // The bytes 01 00 00 00 give 1, while 01 01 give 257, which does not switch enumeration on.
    for (uint32_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(bytes[k]) << (8 * k);
    if (value == 1) return "";
    return "\"Enumerate\" is " + std::to_string(value) + "; only 1 switches enumeration on";
  }
  if (found < 0) return "\"Enumerate\" is longer than 4 bytes, which counts as absent";
  std::string why(512, '\0');
  const uint32_t length = TavmuxRegistryExplain(kTransportKey, "Enumerate", why.data(),
                                                static_cast<uint32_t>(why.size()));
  // The length returned is that of the full text. A text of 600 does not fit the 512 bytes, so the
  // buffer grows to 601, with room for the terminator, and the call is repeated; the resize below
  // then cuts it to 600.
  if (length >= why.size()) {
    why.resize(length + 1);
    TavmuxRegistryExplain(kTransportKey, "Enumerate", why.data(), static_cast<uint32_t>(why.size()));
  }
  why.resize(std::min<std::size_t>(length, why.size()));
  return "no \"Enumerate\"=dword:00000001: " + why;
}

std::string CanonicalPort(const std::string& name) {
  // The whole name has to match: "lpt1" is accepted, "LPT1:" or " LPT1" gives "".
  const std::string upper = Upper(name);
  if (upper == "LPT1" || upper == "LPT2" || upper == "LPT3") return upper;
  return "";
}

// Cuts the text at each ';' and each field at its first ':'. Fields without a colon or with an
// empty key are dropped, and the last field needs no ';'. A repeated key is kept each time in
// `fields`, but the last one decides manufacturer and model.
DeviceId ParseDeviceId(const std::string& text) {
  DeviceId id;
  id.raw = text;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    at = end + 1;
    const auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(field.substr(0, colon));
    const std::string value = Trim(field.substr(colon + 1));
    if (key.empty()) continue;
    id.fields.emplace_back(key, value);
    const std::string upperKey = Upper(key);
    if (upperKey == "MFG" || upperKey == "MANUFACTURER") id.manufacturer = value;
    if (upperKey == "MDL" || upperKey == "MODEL") id.model = value;
    if (upperKey == "CMD" || upperKey == "COMMAND SET") {
      std::size_t from = 0;
      // The bound includes value.size(), and the last round sets `from` one past it, which ends
      // the loop. List items are trimmed and compared whole: "X, mlc" sets the flag, "MLCX" does
      // not.
      while (from <= value.size()) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        if (Upper(Trim(value.substr(from, comma - from))) == "MLC") id.mlc = true;
        from = comma + 1;
      }
    }
  }
  return id;
}

std::string PortOpenFailure(const std::string& port) {
  std::string reason = VCOMM_LastOpenFailure();
  // For LPT1 this takes off the six characters "LPT1: ".
  if (reason.rfind(port + ": ", 0) == 0) reason.erase(0, port.size() + 2);
  return reason.empty() ? "the port does not open" : reason;
}

bool IsPermissionFailure(const std::string& reason) {
  for (const int error : {EACCES, EPERM}) {
    // The test is on wording: a reason that does not contain the system's text for either error
    // counts as another kind of failure.
    if (reason.find(std::strerror(error)) != std::string::npos) return true;
  }
  return false;
}

bool ReadDeviceId(const std::string& port, DeviceId& id, std::string& reason) {
  const int32_t handle = VCOMM_OpenComm(port.c_str(), -1);
  if (handle <= 0) {
    reason = PortOpenFailure(port);
    return false;
  }
  uint32_t count = 255;
  std::array<unsigned char, 256> answer{};
  const int32_t ok = VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, answer.data());
  // Closed before the answer is judged, so the port is released on each path from here on.
  VCOMM_CloseComm(handle);
  if (ok == 0) {
    reason = "the peripheral did not answer the device ID request";
    return false;
  }
  // A two-byte big-endian length that counts itself, then the text.
  std::size_t length = (static_cast<std::size_t>(answer[0]) << 8) | answer[1];
  // Guards the subtraction below, which would wrap around for 0 or 1.
  if (length < 2) {
    reason = "the peripheral answered an empty device ID";
    return false;
  }
  // An answer that starts 00 0A claims 10 bytes, so 8 of text. A claim larger than the buffer is
  // cut to the 254 bytes that can follow the prefix.
  length = std::min<std::size_t>(length - 2, answer.size() - 2);
  std::string text(reinterpret_cast<const char*>(answer.data() + 2), length);
  text = text.substr(0, text.find('\0'));
  id = ParseDeviceId(text);
  return true;
}

bool AllEntries(std::vector<KestraEntryInfo>& entries) {
  entries.resize(16);
  // The result is the number of entries there are, not of those copied: with 20 entries the first
  // call fills 16, and the second gets room for 20.
  int32_t total = KestraAdminList(entries.data(), static_cast<uint32_t>(entries.size()));
  if (total > static_cast<int32_t>(entries.size())) {
    entries.resize(static_cast<std::size_t>(total));
    total = KestraAdminList(entries.data(), static_cast<uint32_t>(entries.size()));
  }
  if (total < 0) {
    entries.clear();
    return false;
  }
  // The database may have changed between the two calls, so the count is held to what the buffer
  // has.
  entries.resize(std::min<std::size_t>(entries.size(), static_cast<std::size_t>(total)));
  return true;
}

std::vector<Peripheral> KnownPeripherals() {
  std::vector<KestraEntryInfo> entries;
  // The result is not looked at: a failed read leaves `entries` empty, and the caller gets an
  // empty list.
  AllEntries(entries);
  std::vector<Peripheral> found;
  for (const KestraEntryInfo& info : entries) {
    // One bit shared with the mask is enough.
    if ((info.classMask & kPeripheralClass) == 0) continue;
    found.push_back(Peripheral{info.entry, info.portName, info.modelName, info.connectionType});
  }
  return found;
}

uint32_t FindPeripheral(const std::string& port, std::string& reason) {
  auto known = [&port]() -> uint32_t {
    const uint32_t entry = DBGetPeripheralByPort(port.c_str());
    // An entry on the port that lacks this transport's connection bit counts as none, so it does
    // not prevent the enumeration.
    if (entry != 0 && (DBGetConnectionTypeEx(entry) & kTransportConnection) != 0) return entry;
    return 0;
  };
  if (const uint32_t entry = known(); entry != 0) return entry;
  // The second database lookup, not this call's result, decides whether the enumeration found
  // anything.
  AppletEnumPeripherals(kPeripheralClass, nullptr, port.c_str(), 1);
  if (const uint32_t entry = known(); entry != 0) return entry;

  reason = WhyNoPeripheral(port);
  return 0;
}

std::string WhyNoPeripheral(const std::string& port) {
  // The port itself, or what it answered.
  DeviceId id;
  std::string reason;
  // The checks run from the port outward: does it open and answer, does the ID name a model, does
  // it name MLC. Only a peripheral that passes them all makes the registry switch worth naming.
  if (!ReadDeviceId(port, id, reason)) return reason;
  if (id.model.empty()) return "the peripheral's device ID names no model";
  if (!id.mlc) return "the peripheral (" + id.model + ") does not speak MLC";
  const std::string off = EnumerationOffReason();
  return "the peripheral (" + id.model + ") was not enumerated: " +
         (off.empty() ? std::string("the module did not record it") : "enumeration is off: " + off) +
         "; 'tavmux db add' records it by hand";
}

}  // namespace tavmux::host
