// The real ports: "parport:/dev/parportN", "usb:/dev/usb/lpN" and "usb:serial=SERIAL".
//
// One tavmux-portd owns each device and serves it on the virtual port, so these back-ends
// are the virtual-port client of kSimBackend pointed at the daemon's socket. An open starts
// the daemon when none serves the device yet: its socket lives in the user's private
// runtime directory (the module's object directory, platform.h), one per device, and
// racing opens of several processes end with one daemon. The daemon exits a few seconds
// after its last session.
#pragma once

#include <string>
#include <string_view>

#include "backend.h"

namespace tavmux::morven {

extern const Backend kParportBackend;
extern const Backend kUsbBackend;

// The directory that holds the daemons' sockets, made 0700 when missing and refused when it
// is not a directory of ours closed to others. "" with *reason on failure.
std::string DaemonDirectory(std::string* reason);
// The socket of the daemon for a device ("parport:/dev/parport0"), in `directory`.
std::string DaemonSocketPath(const std::string& directory, std::string_view device);
// Makes sure a daemon serves `device`: finds the running one or starts one and waits until
// it listens. *socketPath is its socket. False, with a reason for a person, when the device
// cannot be served (the daemon's own reason when it could not open it).
bool EnsureDaemon(std::string_view device, std::string* socketPath, std::string* reason);

}  // namespace tavmux::morven
