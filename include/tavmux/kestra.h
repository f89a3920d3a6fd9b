/* libkestra: the peripheral database, on SQLite.
 *
 * The database file is TAVMUX_PERIPHERAL_DB if set, else $XDG_DATA_HOME/tavmux/peripherals.db
 * (default ~/.local/share/tavmux/peripherals.db). Several processes may use it at once.
 * An entry is named by a stable 32-bit handle; 0 means none.
 */
#ifndef TAVMUX_KESTRA_H
#define TAVMUX_KESTRA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRA_NAME_LENGTH 128u /* name buffers hold 127 characters and a terminating zero */
#define KESTRA_NAME_MODEL 2u    /* the name kind of the model name */

uint32_t DBGetCount(uint32_t classMask);
uint32_t DBGetEntry(uint32_t classMask, uint32_t *cursor);
uint32_t DBGetConnectionTypeEx(uint32_t entry);
int32_t DBGetLocalPort(uint32_t entry, char *portName, uint32_t *size);
uint32_t DBGetPeripheralByPort(const char *portName);
int32_t DBGetNameEx(uint32_t entry, uint32_t nameKind, char *name); /* 128 characters */
uint32_t DBAddEntryEx(const char *modelName, const char *portName, uint32_t classMask);
int32_t DBSetDeviceID(uint32_t entry, uint32_t deviceId);
int32_t DBSetDeviceClass(uint32_t entry, uint32_t deviceClass);
int32_t DBSetNameEx(uint32_t entry, uint32_t nameKind, const char *name);

/* Administration, for tests and the host program. */
typedef struct KestraEntryInfo {
  uint32_t entry;
  uint32_t classMask;
  uint32_t connectionType;
  uint32_t deviceId;
  uint32_t deviceClass;
  char portName[32];
  char modelName[KESTRA_NAME_LENGTH];
} KestraEntryInfo;

/* Adds an entry with the given port, model, class mask and connection type; returns its
 * handle, or 0 on failure. */
uint32_t KestraAdminAdd(const char *portName, const char *modelName, uint32_t classMask,
                        uint32_t connectionType);
/* Fills up to `capacity` records in handle order and returns how many entries exist
 * (which may exceed capacity); returns -1 on failure. */
int32_t KestraAdminList(KestraEntryInfo *entries, uint32_t capacity);
/* Removes one entry; returns 1 when it existed and is gone, else 0. */
int32_t KestraAdminRemove(uint32_t entry);
/* The text of the last failure of this thread's calls ("" after a success). */
const char *KestraLastError(void);

#ifdef __cplusplus
}
#endif

#endif
