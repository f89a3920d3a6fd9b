/*
 * Reaches the port I/O and peripheral database libraries through three separately replaceable
 * tables; each accessor reads its pointer anew, so a replacement shows at the next call.
 */
#include "imports/peripheral_db.h"
#include "imports/port_io.h"

namespace tavmux {

namespace {

// Filled by position: the order must follow PortIo's fields.
constexpr PortIo kMorven = {
    VCOMM_OpenComm,  VCOMM_CloseComm,        VCOMM_ReadComm,    VCOMM_WriteComm,
    VCOMM_EscapeCommFunction, VCOMM_GetLastError, VCOMM_WaitForInput,
};

constexpr PortInput kMorvenInput = {VCOMM_InputDescriptor, VCOMM_ArmInput};

constexpr PeripheralDb kKestra = {
    DBGetCount,  DBGetEntry,  DBGetConnectionTypeEx, DBGetLocalPort,   DBGetPeripheralByPort,
    DBGetNameEx, DBAddEntryEx, DBSetDeviceID,        DBSetDeviceClass, DBSetNameEx,
};

const PortIo* portIo = &kMorven;
const PortInput* portInput = &kMorvenInput;
const PeripheralDb* peripheralDb = &kKestra;

}  // namespace

const PortIo& Port() { return *portIo; }
// Compares the table's address, not its entries, so even a copy of kMorven yields nullptr.
ReadWaitingCall PortReadWaiting() { return portIo == &kMorven ? VCOMM_ReadWaiting : nullptr; }
InputPendingCall PortInputPending() { return portIo == &kMorven ? VCOMM_InputPending : nullptr; }

void DescribePortBackEnd(const char* portName, char* out, uint32_t size) {
  // With size 0 there is no room even for the terminator.
  if (VCOMM_DescribePort(portName, out, size) != 1 && size != 0) out[0] = '\0';
}
// Keeps the pointer, not a copy: the table must outlive its installation.
void SetPortIo(const PortIo* table) { portIo = table != nullptr ? table : &kMorven; }

const PortInput& PortInputs() { return *portInput; }
void SetPortInput(const PortInput* table) { portInput = table != nullptr ? table : &kMorvenInput; }

const PeripheralDb& Database() { return *peripheralDb; }
void SetPeripheralDb(const PeripheralDb* table) { peripheralDb = table != nullptr ? table : &kKestra; }

}  // namespace tavmux
