// Which back-end serves a port name.
//
// The map comes from the environment variable TAVMUX_PORTS when it is set and not empty
// ("LPT1=sim:/run/a.sock,LPT2=sim:/run/b.sock"), and otherwise from the string values
// "LPT1" to "LPT3" of the registry key HKEY_LOCAL_MACHINE\Software\TAVMUX\Ports. The
// variable replaces the registry map as a whole: a port it does not name is unmapped.
// An entry is "scheme:target"; the scheme picks the back-end, the target is given to it
// unchanged (so a target in the variable cannot hold a ','). Nothing but the map names a
// target.
#pragma once

#include <string>

#include "backend.h"

namespace tavmux::morven {

constexpr int kPortCount = 3;

// "LPT1".."LPT3", any case, with an optional trailing ':'; the port index 0..2, or -1.
int ParsePortName(const char* name);

struct PortRoute {
  const Backend* backend = nullptr;
  std::string target;  // what follows "scheme:" in the map entry
  std::string entry;   // the whole entry
};

// Looks the port up in the map. False, with a reason for a person, when the map is
// malformed, the port is unmapped, or its entry names no known back-end; *unmapped (when
// given) tells the one case where the map is sound and has no entry for the port.
bool FindRoute(int portIndex, PortRoute* route, std::string* reason, bool* unmapped = nullptr);

}  // namespace tavmux::morven
