// What the benchmark hosts share: the peripheral database's entry for a port, found by an
// enumeration of that port when the database does not know it yet (0: none).
#pragma once

#include <cstdint>

#include <tavmux/applet.h>
#include <tavmux/kestra.h>

inline uint32_t FindPeripheral(const char* port) {
  constexpr uint32_t kPeripheralClass = 0x40000020;
  uint32_t entry = DBGetPeripheralByPort(port);
  if (entry == 0) {
    AppletEnumPeripherals(kPeripheralClass, nullptr, port, 1);
    entry = DBGetPeripheralByPort(port);
  }
  return entry;
}
