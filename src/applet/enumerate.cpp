// Peripheral enumeration: make sure the database holds an entry of this transport's class
// for each MLC peripheral on LPT1 to LPT3, and call the host back for each one reported.
// Runs without the state lock; of the shared state it writes only the PeripheralSlot
// records and releasePort.
#include <cstring>

#include "applet/applet.h"
#include "imports/peripheral_db.h"
#include "imports/port_io.h"
#include "module/config.h"
#include "platform/connection.h"
#include "platform/platform.h"

namespace tavmux {

namespace {

// 0 or a text starting with '*' stands for every port.
bool FilterNamesPort(const char* portFilter) {
  return portFilter != nullptr && portFilter[0] != '*';
}

// The host's answer decides whether to go on; without a callback or a report, go on.
uint32_t Report(uint32_t entry, AppletEnumCallback enumCallback) {
  if (entry != 0 && enumCallback != nullptr) return enumCallback(0);
  return 1;
}

// Walks the database's entries of the class without touching a port. The first entry the
// walk returns only starts it; the entry that brings the cursor back to 0 is the last one
// examined.
uint32_t WalkDatabase(AppletEnumCallback enumCallback, const char* portFilter) {
  const PeripheralDb& db = Database();
  uint32_t count = 0;
  uint32_t goOn = 1;
  uint32_t cursor = 0;
  (void)db.getEntry(kPeripheralClassMask, &cursor);
  while (cursor != 0 && goOn != 0) {
    const uint32_t entry = db.getEntry(kPeripheralClassMask, &cursor);
    uint32_t reported = 0;
    if ((db.getConnectionTypeEx(entry) & kConnectionMlc) != 0) {
      reported = entry;
      char portName[kPortNameSize] = "";
      uint32_t size = kPortNameSize;
      const int32_t got = db.getLocalPort(entry, portName, &size);
      portName[kPortNameSize - 1] = '\0';
      if (FilterNamesPort(portFilter) && (got == 0 || !EqualsIgnoringCase(portName, portFilter))) {
        reported = 0;
      }
      // The walk touches no port, but the database tells which model each port has: kept
      // for a port that goes offline later.
      const int port = got != 0 ? PortIndexFromName(portName) : -1;
      if (port >= 0) LearnModelOf(State().peripheralSlots[port], entry);
      ++count;
    }
    // An entry handle of 0 is never reported: there is nothing the host could look up.
    goOn = Report(reported, enumCallback);
  }
  return count;
}

// One port of the scan: counts into *count and returns the entry to report, 0 for none.
uint32_t ScanPort(int port, const char* portFilter, uint32_t* count) {
  const PeripheralDb& db = Database();
  PeripheralSlot& slot = State().peripheralSlots[port];
  const char* portName = kPortNames[port];
  if (FilterNamesPort(portFilter) && !EqualsIgnoringCase(portFilter, portName)) {
    const uint32_t entry = db.getPeripheralByPort(portName);
    if (entry != 0 && (db.getConnectionTypeEx(entry) & kConnectionMlc) != 0) ++*count;
    return 0;
  }
  if (const uint32_t entry = db.getPeripheralByPort(portName); entry != 0) {
    const uint32_t type = db.getConnectionTypeEx(entry);
    if ((type & kConnectionLeftAlone) != 0) return 0;
    if ((type & kConnectionMlc) != 0) {
      db.getNameEx(entry, KESTRA_NAME_MODEL, slot.model);
      slot.model[sizeof(slot.model) - 1] = '\0';
      slot.mlcCapable = 1;
      ++*count;
      return entry;
    }
  }
  if (IsPortRedirected(portName) == 1) return 0;

  char model[kModelNameSize] = "";
  uint32_t mlcFlag = 0;
  int32_t found = 0;
  const int32_t handle = Port().openComm(portName, -1);
  if (handle > 0) {
    found = QueryDeviceId(handle, model, &mlcFlag);
    Port().closeComm(handle);
  } else {
    // The port is busy or gone: its last known answer stands in.
    std::memcpy(model, slot.model, sizeof(model));
    model[sizeof(model) - 1] = '\0';
    mlcFlag = slot.mlcCapable;
  }
  if (found != 0) {
    if (mlcFlag != 0) {
      std::memcpy(slot.model, model, sizeof(slot.model));
      slot.mlcCapable = mlcFlag;
    }
    slot.offline = 0;
  }
  if (model[0] == '\0' || mlcFlag == 0) return 0;
  ++*count;
  return db.addEntryEx(model, portName, kPeripheralClassMask);
}

}  // namespace

int IsPortRedirected(const char* portName) {
  if (portName == nullptr) return 0;
  char local[512];
  std::size_t length = 0;
  while (length < sizeof(local) - 1 && portName[length] != '\0') {
    local[length] = portName[length];
    ++length;
  }
  local[length] = '\0';
  if (length > 0 && local[length - 1] == ':') local[length - 1] = '\0';
  char remote[128];
  uint32_t size = sizeof(remote);
  if (platform::GetConnection(local, remote, &size) == platform::kConnectionOk) return 1;
  switch (platform::LastConnectionError()) {
    case platform::kErrorMoreData:
    case platform::kErrorConnectionUnavail:
    case platform::kErrorExtendedError:
      return 1;
    default:  // bad device, no network or bad path, no network, not connected, the rest
      return 0;
  }
}

namespace {

uint32_t EnumerateInBatch(uint32_t classMask, AppletEnumCallback enumCallback,
                          const char* portFilter, uint32_t forceScan) {
  if ((classMask & kPeripheralClassMask) == 0) return kAppletNoneFound;
  if (ReadEnumerationSwitches() != 1) return kAppletNoneFound;
  uint32_t count = 0;
  if (forceScan == 0 && Database().getCount(kPeripheralClassMask) != 0) {
    count = WalkDatabase(enumCallback, portFilter);
  } else {
    uint32_t goOn = 1;
    for (int port = 0; port < kPortCount && goOn != 0; ++port) {
      goOn = Report(ScanPort(port, portFilter, &count), enumCallback);
    }
  }
  return count > 0 ? kAppletDone : kAppletNoneFound;
}

}  // namespace

// One enumeration is one registry lookup batch: its switches and every port's redirection
// come from one reading of the file.
uint32_t EnumeratePeripherals(uint32_t classMask, AppletEnumCallback enumCallback,
                              const char* portFilter, uint32_t forceScan) {
  platform::RegistryBeginBatch();
  const uint32_t result = EnumerateInBatch(classMask, enumCallback, portFilter, forceScan);
  platform::RegistryEndBatch();
  return result;
}

}  // namespace tavmux
