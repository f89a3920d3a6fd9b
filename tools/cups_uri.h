// Device URIs, discovery lines and the control lines of the CUPS backend.
#pragma once

#include <cstddef>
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
// direct tavmux://LPT1 "Make Model" "Make Model (MLC)" "MFG:...;MDL:...;", from the device
// ID the port answered.
std::string DiscoveryLine(const std::string& port, const DeviceId& id);

// The scheduler reads the backend's stderr line by line and acts on every line that starts
// with a keyword (ERROR:, ATTR:, STATE:, PPD: ...), and it cuts long lines. Text from
// outside (a peripheral's device ID, a path, a reason from the port library) is therefore
// made into one line: control characters become spaces, bytes that are not UTF-8 become
// '?', and it is cut to at most `cap` bytes on a character border, "..." marking the cut.
constexpr std::size_t kControlLineCap = 1000;
std::string OneLine(const std::string& text, std::size_t cap = kControlLineCap);
// "PREFIX: text\n" with the text as OneLine makes it, the whole line within the cap.
std::string ControlLine(const char* prefix, const std::string& text);
// ATTR: printer-alert-description="text", the text also without quotes and backslashes,
// which would end or escape the value.
std::string AlertLine(const std::string& text);

}  // namespace tavmux::host
