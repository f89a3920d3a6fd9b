// Settings from the registry: two enumeration switches, read at every enumeration, and
// three timing values, read once.
#pragma once

#include <cstdint>

namespace tavmux {

constexpr const char* kTransportKeyPath =
    "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport";
constexpr const char* kTransportSubKey = "MLC";

// 1 when "Enumerate" is 1, else 0; refreshes releasePort when "ReleasePort" can be read.
// Runs without the state lock.
int ReadEnumerationSwitches();

// Sets this process's packetTimeout, minPollInterval and maxPollInterval from the values
// present, then configLoaded to 1 in every case. Runs under the state lock.
void LoadTimingConfig();

}  // namespace tavmux
