// list, id and db: what is known of the ports and the peripheral database.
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
#include "snapshot_text.h"
#include "peripheral.h"

namespace tavmux::host {

namespace {

// The "mlc" flag is derived from one bit of the connection type, and the whole number is printed
// beside it, so other bits stay visible to a reader of the JSON. RunList adds the result of the
// probe to this object.
nlohmann::json PeripheralJson(const Peripheral& peripheral) {
  return nlohmann::json{{"entry", peripheral.entry},
                        {"port", peripheral.port},
                        {"model", peripheral.model},
                        {"mlc", (peripheral.connectionType & kTransportConnection) != 0},
                        {"connection_type", peripheral.connectionType}};
}

// A peripheral of the database and whether it answers now.
struct Presence {
  Peripheral peripheral;
  bool present = false;
  std::string answeringModel;
  std::string reason;  // why it is absent
};

// Goes from the recorded port name to a live answer in three steps: canonical port, device ID,
// model. Each early return leaves `present` false, and `reason` is what RunList then prints.
Presence Probe(const Peripheral& peripheral) {
  Presence presence{peripheral, false, "", ""};
  const std::string port = CanonicalPort(peripheral.port);
  if (port.empty()) {
    presence.reason = "its port \"" + peripheral.port + "\" is not LPT1 to LPT3";
    return presence;
  }
  DeviceId id;
  if (!ReadDeviceId(port, id, presence.reason)) return presence;
  // An ID without a model counts as absent although the port did answer.
  if (id.model.empty()) {
    presence.reason = "the port answers a device ID without a model";
    return presence;
  }
  presence.present = true;
  // The answering model is kept beside the recorded one and not compared with it: a port recorded
  // with one model that now answers with another is still present, and the JSON shows both names.
  presence.answeringModel = id.model;
  return presence;
}

}  // namespace

bool ModuleReadyOrSay() {
  if (TavmuxModuleReady() != 0) return true;
  Say(std::string("the module is not ready: ") + ModuleFailureReason());
  return false;
}

// The whole message goes through ForTerminal here, so callers pass port, model and reason text as
// it came. It goes to stderr, which keeps stdout for the table or the JSON.
void Say(const std::string& message) { std::fprintf(stderr, "tavmux: %s\n", ForTerminal(message).c_str()); }

// Hands the code back so that a command can report and leave in one return statement.
int Fail(int code, const std::string& message) {
  Say(message);
  return code;
}

void PrintJson(const nlohmann::json& value) {
  // With the `replace` handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw on them, and model names and IDs come from outside the program.
  std::printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// Lists what the database knows after an enumeration, each peripheral with whether it
// answers now. Exit 0 when at least one is present, else 69 with the reason.
int RunList(const ListOptions& options) {
  if (!ModuleReadyOrSay()) return EX_UNAVAILABLE;
  // No port asked for is passed on as a null filter, not as an empty name.
  const char* filter = options.port.empty() ? nullptr : options.port.c_str();
  AppletEnumPeripherals(kPeripheralClass, nullptr, filter, options.scan ? 1 : 0);
  std::vector<Peripheral> found = KnownPeripherals();
  if (!options.port.empty()) {
    // Only the database's side is made canonical, so `options.port` must already be in canonical
    // form or nothing matches.
    std::erase_if(found, [&](const Peripheral& p) { return CanonicalPort(p.port) != options.port; });
  }
  std::vector<Presence> listed;
  for (const Peripheral& peripheral : found) listed.push_back(Probe(peripheral));
  const bool anyPresent = std::any_of(listed.begin(), listed.end(), [](const Presence& p) { return p.present; });

  // With nothing found the JSON form still prints an empty array, while the table form prints not
  // even its header.
  if (options.json) {
    nlohmann::json all = nlohmann::json::array();
    for (const Presence& entry : listed) {
      nlohmann::json item = PeripheralJson(entry.peripheral);
      item["present"] = entry.present;
      if (entry.present) item["answering_model"] = entry.answeringModel;
      else item["reason"] = entry.reason;
      all.push_back(item);
    }
    PrintJson(all);
  } else if (!listed.empty()) {
    std::printf("%-6s %-40s %-4s %-10s %s\n", "PORT", "MODEL", "MLC", "CONNECTION", "STATE");
    for (const Presence& entry : listed) {
      const Peripheral& peripheral = entry.peripheral;
      std::printf("%-6s %-40s %-4s %-10s %s\n", ForTerminal(peripheral.port).c_str(),
                  ForTerminal(peripheral.model).c_str(),
                  (peripheral.connectionType & kTransportConnection) != 0 ? "yes" : "no",
                  fmt::format("0x{:02x}", peripheral.connectionType).c_str(),
                  entry.present ? "present" : "absent");
    }
  }
  // Absent peripherals are told on stderr in both output forms.
  for (const Presence& entry : listed) {
    if (!entry.present) {
      Say(entry.peripheral.port + ": " + entry.peripheral.model +
          " is in the database but does not answer: " + entry.reason);
    }
  }
  // One present peripheral is enough for success: with one present and two absent, two complaints
  // are printed and the exit code is still EX_OK.
  if (anyPresent) return EX_OK;
  if (!listed.empty()) return EX_UNAVAILABLE;

  // Nothing found: say why, for the switch and for each port probed.
  if (const std::string off = EnumerationOffReason(); !off.empty()) {
    return Fail(EX_UNAVAILABLE, "no MLC peripheral found: enumeration is off: " + off);
  }
  Say("no MLC peripheral found");
  for (const char* port : {"LPT1", "LPT2", "LPT3"}) {
    // Without a port option all three ports are explained; with LPT2 only the LPT2 line appears.
    if (options.port.empty() || options.port == port) Say(std::string("  ") + port + ": " + WhyNoPeripheral(port));
  }
  return EX_UNAVAILABLE;
}

// Asks the port directly and does not consult the database, so a peripheral that was never
// recorded can be identified too.
int RunId(const IdOptions& options) {
  DeviceId id;
  std::string reason;
  if (!ReadDeviceId(options.port, id, reason)) return Fail(EX_UNAVAILABLE, options.port + ": " + reason);
  if (options.json) {
    nlohmann::json out = DeviceIdJson(id);
    out["port"] = options.port;
    PrintJson(out);
    return EX_OK;
  }
  std::printf("device ID: %s\n", ForTerminal(id.raw).c_str());
  for (const auto& [key, value] : id.fields) {
    std::printf("  %-12s %s\n", ForTerminal(key).c_str(), ForTerminal(value).c_str());
  }
  std::printf("model:     %s\n", id.model.empty() ? "(none)" : ForTerminal(id.model).c_str());
  std::printf("MLC:       %s\n", id.mlc ? "yes" : "no");
  return EX_OK;
}

// "add" is done before the entries are read, "remove" needs them for its check, and any other
// action falls through to the listing.
int RunDb(const DbOptions& options) {
  if (options.action == "add") {
    const uint32_t entry =
        KestraAdminAdd(options.port.c_str(), options.model.c_str(), kPeripheralClass, options.connectionType);
    if (entry == 0) return Fail(EX_SOFTWARE, std::string("cannot add the entry: ") + KestraLastError());
    // The bare entry number is the only output, ready to be given to "remove".
    std::printf("%u\n", entry);
    return EX_OK;
  }
  std::vector<KestraEntryInfo> entries;
  if (!AllEntries(entries)) return Fail(EX_SOFTWARE, std::string("cannot read the database: ") + KestraLastError());
  if (options.action == "remove") {
    // Looking the entry up first separates a wrong number (EX_DATAERR) from a removal that failed
    // (EX_SOFTWARE).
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
    PrintJson(all);
    return EX_OK;
  }
  std::printf("%-6s %-6s %-40s %-10s %s\n", "ENTRY", "PORT", "MODEL", "CLASS", "CONNECTION");
  for (const KestraEntryInfo& info : entries) {
    // The table shows the class mask and connection type in hexadecimal, a mask of 1 as
    // 0x00000001; the JSON has them as plain numbers.
    std::printf("%-6u %-6s %-40s 0x%08x 0x%02x\n", info.entry, ForTerminal(info.portName).c_str(),
                ForTerminal(info.modelName).c_str(), info.classMask, info.connectionType);
  }
  return EX_OK;
}

}  // namespace tavmux::host
