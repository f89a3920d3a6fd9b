// The device seam: one entry per operation, dispatched by kind, and what both layers share
// (the checks on a node, reasons for a person, the device ID keys).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "device.h"

namespace tavmux::portd {

// Routes each device call to the parallel-port or USB layer by device.kind, which OpenDevice sets
// from the scheme of the map entry. The gone flag is the state these calls share: a read, write,
// mode change or device ID request that comes back Gone sets it, and from then on they answer Gone
// without reaching the layer, until OpenDevice clears it. The text helpers keep no state and turn
// stat results, errno values and device ID texts into strings.
void Note(const Device& device, const std::string& line) {
  if (device.note != nullptr) device.note(device.noteContext, line);
}

std::string NodeProblem(const std::string& path, int (*statCall)(const char*, struct stat*)) {
  struct stat st{};
  if (statCall(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path before the last is no directory, so the node is as
    // absent as with ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return path + ": no such device";
    return path + ": " + std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return path + ": not a character device";
  return "";
}

// The error comes in as an argument, so the caller must keep errno from the failed open before
// another call overwrites it.
std::string OpenProblem(const std::string& path, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return path + ": no permission to open the device (is the user in its group, e.g. lp?)";
    case ENOENT:
    // ENXIO and ENODEV come from a node that exists with no device behind it; for the user that is
    // the same as a missing node.
    case ENXIO:
    case ENODEV:
      return path + ": no such device";
    case EBUSY:
      return path + ": the device is busy (another program holds it)";
    default:
      return path + ": " + std::strerror(error);
  }
}

// Walks the items between semicolons and returns the first whose name matches: "MFG:Acme; sn:A1;"
// with key "SN" gives "A1". A key with an empty value gives the same "" as a missing key.
std::string DeviceIdValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find(';');
    // Without a closing semicolon end is npos and substr takes the rest, so an unterminated last
    // item still counts.
    const std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = item.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size(); ++i) {
      // Clearing bit 0x20 makes ASCII letters compare without case: 's' (0x73) and 'S' (0x53) both
      // become 0x53.
      if ((name[i] & ~0x20) != (key[i] & ~0x20)) same = false;
    }
    if (same) return std::string(item.substr(colon + 1));
  }
  return "";
}

bool OpenDevice(Device& device, std::string_view spec, std::string* reason) {
  const size_t colon = spec.find(':');
  const std::string_view scheme = spec.substr(0, colon);
  // Only the first colon splits, so later ones stay in the target. A spec without a colon gets an
  // empty target and fails below.
  const std::string_view target = colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
  device.gone = false;
  device.mode = 0;
  if (target.empty()) {
    *reason = "no device named (expected parport:/dev/parportN, usb:/dev/usb/lpN or usb:serial=SERIAL)";
    return false;
  }
  if (scheme == "parport") {
    device.kind = DeviceKind::Parport;
    return ParportOpen(device, target, reason);
  }
  if (scheme == "usb") {
    device.kind = DeviceKind::Usb;
    return UsbOpen(device, target, reason);
  }
  *reason = "unknown device kind \"" + std::string(scheme) + "\" (expected parport: or usb:)";
  return false;
}

void CloseDevice(Device& device) {
  if (device.kind == DeviceKind::Parport) {
    ParportClose(device);
  } else {
    UsbClose(device);
  }
}

DeviceStatus ReadDevice(Device& device, uint8_t* buffer, size_t count, size_t* received) {
  *received = 0;
  if (device.gone) return DeviceStatus::Gone;
  // Comes after the gone check, so a zero-byte read still reports a lost device but never reaches
  // the layer.
  if (count == 0) return DeviceStatus::Ok;
  const DeviceStatus status = device.kind == DeviceKind::Parport
                                  ? ParportRead(device, buffer, count, received)
                                  : UsbRead(device, buffer, count, received);
  if (status == DeviceStatus::Gone) device.gone = true;
  return status;
}

DeviceStatus WriteDevice(Device& device, const uint8_t* buffer, size_t count, int timeoutMs,
                         size_t* written) {
  *written = 0;
  if (device.gone) return DeviceStatus::Gone;
  const DeviceStatus status = device.kind == DeviceKind::Parport
                                  ? ParportWrite(device, buffer, count, timeoutMs, written)
                                  : UsbWrite(device, buffer, count, timeoutMs, written);
  if (status == DeviceStatus::Gone) device.gone = true;
  return status;
}

DeviceStatus SetDeviceMode(Device& device, uint8_t mode) {
  if (device.gone) return DeviceStatus::Gone;
  if (mode != 0 && mode != 77 && mode != 78) return DeviceStatus::Refused;
  // The USB printer class has no modes: the escape only records what the host asked for.
  const DeviceStatus status =
      device.kind == DeviceKind::Parport ? ParportSetMode(device, mode) : DeviceStatus::Ok;
  if (status == DeviceStatus::Gone) device.gone = true;
  // Recorded only on success: after a refused or failed change device.mode still holds the last
  // mode that was accepted.
  if (status == DeviceStatus::Ok) device.mode = mode;
  return status;
}

DeviceStatus ReadDeviceId(Device& device, size_t capacity, std::vector<uint8_t>* answer) {
  answer->clear();
  if (device.gone) return DeviceStatus::Gone;
  const DeviceStatus status = device.kind == DeviceKind::Parport
                                  ? ParportDeviceId(device, capacity, answer)
                                  : UsbDeviceId(device, capacity, answer);
  if (status == DeviceStatus::Gone) device.gone = true;
  // Only the tail is dropped, so the length prefix stays as the layer gave it: an answer of 300
  // bytes cut to 255 still announces 300.
  if (answer->size() > capacity) answer->resize(capacity);
  return status;
}

int InputDescriptor(const Device& device) {
  if (device.gone) return -1;
  return device.kind == DeviceKind::Parport ? device.irqFd : device.fd;
}

int PollDevice(const Device& device, pollfd* fds, nfds_t count, int timeoutMs) {
  return device.kind == DeviceKind::Parport ? device.parportCalls->poll(fds, count, timeoutMs)
                                            : device.usbCalls->poll(fds, count, timeoutMs);
}

void InputNoticed(Device& device) {
  if (device.kind != DeviceKind::Parport || device.irqFd < 0 || device.gone) return;
  // The call needs somewhere to put the count, but its value is not used: the interrupt only says
  // that input may wait, and ReadDevice fetches the bytes.
  unsigned int count = 0;
  device.parportCalls->clearIrq(device.port, &count);
}

}  // namespace tavmux::portd
