// Fake devices for tavmux-portd: a USB printer node (open/read/write/ioctl/poll replaced) and a
// parallel port (the libieee1284 table replaced), each backed by the simulator's peripheral
// logic, so the daemon runs whole MLC sessions against them.
//
// Configured from the environment of the fake daemon:
//   TAVMUX_FAKE_NODES  comma-separated device nodes that exist (character devices); any other
//                      path is missing, except one ending in "/regular" (a regular file)
//   TAVMUX_FAKE_SIM    the peripheral's options, as tavmux-sim takes them (space-separated)
//   TAVMUX_FAKE_FAULTS comma-separated misbehaviours:
//     noperm           opening a node fails with EACCES
//     short=N          a read or write moves at most N bytes
//     onebyte          a read delivers 1 byte
//     ecp-fails        ECP negotiation is rejected (the peripheral still speaks MLC)
//     stall-after=N    after N bytes written the device takes nothing for 5 s
//     gone-after=N     after N bytes written the device is unplugged (ENODEV from then on)
//     long-id=N        the device ID is N bytes long (its length field says so)
//     stale=N          N bytes (0xAB) wait to be read from before the first link
//     irq              the parallel port offers an interrupt descriptor (readable while the
//                      peripheral has bytes to send)
//   TAVMUX_FAKE_LOG    where the peripheral's log goes (default: nowhere)
//   TAVMUX_FAKE_COUNTS a file the fake keeps its FakeCounts in, for a test to map and read
//
// The node and the port poll as real ones do: a poll for input sleeps until the peripheral has
// bytes for the host (after a write, or when a held-back answer is due), and the daemon's
// loop and its input watch may call in from two threads.
#pragma once

#include "device.h"
#include "fake_counts.h"

namespace tavmux::test {

// Sets the fake up from the environment; false (message on stderr) when it is malformed.
bool SetUpFakeDevice();
extern const portd::UsbCalls kFakeUsbCalls;
extern const portd::ParportCalls kFakeParportCalls;

}  // namespace tavmux::test
