// Port names as the database and the host give them.
#include "applet/applet.h"

namespace tavmux {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int PortIndexFromName(const char* name) {
  if (name == nullptr) return -1;
  // The tests stop at the first mismatch, so a name shorter than three characters is not read past
  // its zero.
  if (Upper(name[0]) != 'L' || Upper(name[1]) != 'P' || Upper(name[2]) != 'T') return -1;
  if (name[3] < '1' || name[3] > '0' + kPortCount) return -1;
  // "lpt2:" gives 1; "LPT10" is refused, as a '0' follows the digit.
  if (name[4] == '\0' || (name[4] == ':' && name[5] == '\0')) return name[3] - '1';
  return -1;
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Upper(*a) != Upper(*b)) return false;
  }
  // At least one text has ended here: "LPT1" and "LPT1:" differ.
  return *a == *b;
}

}  // namespace tavmux
