// Ports, the peripherals the database knows on them, and the device ID a port answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tavmux/kestra.h>

namespace tavmux::host {

constexpr uint32_t kPeripheralClass = 0x40000020;
constexpr uint32_t kTransportConnection = 0x20;

// "LPT1" to "LPT3" in any letter case, as the canonical upper-case name; "" otherwise.
std::string CanonicalPort(const std::string& name);

struct DeviceId {
  std::string raw;  // the text without its length prefix
  std::vector<std::pair<std::string, std::string>> fields;  // in the order they came
  std::string manufacturer;
  std::string model;
  bool mlc = false;  // the command set names MLC
};

// The registry key of the transport's switches ("Enumerate", "ReleasePort", the timings).
constexpr const char* kTransportKey =
    "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC";

// `text` made safe for a terminal: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 become \xNN, so that a peripheral's or a file's text cannot move the cursor, change
// the colours or hide what comes after it.
std::string ForTerminal(const std::string& text);

// Why enumeration is switched off, in words; "" when it is on.
std::string EnumerationOffReason();

// Why the port library's last open of this thread failed, in words, without the port name
// it may begin with (callers name the port themselves).
std::string PortOpenFailure(const std::string& port);

// Whether a port's failure reason says that this user may not reach the port (the
// system's own words for EACCES or EPERM): no retry mends that, only a change of rights.
bool IsPermissionFailure(const std::string& reason);

// Splits "KEY:value;KEY:value;" text.
DeviceId ParseDeviceId(const std::string& text);
// Opens the port just long enough to read its device ID. False with `reason` set when the
// port does not open or does not answer.
bool ReadDeviceId(const std::string& port, DeviceId& id, std::string& reason);

struct Peripheral {
  uint32_t entry = 0;
  std::string port;
  std::string model;
  uint32_t connectionType = 0;
};

// Every entry of the database, in handle order; false when it cannot be read.
bool AllEntries(std::vector<KestraEntryInfo>& entries);
// The database's peripherals of this transport's class, in handle order.
std::vector<Peripheral> KnownPeripherals();
// Why an enumeration of `port` records no MLC peripheral, in words: the port does not open
// or answer, what it answers, or enumeration is off.
std::string WhyNoPeripheral(const std::string& port);
// The peripheral of this transport on `port`: from the database, else by enumerating that
// port. 0 with `reason` set when there is none.
uint32_t FindPeripheral(const std::string& port, std::string& reason);

}  // namespace tavmux::host
