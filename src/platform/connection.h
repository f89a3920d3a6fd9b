// Network redirection of local device names: which local port name stands for a remote
// printer. There is no network redirector here: an administrator records a redirected port
// in the registry, under HKEY_LOCAL_MACHINE\Software\TAVMUX\Redirected, as a string value
// named after the port ("LPT2"="\\\\server\\queue"). The query answers with the codes a
// redirector would give, so that callers decide on the same codes.
#pragma once

#include <cstdint>

namespace tavmux::platform {

constexpr const char* kRedirectedKeyPath = "HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Redirected";

// Results of GetConnection. 0 is success; the rest are the redirector's error codes.
constexpr uint32_t kConnectionOk = 0;
constexpr uint32_t kErrorMoreData = 234;            // the remote name does not fit the buffer
constexpr uint32_t kErrorBadDevice = 1200;          // not a device name that can be redirected
constexpr uint32_t kErrorConnectionUnavail = 1201;  // remembered, but not connected now
constexpr uint32_t kErrorNoNetOrBadPath = 1203;
constexpr uint32_t kErrorExtendedError = 1208;
constexpr uint32_t kErrorNoNetwork = 1222;
constexpr uint32_t kErrorNotConnected = 2250;       // the name is not redirected

// Copies the remote name that `localName` is redirected to into `remoteName` (*size bytes,
// the terminating zero included) and returns 0; otherwise returns an error code above and
// leaves the buffer alone. With kErrorMoreData, *size tells the size needed. The result is
// also this thread's LastConnectionError().
//
// From the registry: a string value for the name gives 0 (or kErrorMoreData when it does
// not fit); no value, an empty string, or no key gives kErrorNotConnected; a value of
// another type, or a null or empty name or buffer, gives kErrorBadDevice.
uint32_t GetConnection(const char* localName, char* remoteName, uint32_t* size);
uint32_t LastConnectionError();

// Test seam: while a query is set, GetConnection returns what it returns (and records it
// as the last error). nullptr restores the registry.
using ConnectionQuery = uint32_t (*)(const char* localName, char* remoteName, uint32_t* size);
void SetConnectionQuery(ConnectionQuery query);

}  // namespace tavmux::platform
