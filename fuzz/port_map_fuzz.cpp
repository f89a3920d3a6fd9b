// Feeds arbitrary bytes to libmorven's port map: as a port name, as a TAVMUX_PORTS value,
// and as the registry file whose Ports key maps the ports when the variable is not set.
//
// Input: byte 0 low bits pick the port asked for (0..2; 3 asks for an index out of range);
// bit 2 set: the rest is the registry file, else the variable's value. The rest is also
// given to ParsePortName.
//
// What every run must satisfy: a port name parses to -1..2, and only from 4 or 5
// characters; a failed lookup says why; a found route names a known back-end, and its
// target holds no ',' (the variable's separator). A mapping found in the variable maps the
// same when the same entry stands in the registry instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "port_map.h"

namespace {

using tavmux::morven::PortRoute;

int fileFd = -1;

void SetFile(const std::string& bytes) { tavmux::fuzz::WriteMemoryFile(fileFd, bytes); }

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "port_map_fuzz: %s (%s)\n", what, detail.c_str());
  std::abort();
}

bool Known(const tavmux::morven::Backend* backend) {
  for (const tavmux::morven::Backend* known : tavmux::morven::Backends()) {
    if (known == backend) return true;
  }
  return false;
}

// Looks the port up; checks what any answer must satisfy.
bool Lookup(int port, PortRoute* route) {
  std::string reason;
  const bool found = tavmux::morven::FindRoute(port, route, &reason);
  if (!found && reason.empty()) Fail("a lookup failed without a reason", std::to_string(port));
  if (found && (port < 0 || port >= tavmux::morven::kPortCount)) Fail("a port out of range was found", "");
  if (found && !Known(route->backend)) Fail("a route names no known back-end", route->target);
  return found;
}

// The registry entry that says what `value` says.
bool SameInRegistry(int port, const std::string& entry, const PortRoute& expected) {
  for (char c : entry) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0') return true;  // not writable as is
  }
  SetFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]\n\"LPT" + std::to_string(port + 1) + "\"=\"" +
          entry + "\"\n");
  unsetenv("TAVMUX_PORTS");
  PortRoute route;
  const bool found = Lookup(port, &route);
  return found && route.backend == expected.backend && route.target == expected.target;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fileFd = tavmux::fuzz::MemoryRegistryFile("port_map_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int port = (data[0] & 3) == 3 ? -1 : data[0] & 3;
  const bool fromRegistry = (data[0] & 4) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const int parsed = tavmux::morven::ParsePortName(text.c_str());
  const std::size_t length = strnlen(text.c_str(), 8);
  if (parsed < -1 || parsed > 2 || (parsed != -1 && length != 4 && length != 5)) {
    Fail("a port name parsed out of range", text);
  }

  PortRoute route;
  if (fromRegistry) {
    SetFile(text);
    unsetenv("TAVMUX_PORTS");
    if (Lookup(port, &route) && route.target.find('\0') != std::string::npos) Fail("a target holds a NUL", "");
    return 0;
  }
  // The variable cannot hold a NUL: what follows one is not part of it.
  const std::string value = text.substr(0, text.find('\0'));
  SetFile("");
  if (value.empty()) return 0;  // an empty variable counts as unset
  setenv("TAVMUX_PORTS", value.c_str(), 1);
  if (!Lookup(port, &route)) return 0;
  if (route.target.find(',') != std::string::npos) Fail("a target holds the separator", route.target);
  const std::string entry = std::string(route.backend->scheme) + ":" + route.target;
  if (value.find(entry) == std::string::npos) Fail("a route that the variable does not hold", entry);
  if (!SameInRegistry(port, entry, route)) Fail("the registry maps the same entry otherwise", entry);
  return 0;
}
