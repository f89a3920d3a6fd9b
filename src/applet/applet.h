// The applet layer: the records behind the exported Applet* functions, the device ID, the
// per-process table of channel handles, the offline state of a port and the enumeration.
//
// The applet layer keeps no state of its own in shared memory besides the PeripheralSlot
// records, transportUsers and releasePort, which it reads and writes without the state
// lock. Everything channel-related goes through the locked operations of the channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavmux/applet.h>

#include "module/module.h"

// What a host's ChannelHandle address points at. The host sees the type as opaque and hands
// the address back unchanged; the module only ever reads a record it found in its table of
// live handles.
struct ChannelHandle {
  int32_t portIndex;  // 0 to 2; also selects the PeripheralSlot
  uint32_t peripheral;
  uint16_t channelId;  // for a shared open, the shared channel's
  // Of the channel the handle was made for: once that channel has gone, the handle names
  // nothing, whichever channel has taken its ChannelId since.
  tavmux::ChannelGeneration generation;
  int32_t peerSocket;
};
static_assert(sizeof(ChannelHandle) == 16);

namespace tavmux {

constexpr uint32_t kPeripheralClassMask = 0x40000020;
// Connection-type bits of a database entry.
constexpr uint32_t kConnectionMlc = 0x20;        // a peripheral of this transport
constexpr uint32_t kConnectionLeftAlone = 0x10;  // a port enumeration leaves alone
constexpr uint32_t kOfflineRecheckInterval = 30000;  // ms
constexpr uint32_t kSharedPeerSocket = 1;
constexpr const char* kTransportName = "MLC";
constexpr uint32_t kRefreshedDeviceId = 255;
constexpr uint32_t kRefreshedDeviceClass = 0;
constexpr std::size_t kPortNameSize = 32;

// Results of the exports (AppletInfo answers 1 or 0 instead).
constexpr uint32_t kAppletDone = 0;
constexpr uint32_t kAppletAccessUnchanged = 3;
constexpr uint32_t kAppletWrongTransport = 7;
constexpr uint32_t kAppletNoHandleAddress = 14;
constexpr uint32_t kAppletWriteFailed = 38;
constexpr uint32_t kAppletNoneFound = 43;
constexpr uint32_t kAppletFailed = 0xFFFF;

// ---------------------------------------------------------------------------------------
// Device ID.
constexpr uint32_t kDeviceIdRequest = 255;         // bytes asked of the port library
constexpr std::size_t kDeviceIdAnswerSize = 256;   // room for a zero byte after 255
constexpr std::size_t kModelNameSize = 128;        // 127 characters and a zero byte
constexpr std::size_t kCommandSetSize = 128;

// Reads the device ID of an open port (neither opens nor closes it). model (kModelNameSize
// characters) and mlcFlag are always written. 1 when a model name was found, else 0.
int32_t QueryDeviceId(int32_t port, char* model, uint32_t* mlcFlag);
// The judgement of one escape answer: `answer` holds kDeviceIdAnswerSize bytes of which
// `count` were delivered by a call that returned `callResult`. Parses it when the call
// succeeded, more than 2 bytes came, no more than kDeviceIdRequest, and the big-endian
// length prefix is not below the count; a zero byte is then stored at answer[count].
// model and mlcFlag are always written. 1 when a model name was found, else 0.
int32_t UseDeviceIdAnswer(int32_t callResult, uint32_t count, unsigned char* answer, char* model,
                          uint32_t* mlcFlag);
// Model name (kModelNameSize characters) and MLC flag from a zero-terminated device ID.
void ParseDeviceId(const char* text, char* model, uint32_t* mlcFlag);

// ---------------------------------------------------------------------------------------
// Ports. "LPT1" to "LPT3", letters in any case, optionally one trailing ':': 0 to 2; any
// other name (null included): -1.
int PortIndexFromName(const char* name);

// ---------------------------------------------------------------------------------------
// This process's table of live channel handles. Every address a host hands back is looked
// up here before anything of it is read, so a stale, freed, foreign or made-up address is
// refused. Thread-safe.
constexpr int kMaxChannelHandles = 256;
// A new live handle holding `fields`, or null when the table is full.
ChannelHandle* NewChannelHandle(const ChannelHandle& fields);
// Copies the live handle at `address` into *copy; false when the address is none.
bool FindChannelHandle(const ChannelHandle* address, ChannelHandle* copy);
// Takes the live handle at `address` out of the table (its copy into *copy); false when
// the address is none. Of two threads closing one handle only one gets it.
bool TakeChannelHandle(const ChannelHandle* address, ChannelHandle* copy);
int LiveChannelHandleCount();

// ---------------------------------------------------------------------------------------
// The offline state of a port.

// After a failed read or write: closes the port's channels and this process's buffer
// handles, and puts the slot offline, remembering its model as the one that must answer.
void MarkPortOffline(int port);
// At most once per kOfflineRecheckInterval: probes the port and takes the slot back online
// when the remembered model answers (any model, when none is remembered), refreshing the
// peripheral's database entry first.
void RecheckOfflinePeripheral(uint32_t peripheral, const char* portName, PeripheralSlot& slot);
// Keeps the model name the database holds for `peripheral` when the slot knows none yet:
// as its model while online, as the one to wait for while offline. Asks the database only
// then, and never replaces a model the slot has (one read from the device ID, say).
void LearnModelOf(PeripheralSlot& slot, uint32_t peripheral);

// ---------------------------------------------------------------------------------------
// Enumeration.
uint32_t EnumeratePeripherals(uint32_t classMask, AppletEnumCallback enumCallback,
                              const char* portFilter, uint32_t forceScan);
// 1 when the local port name is redirected to a network resource, else 0.
int IsPortRedirected(const char* portName);

// True when `a` equals `b` ignoring the case of ASCII letters (null equals nothing).
bool EqualsIgnoringCase(const char* a, const char* b);

}  // namespace tavmux
