// Where the port daemons' sockets live and what they are called: shared by libmorven, which
// starts and finds the daemons, and tavmux-portd, whose default socket is the one libmorven
// looks for.
#include <cstdio>
#include <string>

#include "daemon.h"
#include "vport/vport_server.h"

namespace tavmux::morven {

std::string DaemonDirectory(std::string* reason) {
  // The user's runtime directory, as for every virtual-port socket (root without one: its
  // /run/tavmux directory).
  std::string directory;
  return vport::RuntimeDirectory(&directory, reason) ? directory : "";
}

std::string DaemonSocketPath(const std::string& directory, std::string_view device) {
  // Readable for a person, and a hash of the whole name so that two devices whose names
  // differ only in the characters replaced never meet.
  uint32_t hash = 2166136261u;
  std::string name;
  for (const char c : device) {
    hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '=';
    if (name.size() < 40) name.push_back(plain ? c : '_');
  }
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "-%08x", hash);
  return directory + "/portd-" + name + suffix + ".sock";
}

}  // namespace tavmux::morven
