// list, id, status and db: what is known of the ports and the peripheral database.
#include <sysexits.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <tavmux/applet.h>
#include <tavmux/kestra.h>

#include "commands.h"
#include "host_core.h"
#include "peripheral.h"

namespace tavmux::host {

namespace {

constexpr uint32_t kNoneFound = 43;

nlohmann::json PeripheralJson(const Peripheral& peripheral) {
  return nlohmann::json{{"entry", peripheral.entry},
                        {"port", peripheral.port},
                        {"model", peripheral.model},
                        {"mlc", (peripheral.connectionType & kTransportConnection) != 0},
                        {"connection_type", peripheral.connectionType}};
}

nlohmann::json DeviceIdJson(const DeviceId& id) {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& [key, value] : id.fields) fields.push_back({{"key", key}, {"value", value}});
  return nlohmann::json{{"raw", id.raw},
                        {"fields", fields},
                        {"manufacturer", id.manufacturer},
                        {"model", id.model},
                        {"mlc", id.mlc}};
}

bool ModuleReadyOrSay() {
  if (TavmuxModuleReady() != 0) return true;
  std::fprintf(stderr, "tavmux: the module is not ready: %s\n", ModuleFailureReason());
  return false;
}

}  // namespace

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "tavmux: %s\n", message.c_str());
  return code;
}

int RunList(const ListOptions& options) {
  if (!ModuleReadyOrSay()) return EX_UNAVAILABLE;
  const char* filter = options.port.empty() ? nullptr : options.port.c_str();
  const uint32_t result = AppletEnumPeripherals(kPeripheralClass, nullptr, filter, options.scan ? 1 : 0);
  std::vector<Peripheral> found = KnownPeripherals();
  if (!options.port.empty()) {
    std::erase_if(found, [&](const Peripheral& p) { return CanonicalPort(p.port) != options.port; });
  }
  if (options.json) {
    nlohmann::json all = nlohmann::json::array();
    for (const Peripheral& peripheral : found) all.push_back(PeripheralJson(peripheral));
    std::printf("%s\n", all.dump(2).c_str());
  } else if (!found.empty()) {
    std::printf("%-6s %-40s %-4s %s\n", "PORT", "MODEL", "MLC", "CONNECTION");
    for (const Peripheral& peripheral : found) {
      std::printf("%-6s %-40s %-4s 0x%02x\n", peripheral.port.c_str(), peripheral.model.c_str(),
                  (peripheral.connectionType & kTransportConnection) != 0 ? "yes" : "no",
                  peripheral.connectionType);
    }
  }
  if (found.empty()) {
    std::fprintf(stderr, "tavmux: no MLC peripheral found%s\n",
                 result == kNoneFound
                     ? " (is enumeration switched on: \"Enumerate\"=dword:00000001 in the registry?)"
                     : "");
  }
  return EX_OK;
}

int RunId(const IdOptions& options) {
  DeviceId id;
  std::string reason;
  if (!ReadDeviceId(options.port, id, reason)) return Fail(EX_UNAVAILABLE, options.port + ": " + reason);
  if (options.json) {
    nlohmann::json out = DeviceIdJson(id);
    out["port"] = options.port;
    std::printf("%s\n", out.dump(2).c_str());
    return EX_OK;
  }
  std::printf("device ID: %s\n", id.raw.c_str());
  for (const auto& [key, value] : id.fields) std::printf("  %-12s %s\n", key.c_str(), value.c_str());
  std::printf("model:     %s\n", id.model.empty() ? "(none)" : id.model.c_str());
  std::printf("MLC:       %s\n", id.mlc ? "yes" : "no");
  return EX_OK;
}

int RunDb(const DbOptions& options) {
  if (options.action == "add") {
    const uint32_t entry =
        KestraAdminAdd(options.port.c_str(), options.model.c_str(), kPeripheralClass, options.connectionType);
    if (entry == 0) return Fail(EX_SOFTWARE, std::string("cannot add the entry: ") + KestraLastError());
    std::printf("%u\n", entry);
    return EX_OK;
  }
  std::vector<KestraEntryInfo> entries;
  if (!AllEntries(entries)) return Fail(EX_SOFTWARE, std::string("cannot read the database: ") + KestraLastError());
  if (options.action == "remove") {
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const KestraEntryInfo& info) { return info.entry == options.entry; });
    if (!known) return Fail(EX_DATAERR, "no entry " + std::to_string(options.entry));
    if (KestraAdminRemove(options.entry) != 1) {
      return Fail(EX_SOFTWARE, "cannot remove entry " + std::to_string(options.entry) + ": " + KestraLastError());
    }
    return EX_OK;
  }
  if (options.json) {
    nlohmann::json all = nlohmann::json::array();
    for (const KestraEntryInfo& info : entries) {
      all.push_back({{"entry", info.entry},
                     {"port", info.portName},
                     {"model", info.modelName},
                     {"class_mask", info.classMask},
                     {"connection_type", info.connectionType},
                     {"device_id", info.deviceId},
                     {"device_class", info.deviceClass}});
    }
    std::printf("%s\n", all.dump(2).c_str());
    return EX_OK;
  }
  std::printf("%-6s %-6s %-40s %-10s %s\n", "ENTRY", "PORT", "MODEL", "CLASS", "CONNECTION");
  for (const KestraEntryInfo& info : entries) {
    std::printf("%-6u %-6s %-40s 0x%08x 0x%02x\n", info.entry, info.portName, info.modelName,
                info.classMask, info.connectionType);
  }
  return EX_OK;
}

}  // namespace tavmux::host
