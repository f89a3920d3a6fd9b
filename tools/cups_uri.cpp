#include "cups_uri.h"

#include <cctype>

namespace tavmux::host {

namespace {

constexpr const char* kScheme = "tavmux://";

// Quotes and backslashes would end a discovery field early.
std::string Field(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') continue;
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out;
}

}  // namespace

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
  if (query.empty()) return true;
  const std::string key = "socket=";
  const std::string digits = query.compare(0, key.size(), key) == 0 ? query.substr(key.size()) : "";
  bool allDigits = !digits.empty() && digits.size() <= 3;
  for (char c : digits) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  if (!allDigits || std::stoul(digits) < 1 || std::stoul(digits) > 255) {
    problem = "the only option is socket=N with N from 1 to 255";
    return false;
  }
  target.socket = static_cast<uint32_t>(std::stoul(digits));
  return true;
}

std::string DiscoveryLine(const std::string& port, const std::string& model, const DeviceId* id) {
  std::string makeModel = model;
  std::string deviceId;
  if (id != nullptr && !id->model.empty()) {
    makeModel = id->manufacturer.empty() ? id->model : id->manufacturer + " " + id->model;
    deviceId = id->raw;
  }
  makeModel = Field(makeModel);
  return "direct " + std::string(kScheme) + port + " \"" + makeModel + "\" \"" + makeModel +
         " (MLC)\" \"" + Field(deviceId) + "\"";
}

}  // namespace tavmux::host
