/*
 * Reads a device URI into a port and socket number, and builds the lines the backend prints for
 * the scheduler. OneLine is the core of the printing side: it walks text character by character
 * with Utf8Length and IsControl, and ControlLine, AlertLine and Field build on its result.
 * DiscoveryLine passes the device ID's parts through Field before quoting them. The functions
 * share no state and may be called in any order.
 */
#include "cups_uri.h"

#include <algorithm>
#include <cctype>

namespace tavmux::host {

namespace {

constexpr const char* kScheme = "tavmux://";
constexpr const char* kCut = "...";

// The length of the well-formed UTF-8 character at `at` (shortest form, no surrogates,
// at most U+10FFFF); 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  // Valid only while at + k is inside the text, so the caller passes `at` below text.size(), and
  // the length check below comes before any byte past the lead is read.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  // C0 and C1 are left out as leads because they could only start an overlong form of an ASCII
  // character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range narrows for four leads: E0 needs A0 or more and F0 needs 90 or more,
    // else the form is overlong; ED stops at 9F to keep out the surrogates from U+D800; F4 stops
    // at 8F, which ends at U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, which terminals obey too).
bool IsControl(const std::string& text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead < 0x20 || lead == 0x7F;
  // U+0085 is C2 85 and counts as a control; U+00A0, the no-break space, is C2 A0 and does not.
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

// A discovery field ends at a quote, and a backslash escapes what follows it.
std::string Field(const std::string& text) {
  std::string out = OneLine(text, 255);
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '"' || c == '\\'; }),
            out.end());
  return out;
}

}  // namespace

std::string OneLine(const std::string& text, std::size_t cap) {
  const std::size_t mark = std::string(kCut).size();
  std::string out;
  std::size_t fits = 0;  // the longest prefix of `out` that leaves room for the cut mark
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Length(text, at);
    if (length == 0) {
      out += '?';
    } else if (IsControl(text, at, length)) {
      out += ' ';
    } else {
      out.append(text, at, length);
    }
    // A bad byte advances by one, so each such byte gives its own '?' and a good character right
    // after it is still found.
    at += std::max<std::size_t>(length, 1);
    // With cap 10, `fits` stops at 7. Eleven ASCII letters overflow at the last one and become
    // seven letters plus "...", while exactly ten are kept whole. Characters are appended whole,
    // so `fits` is on a character border.
    if (out.size() + mark <= cap) fits = out.size();
    if (out.size() > cap) {
      out.resize(fits);
      out += kCut;
      break;
    }
  }
  return out;
}

std::string ControlLine(const char* prefix, const std::string& text) {
  const std::string head = std::string(prefix) + ": ";
  return head + OneLine(text, kControlLineCap - head.size()) + "\n";
}

std::string AlertLine(const std::string& text) {
  // The 64 bytes held back cover the fixed text around the value, which takes 35 bytes with the
  // closing quote and newline. The replacements below swap one byte for one, so they don't change
  // the length.
  std::string value = OneLine(text, kControlLineCap - 64);
  std::replace(value.begin(), value.end(), '"', '\'');
  std::replace(value.begin(), value.end(), '\\', '/');
  return "ATTR: printer-alert-description=\"" + value + "\"\n";
}

bool ParseDeviceUri(const std::string& uri, BackendTarget& target, std::string& problem) {
  const std::string scheme = kScheme;
  if (uri.compare(0, scheme.size(), scheme) != 0) {
    problem = "it does not start with tavmux://";
    return false;
  }
  std::string rest = uri.substr(scheme.size());
  std::string query;
  if (const auto mark = rest.find('?'); mark != std::string::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  target.port = CanonicalPort(rest);
  if (target.port.empty()) {
    problem = "the port must be LPT1, LPT2 or LPT3";
    return false;
  }
  target.socket = 2;
  // A bare "?" leaves the query empty too and keeps socket 2.
  if (query.empty()) return true;
  const std::string key = "socket=";
  const std::string digits = query.compare(0, key.size(), key) == 0 ? query.substr(key.size()) : "";
  // At most three digits, so std::stoul sees 999 at the highest and can't throw; it is called only
  // once allDigits holds. "007" passes and gives 7.
  bool allDigits = !digits.empty() && digits.size() <= 3;
  for (char c : digits) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  if (!allDigits || std::stoul(digits) < 1 || std::stoul(digits) > 255) {
    problem = "the only option is socket=N with N from 1 to 255";
    return false;
  }
  target.socket = static_cast<uint32_t>(std::stoul(digits));
  return true;
}

std::string DiscoveryLine(const std::string& port, const DeviceId& id) {
  // Without a manufacturer the model stands alone, which avoids a leading space in the quoted
  // name.
  const std::string makeModel =
      Field(id.manufacturer.empty() ? id.model : id.manufacturer + " " + id.model);
  return "direct " + std::string(kScheme) + port + " \"" + makeModel + "\" \"" + makeModel +
         " (MLC)\" \"" + Field(id.raw) + "\"";
}

}  // namespace tavmux::host
