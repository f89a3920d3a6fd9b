// Device URIs and discovery lines of the CUPS backend.
#pragma once

#include <cstdint>
#include <string>

#include "peripheral.h"

namespace tavmux::host {

struct BackendTarget {
  std::string port;
  uint32_t socket = 2;
};

// tavmux://LPTn or tavmux://LPTn?socket=N (N 1 to 255).
bool ParseDeviceUri(const std::string& uri, BackendTarget& target, std::string& problem);
// direct tavmux://LPT1 "Make Model" "Make Model (MLC)" "MFG:...;MDL:...;"; from the
// database's model when the port did not answer its device ID (`id` null).
std::string DiscoveryLine(const std::string& port, const std::string& model, const DeviceId* id);

}  // namespace tavmux::host
