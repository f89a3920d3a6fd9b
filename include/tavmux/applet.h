/* The module's applet and MLC exports: what a host calls to enumerate peripherals, open,
 * read, write, poll and close channels, and the two window procedures of the module's
 * hidden windows.
 *
 * Records keep their natural C layout on LP64; fields that carry an address of the caller
 * are pointer-width. `peripheral` is an entry handle of the peripheral database
 * (tavmux/kestra.h); window handles are those of tavmux/host.h (32-bit, 0 for none). Result
 * codes and window messages are in tavmux/mlc.h. */
#ifndef TAVMUX_APPLET_H
#define TAVMUX_APPLET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVMUX_APPLET_API __attribute__((visibility("default")))
#else
#define TAVMUX_APPLET_API
#endif

typedef struct AppletInfoRecord {
  uint32_t recordSize; char fileName[16]; char transportName[64];
  uint32_t value84; uint32_t value88; uint32_t peripheralClasses; uint32_t value96;
} AppletInfoRecord;
typedef void (*MlcOwnerCallback)(uint32_t portIndex, uint32_t event, uint32_t notifyParam, uint32_t length);
typedef struct ChannelOpenParams {
  int32_t result; uint8_t kind; uint8_t reserved1[3]; uint16_t *bufferSize;
  uint32_t notifyWindow; uint16_t notifyMessage; uint16_t reserved2; uint32_t notifyParam;
  uint32_t reserved3; MlcOwnerCallback callback; uint8_t *statusLevel;
} ChannelOpenParams;
typedef struct TransferOptions { int32_t result; uint32_t wait; uint32_t timeOut; } TransferOptions;
typedef struct ChannelHandle ChannelHandle;          /* opaque to the host */
typedef uint32_t (*AppletEnumCallback)(uint32_t argument);
TAVMUX_APPLET_API uint32_t AppletInfo(uint32_t query, uint32_t index, void *destination);
TAVMUX_APPLET_API uint32_t AppletEnumPeripherals(uint32_t classMask, AppletEnumCallback enumCallback, const char *portFilter, uint32_t forceScan);
TAVMUX_APPLET_API uint32_t AppletOpenChannel(uint32_t peripheral, uint32_t socket, uint32_t unused, ChannelOpenParams *params, ChannelHandle **handle);
TAVMUX_APPLET_API uint32_t AppletCloseChannel(ChannelHandle *handle);
TAVMUX_APPLET_API uint32_t AppletReadChannel(ChannelHandle *handle, void *buffer, int32_t *length, TransferOptions *options);
TAVMUX_APPLET_API uint32_t AppletWriteChannel(ChannelHandle *handle, const void *buffer, int32_t *length, TransferOptions *options);
TAVMUX_APPLET_API uint32_t AppletPollChannels(ChannelHandle *handle);
TAVMUX_APPLET_API uint32_t AppletTransportBegin(const char *name);
TAVMUX_APPLET_API uint32_t AppletTransportEnd(const char *name);
TAVMUX_APPLET_API uint32_t AppletModifyAccess(void);
TAVMUX_APPLET_API int32_t MLCSetup(uint32_t hostWindow);
TAVMUX_APPLET_API int32_t MLCCleanup(void);
TAVMUX_APPLET_API int32_t MLCPollChannels(void);
TAVMUX_APPLET_API intptr_t P1284WndProc(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);
TAVMUX_APPLET_API intptr_t CallBackWndProc(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The layout hosts rely on (LP64). */
#if defined(__LP64__)
#ifdef __cplusplus
#define TAVMUX_STATIC_ASSERT static_assert
#else
#define TAVMUX_STATIC_ASSERT _Static_assert
#endif
TAVMUX_STATIC_ASSERT(sizeof(AppletInfoRecord) == 100, "AppletInfoRecord is 100 bytes");
TAVMUX_STATIC_ASSERT(sizeof(TransferOptions) == 12, "TransferOptions is 12 bytes");
TAVMUX_STATIC_ASSERT(sizeof(ChannelOpenParams) == 48, "ChannelOpenParams is 48 bytes");
TAVMUX_STATIC_ASSERT(offsetof(ChannelOpenParams, bufferSize) == 8, "bufferSize at 8");
TAVMUX_STATIC_ASSERT(offsetof(ChannelOpenParams, notifyWindow) == 16, "notifyWindow at 16");
TAVMUX_STATIC_ASSERT(offsetof(ChannelOpenParams, notifyMessage) == 20, "notifyMessage at 20");
TAVMUX_STATIC_ASSERT(offsetof(ChannelOpenParams, notifyParam) == 24, "notifyParam at 24");
TAVMUX_STATIC_ASSERT(offsetof(ChannelOpenParams, callback) == 32, "callback at 32");
TAVMUX_STATIC_ASSERT(offsetof(ChannelOpenParams, statusLevel) == 40, "statusLevel at 40");
#undef TAVMUX_STATIC_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif /* TAVMUX_APPLET_H */
