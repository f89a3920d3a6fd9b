// The port I/O library as the module calls it.
//
// Every call goes through one table, which by default holds libmorven's functions. Wire
// tests put a scripted port in its place; nothing else changes it.
#pragma once

#include <cstdint>

#include <tavmux/morven.h>

namespace tavmux {

struct PortIo {
  int32_t (*openComm)(const char* portName, int32_t options);
  int32_t (*closeComm)(int32_t port);
  int32_t (*readComm)(int32_t port, void* buffer, uint32_t count, uint32_t* received);
  int32_t (*writeComm)(int32_t port, const void* buffer, uint32_t count, uint32_t* written);
  int32_t (*escapeCommFunction)(int32_t port, uint32_t function, void* in, void* out);
  uint32_t (*getLastError)(int32_t port);
  // Sleeps until the port has bytes or timeoutMs passes: 1 bytes waiting, 0 time-out,
  // -1 port failure.
  int32_t (*waitForInput)(int32_t port, uint32_t timeoutMs);
};

const PortIo& Port();
// libmorven's read that returns the last error it leaves (VCOMM_ReadWaiting), so that an
// idle read is one call; nullptr while another table stands in for libmorven, whose reads
// are then the interface's read and, after a failed one, its last error.
using ReadWaitingCall = uint32_t (*)(int32_t port, void* buffer, uint32_t count, uint32_t* received);
ReadWaitingCall PortReadWaiting();
// libmorven's look at whether a read of the port could bring or report anything, taken
// without a lock (VCOMM_InputPending: 0 surely nothing); nullptr while another table stands
// in for libmorven, whose ports are then always read.
using InputPendingCall = int32_t (*)(int32_t port);
InputPendingCall PortInputPending();
// The port's map entry in this process, for the snapshot; "" when unmapped. Only ever
// shown, never used to reach the port, so it stays outside the table a test replaces.
void DescribePortBackEnd(const char* portName, char* out, uint32_t size);
// Installs another table (nullptr: libmorven's). For tests.
void SetPortIo(const PortIo* table);

// What a host that sleeps in poll needs of the port I/O library: the process's one input
// descriptor, and the arm before each sleep (1 act now, 0 armed, -1 no descriptor).
struct PortInput {
  int32_t (*inputDescriptor)();
  int32_t (*armInput)(const int32_t* ports, uint32_t count);
};

const PortInput& PortInputs();
// Installs another table (nullptr: libmorven's). For tests.
void SetPortInput(const PortInput* table);

}  // namespace tavmux
