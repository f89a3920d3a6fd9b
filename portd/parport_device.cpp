// The parallel port through libieee1284. The port is claimed when the daemon opens it and
// released when it closes: nothing else on the machine talks on it meanwhile. Mode 77
// negotiates ECP, which carries bytes both ways; a peripheral or port that cannot do ECP
// falls back to compatibility mode out and nibble mode back (slow, but it works), and the
// fallback is said in the trace. The idle modes go back to compatibility mode, where
// nothing comes back from the peripheral.
#include <ieee1284.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "device.h"

namespace tavmux::portd {

namespace {


// Drives one parallel port through the table of library calls held in the Device, so a test can
// put fakes behind the same code. ParportOpen finds, opens and claims the port, and ParportClose
// undoes that in reverse. In between, ParportSetMode decides the link state (Compat, Ecp or
// Nibble), and reads and writes choose their library call by it. An ECP link also has a direction,
// kept in device.reverse and switched by Turn before data moves. Library codes become DeviceStatus
// values, with Gone kept apart from other failures.
int SystemStat(const char* path, struct stat* st) { return ::stat(path, st); }

// Monotonic, so a change of the wall clock cannot stretch or cut short the write deadline. 12 s
// and 345678901 ns give 12345.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char* ErrorName(int code) {
  switch (code) {
    case E1284_NOTIMPL: return "not implemented";
    case E1284_NOTAVAIL: return "not available on this port";
    case E1284_TIMEDOUT: return "timed out";
    case E1284_REJECTED: return "rejected by the peripheral";
    case E1284_NEGFAILED: return "negotiation failed";
    case E1284_NOMEM: return "out of memory";
    case E1284_INIT: return "cannot initialise the port";
    case E1284_SYS: return "system error";
    case E1284_NOID: return "no device ID";
    case E1284_INVALIDPORT: return "invalid port";
    default: return "unknown error";
  }
}

// A failed library call: the port went away (ENODEV behind E1284_SYS), or another failure.
DeviceStatus Failure(Device& device, const char* what, int code) {
  // errno is consulted only for E1284_SYS. Gone and TimedOut return without a note; the other
  // failures are noted here.
  if (code == E1284_SYS && (errno == ENODEV || errno == ENXIO)) return DeviceStatus::Gone;
  if (code == E1284_TIMEDOUT) return DeviceStatus::TimedOut;
  Note(device, device.path + ": " + what + ": " + ErrorName(code));
  return DeviceStatus::Failed;
}

// Split so that tv_usec stays below one million: 2500 ms becomes 2 s and 500000 us.
void SetTimeout(Device& device, int ms) {
  timeval timeout{};
  timeout.tv_sec = ms / 1000;
  timeout.tv_usec = (ms % 1000) * 1000;
  device.parportCalls->setTimeout(device.port, &timeout);
}

// Turns an ECP link towards the peripheral (writes) or the host (reads).
DeviceStatus Turn(Device& device, bool reverse) {
  // Only ECP has a standing direction to turn; for the other links, or when the direction already
  // fits, no library call is made.
  if (device.link != ParportLink::Ecp || device.reverse == reverse) return DeviceStatus::Ok;
  const int result = reverse ? device.parportCalls->ecpForwardToReverse(device.port)
                             : device.parportCalls->ecpReverseToForward(device.port);
  if (result != E1284_OK) return Failure(device, "turning the ECP link", result);
  // Recorded only after the library succeeded, so a failed turn is tried again by the next
  // transfer.
  device.reverse = reverse;
  return DeviceStatus::Ok;
}

// Back to compatibility mode, whatever was negotiated.
void ToCompatibility(Device& device) {
  // Only ECP stays negotiated between calls. A Nibble link has already terminated after its last
  // read, so there just the record changes.
  if (device.link == ParportLink::Ecp) {
    Turn(device, false);
    device.parportCalls->terminate(device.port);
  }
  device.link = ParportLink::Compat;
  device.reverse = false;
}

// One read of what the peripheral sends now, without blocking.
DeviceStatus ReadOnce(Device& device, uint8_t* buffer, size_t count, size_t* received) {
  *received = 0;
  // Ok with *received at 0 is how a caller learns that nothing came, here because this link state
  // has no way back.
  if (device.mode != 77 || device.link == ParportLink::Compat) return DeviceStatus::Ok;
  ssize_t n = 0;
  if (device.link == ParportLink::Ecp) {
    const DeviceStatus turned = Turn(device, true);
    if (turned != DeviceStatus::Ok) return turned;
    n = device.parportCalls->ecpReadData(device.port, F1284_NONBLOCK, reinterpret_cast<char*>(buffer), count);
  } else {
    // Nibble mode is negotiated for each read, and left so that writes can go out.
    const int negotiated = device.parportCalls->negotiate(device.port, M1284_NIBBLE);
    if (negotiated == E1284_REJECTED) return DeviceStatus::Ok;  // nothing to send back
    if (negotiated != E1284_OK) return Failure(device, "negotiating nibble mode", negotiated);
    n = device.parportCalls->nibbleRead(device.port, F1284_NONBLOCK, reinterpret_cast<char*>(buffer), count);
    // Runs whether or not the read succeeded, because compatWrite needs the port out of nibble
    // mode.
    device.parportCalls->terminate(device.port);
  }
  if (n >= 0) {
    *received = static_cast<size_t>(n);
    return DeviceStatus::Ok;
  }
  // A quiet peripheral is no error. Failure would make this TimedOut, and ReadForHolder hangs a
  // session up on any status but Ok.
  if (n == E1284_TIMEDOUT) return DeviceStatus::Ok;
  return Failure(device, "read", static_cast<int>(n));
}

}  // namespace

// Filled by position: the order must match the fields of ParportCalls.
const ParportCalls kSystemParportCalls = {
    SystemStat,
    ieee1284_find_ports,
    ieee1284_free_ports,
    ieee1284_open,
    ieee1284_close,
    ieee1284_claim,
    ieee1284_release,
    ieee1284_get_deviceid,
    ieee1284_negotiate,
    ieee1284_terminate,
    ieee1284_compat_write,
    ieee1284_ecp_write_data,
    ieee1284_ecp_read_data,
    ieee1284_nibble_read,
    ieee1284_ecp_fwd_to_rev,
    ieee1284_ecp_rev_to_fwd,
    ieee1284_set_timeout,
    ieee1284_get_irq_fd,
    ieee1284_clear_irq,
    ::poll,
};

// On success the Device owns the port list, the open port and the claim until ParportClose. On
// failure *reason is set, and the port and list pointers are null again.
bool ParportOpen(Device& device, std::string_view target, std::string* reason) {
  const ParportCalls& calls = *device.parportCalls;
  device.path = std::string(target);
  const std::string problem = NodeProblem(device.path, calls.stat);
  if (!problem.empty()) {
    *reason = problem;
    return false;
  }
  // Kept for as long as the port is open, since device.port points at an entry of this list.
  device.ports = new parport_list{};
  errno = 0;
  int result = calls.findPorts(device.ports, 0);
  if (result != E1284_OK) {
    *reason = device.path + ": cannot list the parallel ports: " + ErrorName(result);
    delete device.ports;
    device.ports = nullptr;
    return false;
  }
  // The target may be the device node or the library's own name for the port; either field can be
  // null. Should several entries match, the last one wins.
  for (int i = 0; i < device.ports->portc; ++i) {
    parport* candidate = device.ports->portv[i];
    if ((candidate->filename != nullptr && device.path == candidate->filename) ||
        (candidate->name != nullptr && device.path == candidate->name)) {
      device.port = candidate;
    }
  }
  if (device.port == nullptr) {
    *reason = device.path + ": not a parallel port this system knows";
  } else {
    // Cleared so that a nonzero errno afterwards belongs to this open; if it stays 0, the
    // library's code supplies the reason.
    errno = 0;
    result = calls.open(device.port, F1284_EXCL, &device.capabilities);
    if (result != E1284_OK) {
      *reason = errno != 0 ? OpenProblem(device.path, errno)
                           : device.path + ": cannot open the port: " + ErrorName(result);
      device.port = nullptr;
    } else {
      errno = 0;
      result = calls.claim(device.port);
      if (result == E1284_OK) {
        device.claimed = true;
        device.link = ParportLink::Compat;
        const int irq = calls.getIrqFd(device.port);
        device.irqFd = irq >= 0 ? irq : -1;
        Note(device, device.path + (device.irqFd >= 0 ? ": input by the port's interrupts"
                                                      : ": no interrupt descriptor; input is looked for on a tick"));
        return true;
      }
      *reason = errno == EBUSY || errno == 0 ? device.path + ": the port is busy (another program claimed it)"
                                             : OpenProblem(device.path, errno);
      calls.close(device.port);
      device.port = nullptr;
    }
  }
  // Reached when no port matched, the open failed or the claim failed; by now the port is closed
  // or was never opened.
  calls.freePorts(device.ports);
  delete device.ports;
  device.ports = nullptr;
  return false;
}

// Also fits a device that never opened or is closed already: null pointers skip the library calls.
void ParportClose(Device& device) {
  if (device.port != nullptr) {
    // Going back to compatibility mode talks to the port, so it is skipped once the device is
    // gone, and it must come before the release and the close.
    if (!device.gone) ToCompatibility(device);
    if (device.claimed) device.parportCalls->release(device.port);
    device.parportCalls->close(device.port);
  }
  if (device.ports != nullptr) {
    device.parportCalls->freePorts(device.ports);
    delete device.ports;
  }
  device.ports = nullptr;
  device.port = nullptr;
  device.claimed = false;
  device.irqFd = -1;  // the library's, closed with the port
}

DeviceStatus ParportSetMode(Device& device, uint8_t mode) {
  if (mode != 77) {
    ToCompatibility(device);
    return DeviceStatus::Ok;
  }
  // Asking for mode 77 again keeps the link as it is, whether ECP or the fallback.
  if (device.link != ParportLink::Compat) return DeviceStatus::Ok;
  SetTimeout(device, kNegotiateTimeoutMs);
  if (device.capabilities & (CAP1284_ECP | CAP1284_ECPSWE)) {
    const int result = device.parportCalls->negotiate(device.port, M1284_ECP);
    if (result == E1284_OK) {
      device.link = ParportLink::Ecp;
      device.reverse = false;
      Note(device, device.path + ": ECP negotiated");
      return DeviceStatus::Ok;
    }
    // Checked before the fallback, which would otherwise report a vanished port as a working link.
    if (result == E1284_SYS && (errno == ENODEV || errno == ENXIO)) return DeviceStatus::Gone;
    Note(device, device.path + ": ECP negotiation failed (" + ErrorName(result) +
                     "); falling back to compatibility mode out, nibble mode back");
  } else {
    Note(device, device.path + ": the port cannot do ECP; using compatibility mode out, nibble mode back");
  }
  // Nothing is negotiated yet: ReadOnce does that for each read. The caller still gets Ok.
  device.link = ParportLink::Nibble;
  return DeviceStatus::Ok;
}

DeviceStatus ParportRead(Device& device, uint8_t* buffer, size_t count, size_t* received) {
  return ReadOnce(device, buffer, count, received);
}

DeviceStatus ParportWrite(Device& device, const uint8_t* buffer, size_t count, int timeoutMs,
                          size_t* written) {
  // One deadline covers the turn and all the chunks. With 1000 ms allowed and 300 used, the next
  // library call gets 700.
  const int64_t deadline = NowMs() + timeoutMs;
  size_t done = 0;
  const DeviceStatus turned = Turn(device, false);
  if (turned != DeviceStatus::Ok) return turned;
  while (done < count) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      *written = done;
      Note(device, device.path + ": write timed out after " + std::to_string(timeoutMs) + " ms, " +
                       std::to_string(done) + " of " + std::to_string(count) + " bytes out");
      return DeviceStatus::TimedOut;
    }
    SetTimeout(device, static_cast<int>(left));
    const char* from = reinterpret_cast<const char*>(buffer + done);
    const ssize_t n = device.link == ParportLink::Ecp
                          ? device.parportCalls->ecpWriteData(device.port, 0, from, count - done)
                          : device.parportCalls->compatWrite(device.port, 0, from, count - done);
    // A short write resumes at buffer + done. Zero bytes or a library timeout just goes round
    // again, until the deadline check ends the loop.
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && n != E1284_TIMEDOUT) {
      *written = done;
      return Failure(device, "write", static_cast<int>(n));
    }
  }
  *written = done;
  return DeviceStatus::Ok;
}

DeviceStatus ParportDeviceId(Device& device, size_t capacity, std::vector<uint8_t>* answer) {
  // Asked in an idle mode only (the daemon keeps the ID for a link in mode 77). The ID comes
  // with its 2-byte big-endian length, as the peripheral sent it.
  std::vector<char> buffer(kDeviceIdCapacity, 0);
  // This ends an ECP link and leaves device.link at Compat, so mode 77 has to be set anew
  // afterwards.
  ToCompatibility(device);
  const ssize_t n = device.parportCalls->getDeviceId(device.port, -1, F1284_FRESH, buffer.data(), buffer.size());
  if (n < 0) return Failure(device, "device ID", static_cast<int>(n));
  if (n < 2) return DeviceStatus::Failed;
  // The casts to uint8_t keep a signed char from going negative: bytes 0x01 0x2C give 300.
  const size_t announced = static_cast<size_t>(static_cast<uint8_t>(buffer[0]) << 8 | static_cast<uint8_t>(buffer[1]));
  // The announced length counts its own two bytes, so a value below 2 is unusable and what was
  // received counts instead. With 120 received, 80 announced and a capacity of 64, the answer is
  // 64 bytes; with 0 announced and ample capacity, 120.
  const size_t length = std::min({static_cast<size_t>(n), announced < 2 ? static_cast<size_t>(n) : announced, capacity});
  answer->assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
  return DeviceStatus::Ok;
}

}  // namespace tavmux::portd
