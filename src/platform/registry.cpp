// The registry: read-only values from one file in the regedit text format.
//
// The file is read and parsed whole at every RegistryOpenKey and RegistryOpenSubKey, and an
// open key is a snapshot of its values at that moment, so an edit of the file takes effect
// at the next open and never under a key already open.
//
// What the reader accepts:
//   - an optional UTF-8 byte-order mark, or UTF-16LE with its mark (as regedit writes);
//   - first line "REGEDIT4" or "Windows Registry Editor Version 5.00"; a file without it is
//     not a registry file and reads as empty;
//   - "[ROOT\Key\Sub]" opens a key (its parents exist with it), "[-ROOT\Key]" deletes a key
//     with everything below it; HKLM, HKCU, HKCR, HKU and HKCC stand for their full root
//     names;
//   - "Name"=dword:XXXXXXXX, "Name"=hex:aa,bb,..., "Name"=hex(N):aa,..., "Name"="text"
//     (escapes \\ and \"), @=... for the default value, "Name"=- to delete a value;
//   - a line ending in a backslash continues on the next line (long hex values);
//   - lines starting with ';' are comments.
// Key and value names compare ignoring ASCII case; a later definition replaces an earlier
// one. A malformed line is skipped and reading goes on; a value line outside a valid key is
// skipped too.
//
// The file is TAVMUX_REGISTRY when that is set and not empty, else /etc/tavmux/registry.reg.
// A missing or unreadable file, or one whose reading fails part-way, is an empty registry.
//
// Bounds: a file larger than kMaxFileSize, or anything but a regular file, reads as an empty
// registry (so a device or FIFO named by mistake can neither hang nor flood the reader); a
// logical line longer than kMaxLineLength is skipped.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

constexpr std::size_t kMaxFileSize = 1u << 20;
constexpr std::size_t kMaxLineLength = 256u << 10;
constexpr const char* kDefaultRegistryPath = "/etc/tavmux/registry.reg";

struct RootName {
  std::string_view abbreviation;
  std::string_view fullName;
};
constexpr std::array<RootName, 5> kRootNames = {{
    {"HKLM", "HKEY_LOCAL_MACHINE"},
    {"HKCU", "HKEY_CURRENT_USER"},
    {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},
    {"HKCC", "HKEY_CURRENT_CONFIG"},
}};

struct RegistryValue {
  uint32_t type;
  std::string data;  // raw bytes
};

// Values by lower-cased name ("" is the default value).
using ValueTable = std::map<std::string, RegistryValue>;
// Keys by lower-cased full path, root in its full name, components joined by '\'.
using KeyTable = std::map<std::string, ValueTable>;

}  // namespace

struct RegistryKey {
  std::string path;  // lower-cased full path, as in KeyTable
  ValueTable values;
};

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits, nothing else.
bool ParseHex32(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t result = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    result = result << 4 | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// ---------------------------------------------------------------------------------------
// Reading the file.

std::string RegistryFilePath() {
  const char* path = std::getenv("TAVMUX_REGISTRY");
  if (path != nullptr && path[0] != '\0') return path;
  return kDefaultRegistryPath;
}

// The file's bytes; empty when it is missing, unreadable, not a regular file or too large.
// A read that fails part-way gives nothing rather than a prefix, so a half-read file never
// looks like a complete one.
std::string ReadRegistryFile() {
  const std::string path = RegistryFilePath();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string bytes;
  struct stat info{};
  if (sys::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::size_t>(info.st_size) <= kMaxFileSize) {
    // Read at most one byte past the bound, so a file that grew meanwhile is caught too.
    bytes.resize(kMaxFileSize + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = sys::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        filled = 0;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled > kMaxFileSize ? 0 : filled);
  }
  sys::close(fd);
  return bytes;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// UTF-16LE (after its mark) to UTF-8; an unpaired surrogate becomes U+FFFD, an odd last
// byte is dropped.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t code = unit(i);
    if (code >= 0xD800 && code < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
    AppendUtf8(out, code);
  }
  return out;
}

// The file as UTF-8 text without byte-order mark.
std::string DecodeText(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return Utf16LeToUtf8(std::string_view(bytes).substr(2));
  }
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
    return bytes.substr(3);
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------
// Parsing.

// "ROOT\A\B" to the lower-cased canonical path; false when the root is unknown or a
// component is empty.
bool CanonicalPath(std::string_view text, std::string* path) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t slash = text.find('\\');
    const std::string_view part = text.substr(0, slash);
    if (part.empty()) return false;
    if (first) {
      std::string root = Lower(part);
      bool known = false;
      for (const RootName& name : kRootNames) {
        if (root == Lower(name.abbreviation) || root == Lower(name.fullName)) {
          root = Lower(name.fullName);
          known = true;
        }
      }
      if (!known) return false;
      out = root;
      first = false;
    } else {
      out.push_back('\\');
      out += Lower(part);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  *path = std::move(out);
  return true;
}

bool IsRootPath(const std::string& path) { return path.find('\\') == std::string::npos; }

// Creates a key and every parent of it.
void CreateKey(KeyTable& keys, const std::string& path) {
  for (std::size_t slash = path.find('\\'); slash != std::string::npos;
       slash = path.find('\\', slash + 1)) {
    keys.try_emplace(path.substr(0, slash));
  }
  keys.try_emplace(path);
}

// Deletes a key with every key below it.
void DeleteKey(KeyTable& keys, const std::string& path) {
  keys.erase(path);
  const std::string prefix = path + '\\';
  auto it = keys.lower_bound(prefix);
  while (it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
    it = keys.erase(it);
  }
}

// A quoted string starting at text[0] == '"'; *used tells how many characters it took.
bool ParseQuoted(std::string_view text, std::string* out, std::size_t* used) {
  if (text.empty() || text[0] != '"') return false;
  std::string result;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      *out = std::move(result);
      *used = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      const char next = text[i + 1];
      if (next != '\\' && next != '"') return false;
      result.push_back(next);
      ++i;
    } else {
      result.push_back(c);
    }
  }
  return false;  // no closing quote
}

// "aa,bb,cc" (blanks allowed around each byte; a trailing comma is allowed, as after a
// continuation that ends the value).
bool ParseHexBytes(std::string_view text, std::string* out) {
  std::string result;
  text = Trim(text);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = Trim(text.substr(0, comma));
    uint32_t byte = 0;
    if (part.size() > 2 || !ParseHex32(part, &byte)) return false;
    result.push_back(static_cast<char>(byte));
    if (comma == std::string_view::npos) break;
    text = Trim(text.substr(comma + 1));
  }
  *out = std::move(result);
  return true;
}

enum class ValueAction { Set, Delete };

// The data after '=': sets *value, or asks to delete the value.
bool ParseData(std::string_view data, ValueAction* action, RegistryValue* value) {
  data = Trim(data);
  if (data == "-") {
    *action = ValueAction::Delete;
    return true;
  }
  *action = ValueAction::Set;
  if (!data.empty() && data[0] == '"') {
    std::string text;
    std::size_t used = 0;
    if (!ParseQuoted(data, &text, &used) || !Trim(data.substr(used)).empty()) return false;
    text.push_back('\0');
    *value = {kRegString, std::move(text)};
    return true;
  }
  const std::string lower = Lower(data.substr(0, 6));
  if (lower == "dword:") {
    uint32_t number = 0;
    if (!ParseHex32(Trim(data.substr(6)), &number)) return false;
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(number >> (8 * i));
    *value = {kRegDword, std::move(bytes)};
    return true;
  }
  if (lower.compare(0, 4, "hex:") == 0) {
    std::string bytes;
    if (!ParseHexBytes(data.substr(4), &bytes)) return false;
    *value = {kRegBinary, std::move(bytes)};
    return true;
  }
  if (lower.compare(0, 4, "hex(") == 0) {
    const std::size_t close = data.find("):");
    uint32_t type = 0;
    std::string bytes;
    if (close == std::string_view::npos || !ParseHex32(data.substr(4, close - 4), &type) ||
        !ParseHexBytes(data.substr(close + 2), &bytes)) {
      return false;
    }
    *value = {type, std::move(bytes)};
    return true;
  }
  return false;
}

// One value line under the current key; a malformed one changes nothing.
void ParseValueLine(std::string_view line, ValueTable& values) {
  std::string name;
  std::size_t used = 0;
  if (line[0] == '@') {
    used = 1;
  } else if (!ParseQuoted(line, &name, &used)) {
    return;
  }
  const std::string_view rest = Trim(line.substr(used));
  if (rest.empty() || rest[0] != '=') return;
  ValueAction action = ValueAction::Set;
  RegistryValue value{};
  if (!ParseData(rest.substr(1), &action, &value)) return;
  const std::string key = Lower(name);
  if (action == ValueAction::Delete) {
    values.erase(key);
  } else {
    values.insert_or_assign(key, std::move(value));
  }
}

// Splits the text into logical lines: physical lines joined where one ends in '\'.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  bool tooLong = false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view physical = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    physical = Trim(physical);
    // Section and comment lines never continue; a value line (or its continuation) does.
    const bool continues = !physical.empty() && physical.back() == '\\' &&
                           (continuing || (physical.front() != '[' && physical.front() != ';'));
    if (continues) physical.remove_suffix(1);
    if (current.size() + physical.size() > kMaxLineLength) tooLong = true;
    if (!tooLong) current.append(physical);
    continuing = continues;
    if (!continuing) {
      if (!tooLong) lines.push_back(std::move(current));
      current.clear();
      tooLong = false;
    }
  }
  if (continuing && !tooLong) lines.push_back(std::move(current));
  return lines;
}

bool IsHeader(std::string_view line) {
  line = Trim(line);
  return line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00";
}

KeyTable ParseRegistry(std::string_view text) {
  KeyTable keys;
  const std::size_t firstNewline = text.find('\n');
  if (!IsHeader(text.substr(0, firstNewline))) return keys;
  if (firstNewline == std::string_view::npos) return keys;
  text.remove_prefix(firstNewline + 1);

  ValueTable* current = nullptr;  // the key that value lines go to; null: none valid
  for (const std::string& line : LogicalLines(text)) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = nullptr;
      if (line.back() != ']') continue;
      std::string_view inner = std::string_view(line).substr(1, line.size() - 2);
      const bool deletion = !inner.empty() && inner[0] == '-';
      if (deletion) inner.remove_prefix(1);
      std::string path;
      if (!CanonicalPath(inner, &path)) continue;
      if (deletion) {
        if (!IsRootPath(path)) DeleteKey(keys, path);
        continue;
      }
      CreateKey(keys, path);
      current = &keys[path];
      continue;
    }
    if (current != nullptr) ParseValueLine(line, *current);
  }
  return keys;
}

// Opens the key at a canonical path in a fresh reading of the file. A root always exists.
RegistryKey* OpenPath(const std::string& path) {
  const std::string text = DecodeText(ReadRegistryFile());
  KeyTable keys = ParseRegistry(text);
  auto it = keys.find(path);
  if (it == keys.end()) {
    if (!IsRootPath(path)) {
      SetLastError(Error::NotFound);
      return nullptr;
    }
    return new RegistryKey{path, {}};
  }
  return new RegistryKey{path, std::move(it->second)};
}

}  // namespace

RegistryKey* RegistryOpenKey(const std::string& path) {
  std::string canonical;
  if (!CanonicalPath(path, &canonical)) {
    SetLastError(Error::Invalid);
    return nullptr;
  }
  return OpenPath(canonical);
}

RegistryKey* RegistryOpenSubKey(RegistryKey* key, const std::string& name) {
  if (key == nullptr || name.empty()) {
    SetLastError(Error::Invalid);
    return nullptr;
  }
  // The subkey name may itself hold several components; none may be empty.
  std::string_view rest = name;
  std::string path = key->path;
  while (true) {
    const std::size_t slash = rest.find('\\');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) {
      SetLastError(Error::Invalid);
      return nullptr;
    }
    path.push_back('\\');
    path += Lower(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return OpenPath(path);
}

Error RegistryQueryValue(RegistryKey* key, const std::string& name, uint32_t* type, void* data,
                         uint32_t* size) {
  if (key == nullptr || (data != nullptr && size == nullptr)) return Error::Invalid;
  auto it = key->values.find(Lower(name));
  if (it == key->values.end()) return Error::NotFound;
  const RegistryValue& value = it->second;
  const auto needed = static_cast<uint32_t>(value.data.size());
  if (type != nullptr) *type = value.type;
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return Error::None;
  }
  if (*size < needed) {
    *size = needed;
    return Error::Full;
  }
  if (needed > 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return Error::None;
}

void RegistryCloseKey(RegistryKey* key) { delete key; }

}  // namespace tavmux::platform
