// The offline state of a port: entered after a failed read or write, left when the model
// that was attached answers its device ID again (or an enumeration probe reads a model).
// The model is what the slot learnt last: from a probe's device ID, from the database at a
// walk or an open, or at a recheck; a slot that learnt none comes back on any model.
// The slot is written without the state lock; the port and database calls of the recheck
// run outside it too.
#include <cstring>

#include "applet/applet.h"
#include "channels/buffers.h"
#include "channels/channels.h"
#include "imports/peripheral_db.h"
#include "imports/port_io.h"
#include "platform/platform.h"

namespace tavmux {

void MarkPortOffline(int port) {
  if (port < 0 || port >= kPortCount) return;
  ChannelCloseAll(port);
  CloseProcessBuffers();
  PeripheralSlot& slot = State().peripheralSlots[port];
  // A second failure on a port already offline (two readers failing at once) must not
  // overwrite the remembered model with the empty one the first failure left.
  if (slot.offline == 0) {
    std::memcpy(slot.expectedModel, slot.model, sizeof(slot.expectedModel));
    slot.expectedModel[sizeof(slot.expectedModel) - 1] = '\0';
  }
  slot.offline = 1;
  slot.offlineSince = platform::TickCount();
  slot.model[0] = '\0';
  slot.mlcCapable = 0;
  slot.sharedOpen = 0;
  slot.sharedChannelId = 0;
  slot.sharedGeneration = 0;
}

void LearnModelOf(PeripheralSlot& slot, uint32_t peripheral) {
  char* kept = slot.offline == 0 ? slot.model : slot.expectedModel;
  if (kept[0] != '\0') return;
  char model[kModelNameSize] = "";
  if (Database().getNameEx(peripheral, KESTRA_NAME_MODEL, model) == 0) return;
  model[kModelNameSize - 1] = '\0';
  std::memcpy(kept, model, kModelNameSize);
}

void RecheckOfflinePeripheral(uint32_t peripheral, const char* portName, PeripheralSlot& slot) {
  const uint32_t now = platform::TickCount();
  if (now - slot.offlineSince < kOfflineRecheckInterval) return;
  slot.offlineSince = now;
  const int32_t port = Port().openComm(portName, -1);
  if (port <= 0) return;
  char model[kModelNameSize];
  uint32_t mlcFlag = 0;
  // A slot that never learnt its model takes back whatever peripheral answers with one.
  const bool found = QueryDeviceId(port, model, &mlcFlag) != 0;
  if (found && (slot.expectedModel[0] == '\0' || std::strcmp(model, slot.expectedModel) == 0)) {
    std::memcpy(slot.model, model, sizeof(slot.model));
    slot.mlcCapable = mlcFlag;
    const PeripheralDb& db = Database();
    db.setDeviceID(peripheral, kRefreshedDeviceId);
    db.setDeviceClass(peripheral, kRefreshedDeviceClass);
    db.setNameEx(peripheral, KESTRA_NAME_MODEL, model);
    slot.offline = 0;
    slot.expectedModel[0] = '\0';
  }
  Port().closeComm(port);
}

}  // namespace tavmux
