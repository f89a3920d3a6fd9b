// The registry: read-only values from one file in the regedit text format.
//
// The file is read and parsed whole at every RegistryOpenKey and RegistryOpenSubKey, and an
// open key is a snapshot of its values at that moment, so an edit of the file takes effect
// at the next open and never under a key already open. Inside a lookup batch
// (RegistryBeginBatch) every open of the thread takes the batch's one reading instead, so a
// caller that opens several keys for one decision reads the file once and sees one state
// of it.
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
// skipped too. RegistryCheck reads the file the same way and tells, line by line, what was
// skipped and why.
//
// Keys are held as a tree of nodes, one per path component, so that reading a key of many
// components costs time and memory in proportion to its length (a table of full paths would
// copy every parent's path).
//
// The file is TAVMUX_REGISTRY when that is set and not empty, else /etc/tavmux/registry.reg.
// A missing or unreadable file, or one whose reading fails part-way, is an empty registry.
//
// Bounds: a file larger than kMaxFileSize, or anything but a regular file, reads as an empty
// registry (so a device or FIFO named by mistake can neither hang nor flood the reader); a
// logical line longer than kMaxLineLength is skipped.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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

// One key: its values and its subkeys by lower-cased name, as indices into the tree.
struct KeyNode {
  std::map<std::string, uint32_t> children;
  ValueTable values;
};
// Every key of one reading. nodes[0] stands above the roots; a deleted key is unlinked from
// its parent and its nodes stay unreachable.
struct RegistryTree {
  std::vector<KeyNode> nodes = std::vector<KeyNode>(1);
};

// A key path as lower-cased components, the root in its full name first.
using KeyPath = std::vector<std::string>;

}  // namespace

struct RegistryKey {
  std::shared_ptr<const RegistryTree> tree;  // the reading the key was opened in
  uint32_t node;
  KeyPath path;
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

// Reads the file into *bytes. Anything but Read leaves *bytes empty: a read that fails
// part-way gives nothing rather than a prefix, so a half-read file never looks like a
// complete one.
RegistryFileState ReadRegistryFile(const std::string& path, std::string* bytes) {
  bytes->clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? RegistryFileState::Missing : RegistryFileState::Unreadable;
  RegistryFileState state = RegistryFileState::Read;
  struct stat info{};
  if (sys::fstat(fd, &info) != 0) {
    state = RegistryFileState::Unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    state = RegistryFileState::NotRegular;
  } else if (static_cast<std::size_t>(info.st_size) > kMaxFileSize) {
    state = RegistryFileState::TooLarge;
  } else {
    // Room for one byte more than the file has, so that a file that grew meanwhile is seen
    // growing; it may grow to one byte past the bound, so that one grown too large is caught.
    bytes->resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
      if (filled == bytes->size()) {
        if (bytes->size() > kMaxFileSize) break;
        bytes->resize(std::min(bytes->size() * 2, kMaxFileSize + 1));
      }
      const ssize_t n = sys::read(fd, bytes->data() + filled, bytes->size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        state = RegistryFileState::Unreadable;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (state == RegistryFileState::Read && filled > kMaxFileSize) state = RegistryFileState::TooLarge;
    bytes->resize(state == RegistryFileState::Read ? filled : 0);
  }
  sys::close(fd);
  return state;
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

// Splits "ROOT\A\B" into lower-cased components, the root in its full name. "" when it is a
// path, else why not.
std::string ParsePath(std::string_view text, KeyPath* path) {
  path->clear();
  while (true) {
    const std::size_t slash = text.find('\\');
    const std::string_view part = text.substr(0, slash);
    if (part.empty()) return "an empty key name (a backslash at an end, or two in a row)";
    std::string lower = Lower(part);
    if (path->empty()) {
      bool known = false;
      for (const RootName& name : kRootNames) {
        if (lower == Lower(name.abbreviation) || lower == Lower(name.fullName)) {
          lower = Lower(name.fullName);
          known = true;
        }
      }
      if (!known) return "unknown root key \"" + std::string(part) + "\"";
    }
    path->push_back(std::move(lower));
    if (slash == std::string_view::npos) return "";
    text.remove_prefix(slash + 1);
  }
}

std::string JoinPath(const KeyPath& path) {
  std::string joined;
  for (const std::string& part : path) {
    if (!joined.empty()) joined.push_back('\\');
    joined += part;
  }
  return joined;
}

// The node of `path`, made with every missing key on the way.
uint32_t MakeKey(RegistryTree& tree, const KeyPath& path) {
  // Room for every node the path may add, growing geometrically: one key of many components
  // must not move the table once per component.
  if (tree.nodes.capacity() - tree.nodes.size() < path.size()) {
    tree.nodes.reserve(std::max(tree.nodes.capacity() * 2, tree.nodes.size() + path.size()));
  }
  uint32_t node = 0;
  for (const std::string& part : path) {
    const auto found = tree.nodes[node].children.find(part);
    if (found != tree.nodes[node].children.end()) {
      node = found->second;
      continue;
    }
    const auto made = static_cast<uint32_t>(tree.nodes.size());
    tree.nodes.emplace_back();
    tree.nodes[node].children.emplace(part, made);
    node = made;
  }
  return node;
}

// The node of path[from..] below `node`; false when a key on the way does not exist.
bool FindKey(const RegistryTree& tree, uint32_t node, const KeyPath& path, std::size_t from,
             uint32_t* found) {
  for (std::size_t k = from; k < path.size(); ++k) {
    const auto child = tree.nodes[node].children.find(path[k]);
    if (child == tree.nodes[node].children.end()) return false;
    node = child->second;
  }
  *found = node;
  return true;
}

// Deletes a key with every key below it.
void DeleteKey(RegistryTree& tree, const KeyPath& path) {
  uint32_t parent = 0;
  if (FindKey(tree, 0, KeyPath(path.begin(), path.end() - 1), 0, &parent)) {
    tree.nodes[parent].children.erase(path.back());
  }
}

constexpr const char* kTrailingComment =
    "text after the value (a comment goes on a line of its own, starting with ';')";
constexpr const char* kTrailingText = "text after the value";

std::string TrailingTextReason(std::string_view rest) {
  return rest.find(';') != std::string_view::npos ? kTrailingComment : kTrailingText;
}

// A quoted string starting at text[0] == '"'; *used tells how many characters it took. ""
// when it is one, else why not.
std::string ParseQuoted(std::string_view text, std::string* out, std::size_t* used) {
  if (text.empty() || text[0] != '"') return "a quoted string was expected";
  std::string result;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      *out = std::move(result);
      *used = i + 1;
      return "";
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return "no closing quote";
      const char next = text[i + 1];
      if (next != '\\' && next != '"') {
        return std::string("the escape \\") + next + " in a string (only \\\\ and \\\" are known)";
      }
      result.push_back(next);
      ++i;
    } else {
      result.push_back(c);
    }
  }
  return "no closing quote";
}

// "aa,bb,cc" (blanks allowed around each byte; a trailing comma is allowed, as after a
// continuation that ends the value). "" when it is a byte list, else why not.
std::string ParseHexBytes(std::string_view text, std::string* out) {
  std::string result;
  text = Trim(text);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = Trim(text.substr(0, comma));
    uint32_t byte = 0;
    if (part.size() > 2 || !ParseHex32(part, &byte)) {
      // Two good digits and then more: something written after the last byte.
      if (part.size() > 2 && HexDigit(part[0]) >= 0 && HexDigit(part[1]) >= 0 &&
          (IsBlank(part[2]) || part[2] == ';')) {
        return TrailingTextReason(part.substr(2));
      }
      return "\"" + std::string(part) + "\" is not a byte (two hexadecimal digits)";
    }
    result.push_back(static_cast<char>(byte));
    if (comma == std::string_view::npos) break;
    text = Trim(text.substr(comma + 1));
  }
  *out = std::move(result);
  return "";
}

// "XXXXXXXX" of a dword: "" when it is 1 to 8 hexadecimal digits, else why not.
std::string ParseDwordDigits(std::string_view digits, uint32_t* number) {
  std::size_t run = 0;
  while (run < digits.size() && HexDigit(digits[run]) >= 0) ++run;
  if (run < digits.size()) {
    const char bad = digits[run];
    if (run > 0 && (IsBlank(bad) || bad == ';')) return TrailingTextReason(digits.substr(run));
    return std::string("'") + bad + "' is not a hexadecimal digit (dword: takes 1 to 8 of 0-9, a-f)";
  }
  if (run == 0) return "dword: without digits (it takes 1 to 8 hexadecimal digits)";
  if (run > 8) return "more than 8 hexadecimal digits for a dword";
  ParseHex32(digits, number);
  return "";
}

enum class ValueAction { Set, Delete };

// The data after '=': sets *value, or asks to delete the value. "" when it is data, else
// why not.
std::string ParseData(std::string_view data, ValueAction* action, RegistryValue* value) {
  data = Trim(data);
  if (data == "-") {
    *action = ValueAction::Delete;
    return "";
  }
  *action = ValueAction::Set;
  if (!data.empty() && data[0] == '"') {
    std::string text;
    std::size_t used = 0;
    if (std::string why = ParseQuoted(data, &text, &used); !why.empty()) return why;
    if (const std::string_view rest = Trim(data.substr(used)); !rest.empty()) return TrailingTextReason(rest);
    text.push_back('\0');
    *value = {kRegString, std::move(text)};
    return "";
  }
  const std::string lower = Lower(data.substr(0, 6));
  if (lower == "dword:") {
    uint32_t number = 0;
    if (std::string why = ParseDwordDigits(Trim(data.substr(6)), &number); !why.empty()) return why;
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(number >> (8 * i));
    *value = {kRegDword, std::move(bytes)};
    return "";
  }
  if (lower.compare(0, 4, "hex:") == 0) {
    std::string bytes;
    if (std::string why = ParseHexBytes(data.substr(4), &bytes); !why.empty()) return why;
    *value = {kRegBinary, std::move(bytes)};
    return "";
  }
  if (lower.compare(0, 4, "hex(") == 0) {
    const std::size_t close = data.find("):");
    uint32_t type = 0;
    if (close == std::string_view::npos || !ParseHex32(data.substr(4, close - 4), &type)) {
      return "hex(N): needs a hexadecimal type number N";
    }
    std::string bytes;
    if (std::string why = ParseHexBytes(data.substr(close + 2), &bytes); !why.empty()) return why;
    *value = {type, std::move(bytes)};
    return "";
  }
  return "not a value (expected \"text\", dword:, hex: or hex(N):)";
}

// Whether a value line sets or deletes the default value: written @=..., or with an empty
// name ""=... . (A value named "@" in quotes is another value.)
bool DefaultValueLine(std::string_view line) { return line.starts_with('@') || line.starts_with("\"\""); }

// The name at the start of a value line, lower-cased ("@" for the default value); *used
// tells how many characters it took. "" when it is a name, else why not.
std::string ReadValueName(std::string_view line, std::string* name, std::size_t* used) {
  if (line[0] == '@') {
    *used = 1;
    *name = "@";
    return "";
  }
  if (line[0] != '"') return "not a value line (expected \"Name\"=... or @=...)";
  std::string written;
  if (std::string why = ParseQuoted(line, &written, used); !why.empty()) return "the value name: " + why;
  *name = written.empty() ? "@" : Lower(written);
  return "";
}

// One value line under the current key; a malformed one changes nothing. "" when it was
// taken, else why not; *name receives the value's name as soon as it could be read.
std::string ParseValueLine(std::string_view line, ValueTable& values, std::string* name) {
  std::size_t used = 0;
  if (std::string why = ReadValueName(line, name, &used); !why.empty()) return why;
  const std::string_view rest = Trim(line.substr(used));
  if (rest.empty() || rest[0] != '=') return "no '=' after the value name";
  ValueAction action = ValueAction::Set;
  RegistryValue value{};
  if (std::string why = ParseData(rest.substr(1), &action, &value); !why.empty()) return why;
  const std::string key = DefaultValueLine(line) ? std::string() : *name;
  if (action == ValueAction::Delete) {
    values.erase(key);
  } else {
    values.insert_or_assign(key, std::move(value));
  }
  return "";
}

struct LogicalLine {
  uint32_t number;  // the physical line it starts on
  std::string text;
  bool tooLong;     // then `text` holds only its start
};

// Splits the text into logical lines: physical lines joined where one ends in '\'.
// `firstNumber` is the number of the first physical line of `text`.
std::vector<LogicalLine> LogicalLines(std::string_view text, uint32_t firstNumber) {
  constexpr std::size_t kShownOfTooLong = 80;
  std::vector<LogicalLine> lines;
  LogicalLine current{firstNumber, {}, false};
  uint32_t number = firstNumber;
  bool continuing = false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view physical = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    physical = Trim(physical);
    // Section and comment lines never continue; a value line (or its continuation) does.
    const bool continues = !physical.empty() && physical.back() == '\\' &&
                           (continuing || (physical.front() != '[' && physical.front() != ';'));
    if (continues) physical.remove_suffix(1);
    if (!current.tooLong && current.text.size() + physical.size() > kMaxLineLength) {
      current.tooLong = true;
      current.text.resize(std::min(current.text.size(), kShownOfTooLong));
    }
    if (!current.tooLong) current.text.append(physical);
    ++number;
    continuing = continues;
    if (!continuing) {
      lines.push_back(std::move(current));
      current = LogicalLine{number, {}, false};
    }
  }
  if (continuing) lines.push_back(std::move(current));
  return lines;
}

bool IsHeader(std::string_view line) {
  line = Trim(line);
  return line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00";
}

// Parses the text into keys. With a report, says what was skipped and which keys were read.
RegistryTree ParseRegistry(std::string_view text, RegistryReport* report) {
  RegistryTree tree;
  auto note = [report](uint32_t line, bool skipped, std::string_view shown, std::string reason,
                       std::string key, std::string valueName) {
    if (report == nullptr) return;
    report->notes.push_back(RegistryNote{line, skipped, std::string(shown), std::move(reason),
                                         std::move(key), std::move(valueName)});
  };
  const std::size_t firstNewline = text.find('\n');
  if (!IsHeader(text.substr(0, firstNewline))) {
    if (report != nullptr) {
      report->state = RegistryFileState::NotRegistry;
      note(1, true, Trim(text.substr(0, std::min<std::size_t>(firstNewline, 80))),
           text.empty() ? "the file is empty; a registry file starts with a line REGEDIT4"
                        : "not a registry file: its first line must be REGEDIT4 or Windows "
                          "Registry Editor Version 5.00",
           "", "");
    }
    return tree;
  }
  if (firstNewline == std::string_view::npos) return tree;
  text.remove_prefix(firstNewline + 1);

  // The key that value lines go to; none before the first valid key line.
  bool inKey = false;
  uint32_t current = 0;
  std::string currentPath;      // canonical, for the report
  uint32_t skippedSection = 0;  // the key line that was skipped, when that is why none is valid
  KeyPath path;
  for (const LogicalLine& line : LogicalLines(text, 2)) {
    const std::string_view body = line.text;
    if (line.tooLong) {
      note(line.number, true, body, "longer than " + std::to_string(kMaxLineLength >> 10) + " KiB",
           inKey ? currentPath : "", "");
      continue;
    }
    if (body.empty() || body[0] == ';') continue;
    if (body[0] == '[') {
      inKey = false;
      skippedSection = line.number;
      if (body.back() != ']') {
        note(line.number, true, body, "a key line must end in ']'", "", "");
        continue;
      }
      std::string_view inner = body.substr(1, body.size() - 2);
      const bool deletion = !inner.empty() && inner[0] == '-';
      if (deletion) inner.remove_prefix(1);
      if (std::string why = ParsePath(inner, &path); !why.empty()) {
        note(line.number, true, body, std::move(why), "", "");
        continue;
      }
      if (deletion) {
        if (path.size() > 1) {
          DeleteKey(tree, path);
          if (report != nullptr) {
            note(line.number, false, body, "", JoinPath(path), "");
            report->notes.back().deletesKey = true;
          }
        } else {
          note(line.number, true, body, "a root key cannot be deleted", JoinPath(path), "");
        }
        continue;
      }
      current = MakeKey(tree, path);
      inKey = true;
      skippedSection = 0;
      if (report != nullptr) currentPath = JoinPath(path);
      note(line.number, false, body, "", currentPath, "");
      continue;
    }
    std::string valueName;
    if (!inKey) {
      if (report == nullptr) continue;
      std::size_t used = 0;
      ReadValueName(body, &valueName, &used);
      note(line.number, true, body,
           skippedSection != 0 ? "under the key line " + std::to_string(skippedSection) + ", which was skipped"
                               : "a value line before any key line",
           "", std::move(valueName));
      continue;
    }
    std::string why = ParseValueLine(body, tree.nodes[current].values, &valueName);
    const bool skipped = !why.empty();
    note(line.number, skipped, body, std::move(why), currentPath, std::move(valueName));
  }
  return tree;
}

// The lookup batch of this thread: how many are open, and the reading they share once the
// first key was opened in them. A plain pointer, so that the thread-local needs no
// destructor (one would pin the library in memory after dlclose).
thread_local int batchDepth = 0;
thread_local std::shared_ptr<const RegistryTree>* batchTree = nullptr;

// The tree of a fresh reading of the file, or the open batch's reading.
std::shared_ptr<const RegistryTree> ReadTree() {
  if (batchTree != nullptr) return *batchTree;
  std::string bytes;
  ReadRegistryFile(RegistryFilePath(), &bytes);
  auto tree = std::make_shared<const RegistryTree>(ParseRegistry(DecodeText(bytes), nullptr));
  if (batchDepth > 0) batchTree = new std::shared_ptr<const RegistryTree>(tree);
  return tree;
}

// Opens the key at a path in a fresh reading of the file. A root always exists.
RegistryKey* OpenPath(KeyPath path) {
  std::shared_ptr<const RegistryTree> tree = ReadTree();
  uint32_t node = 0;
  if (!FindKey(*tree, 0, path, 0, &node)) {
    if (path.size() != 1) {
      SetLastError(Error::NotFound);
      return nullptr;
    }
    // A root that the file never names: an empty key of its own.
    tree = std::make_shared<const RegistryTree>();
    node = 0;
  }
  return new RegistryKey{std::move(tree), node, std::move(path)};
}

}  // namespace

RegistryKey* RegistryOpenKey(const std::string& path) {
  KeyPath parts;
  if (!ParsePath(path, &parts).empty()) {
    SetLastError(Error::Invalid);
    return nullptr;
  }
  return OpenPath(std::move(parts));
}

RegistryKey* RegistryOpenSubKey(RegistryKey* key, const std::string& name) {
  if (key == nullptr || name.empty()) {
    SetLastError(Error::Invalid);
    return nullptr;
  }
  // The subkey name may itself hold several components; none may be empty.
  std::string_view rest = name;
  KeyPath path = key->path;
  while (true) {
    const std::size_t slash = rest.find('\\');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) {
      SetLastError(Error::Invalid);
      return nullptr;
    }
    path.push_back(Lower(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return OpenPath(std::move(path));
}

Error RegistryQueryValue(RegistryKey* key, const std::string& name, uint32_t* type, void* data,
                         uint32_t* size) {
  if (key == nullptr || (data != nullptr && size == nullptr)) return Error::Invalid;
  const ValueTable& values = key->tree->nodes[key->node].values;
  auto it = values.find(Lower(name));
  if (it == values.end()) return Error::NotFound;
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

void RegistryBeginBatch() { ++batchDepth; }

void RegistryEndBatch() {
  if (batchDepth == 0) return;
  if (--batchDepth == 0) {
    delete batchTree;
    batchTree = nullptr;
  }
}

RegistryReport RegistryCheck() {
  RegistryReport report;
  report.path = RegistryFilePath();
  std::string bytes;
  report.state = ReadRegistryFile(report.path, &bytes);
  if (report.state == RegistryFileState::Read) ParseRegistry(DecodeText(bytes), &report);
  return report;
}

namespace {

// Edits (insert, delete, replace) between two texts; more than `limit` counts as limit + 1.
std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

constexpr std::size_t kTypoLimit = 3;

// "LPT1" and "LPT2": numbered siblings, not a typo of each other.
bool DifferOnlyInDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const bool digits = a[k] >= '0' && a[k] <= '9' && b[k] >= '0' && b[k] <= '9';
    if (a[k] != b[k] && !digits) return false;
  }
  return true;
}

// Whether a value line's note is of value `value` (lower-cased; "" the default value). A
// note calls the default value "@", as it does a value named "@" in quotes; the line itself
// tells the two apart.
bool NoteOfValue(const RegistryNote& note, const std::string& value) {
  const bool defaultLine = DefaultValueLine(note.text);
  return value.empty() ? defaultLine : !defaultLine && note.valueName == value;
}

std::string FileStateText(RegistryFileState state) {
  switch (state) {
    case RegistryFileState::Read: return "read";
    case RegistryFileState::Missing: return "there is no such file (an empty registry)";
    case RegistryFileState::NotRegular: return "not a regular file, so read as empty";
    case RegistryFileState::TooLarge:
      return "larger than " + std::to_string(kMaxFileSize >> 10) + " KiB, so read as empty";
    case RegistryFileState::Unreadable: return "it cannot be read, so it reads as empty";
    case RegistryFileState::NotRegistry: return "not a registry file, so read as empty";
  }
  return "";
}

std::string Shown(const std::string& text) {
  constexpr std::size_t kShown = 100;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

}  // namespace

std::string RegistryFileStateText(RegistryFileState state) { return FileStateText(state); }

std::string RegistryExplainAbsence(const RegistryReport& report, const std::string& keyPath,
                                   const std::string& valueName) {
  const std::string file = report.path;
  if (report.state != RegistryFileState::Read) {
    std::string text = file + ": " + FileStateText(report.state);
    for (const RegistryNote& note : report.notes) {
      if (note.skipped) text += " (line " + std::to_string(note.line) + ": " + note.reason + ")";
    }
    return text;
  }
  const std::string key = RegistryCanonicalPath(keyPath);
  const std::string value = Lower(valueName);
  bool keyRead = false;
  const RegistryNote* lastTaken = nullptr;
  const RegistryNote* lastSkipped = nullptr;
  const RegistryNote* nearKey = nullptr;
  const RegistryNote* nearValue = nullptr;
  std::size_t nearKeyDistance = kTypoLimit + 1;
  std::size_t nearValueDistance = kTypoLimit + 1;
  const RegistryNote* keyDeleted = nullptr;
  for (const RegistryNote& note : report.notes) {
    const bool valueLine = !note.valueName.empty();
    if (note.deletesKey) {
      // The key or one above it went, with every value: only what comes after counts.
      if (key == note.key || key.starts_with(note.key + "\\")) {
        keyDeleted = &note;
        keyRead = false;
        lastTaken = lastSkipped = nearValue = nullptr;
        nearValueDistance = kTypoLimit + 1;
      }
      continue;
    }
    if (!valueLine && !note.skipped) {
      if (note.key == key) {
        keyRead = true;
      } else if (const std::size_t d = EditDistance(note.key, key, kTypoLimit); d < nearKeyDistance) {
        nearKeyDistance = d;
        nearKey = &note;
      }
      continue;
    }
    if (!valueLine || note.key != key) continue;
    if (NoteOfValue(note, value)) {
      (note.skipped ? lastSkipped : lastTaken) = &note;
    } else if (!note.skipped && !DifferOnlyInDigits(note.valueName, value)) {
      if (const std::size_t d = EditDistance(note.valueName, value, kTypoLimit); d < nearValueDistance) {
        nearValueDistance = d;
        nearValue = &note;
      }
    }
  }
  const std::string where = file + " line ";
  const bool deleted = lastTaken != nullptr && !lastTaken->text.empty() && lastTaken->text.back() == '-';
  if (lastTaken != nullptr && !deleted) return "";  // a later malformed line does not replace it
  if (lastSkipped != nullptr && (lastTaken == nullptr || lastTaken->line < lastSkipped->line)) {
    return where + std::to_string(lastSkipped->line) + " was skipped: " + lastSkipped->reason + ": " +
           Shown(lastSkipped->text);
  }
  if (deleted) return where + std::to_string(lastTaken->line) + " deletes it: " + Shown(lastTaken->text);
  if (!keyRead && keyDeleted != nullptr) {
    return where + std::to_string(keyDeleted->line) + " deletes the key: " + Shown(keyDeleted->text);
  }
  if (!keyRead) {
    std::string text = file + " has no key [" + keyPath + "]";
    if (nearKey != nullptr) {
      text += "; line " + std::to_string(nearKey->line) + " has " + Shown(nearKey->text) + ": a typo?";
    }
    return text;
  }
  std::string text = file + " sets no value \"" + valueName + "\" under [" + keyPath + "]";
  if (nearValue != nullptr) {
    text += "; line " + std::to_string(nearValue->line) + " has " + Shown(nearValue->text) + ": a typo?";
  }
  return text;
}

std::string RegistryCanonicalPath(const std::string& path) {
  KeyPath parts;
  if (!ParsePath(path, &parts).empty()) return "";
  return JoinPath(parts);
}

}  // namespace tavmux::platform
