// The peripheral database as the module calls it: libkestra's functions behind one table,
// which tests may replace.
#pragma once

#include <cstdint>

#include <tavmux/kestra.h>

namespace tavmux {

struct PeripheralDb {
  uint32_t (*getCount)(uint32_t classMask);
  uint32_t (*getEntry)(uint32_t classMask, uint32_t* cursor);
  uint32_t (*getConnectionTypeEx)(uint32_t entry);
  int32_t (*getLocalPort)(uint32_t entry, char* portName, uint32_t* size);
  uint32_t (*getPeripheralByPort)(const char* portName);
  int32_t (*getNameEx)(uint32_t entry, uint32_t nameKind, char* name);
  uint32_t (*addEntryEx)(const char* modelName, const char* portName, uint32_t classMask);
  int32_t (*setDeviceID)(uint32_t entry, uint32_t deviceId);
  int32_t (*setDeviceClass)(uint32_t entry, uint32_t deviceClass);
  int32_t (*setNameEx)(uint32_t entry, uint32_t nameKind, const char* name);
};

const PeripheralDb& Database();
void SetPeripheralDb(const PeripheralDb* table);  // nullptr: libkestra's

}  // namespace tavmux
