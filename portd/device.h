// The real devices tavmux-portd owns: a parallel port through libieee1284 and a USB printer
// node through the kernel's usblp interface.
//
// Every system and library call of both layers goes through a table of named function
// pointers (UsbCalls, ParportCalls), so that a test can put a fake device behind them. The
// daemon is single-threaded: one Device is used by one thread at a time.
//
// What a device gives the daemon, whatever its kind:
// - reads never block: ReadDevice hands over what the device has now (possibly nothing);
// - writes are bounded: WriteDevice gives up after its time-out with what went out;
// - the mode escape: 77 is MLC, 0 and 78 are idle (the parallel port negotiates ECP for 77
//   and goes back to compatibility mode for the idle modes; on USB the modes change nothing);
// - the device ID as a port delivers it: a 2-byte big-endian length (counting itself), then
//   the text, cut to the caller's buffer.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct parport;
struct parport_list;

namespace tavmux::portd {

enum class DeviceKind { Parport, Usb };

// What a device call came to. Gone means the device went away (unplugged, ENODEV): the
// daemon stops serving it.
enum class DeviceStatus { Ok, TimedOut, Refused, Failed, Gone };

// The usblp interface, as the USB layer calls it.
struct UsbCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
  int (*stat)(const char* path, struct stat* st);
  // The usblp nodes present now ("/dev/usb/lp0", ...), for usb:serial=.
  std::vector<std::string> (*listNodes)();
};

// libieee1284, as the parallel-port layer calls it (and stat, for the checks before).
struct ParportCalls {
  int (*stat)(const char* path, struct stat* st);
  int (*findPorts)(parport_list* list, int flags);
  void (*freePorts)(parport_list* list);
  int (*open)(parport* port, int flags, int* capabilities);
  int (*close)(parport* port);
  int (*claim)(parport* port);
  void (*release)(parport* port);
  ssize_t (*getDeviceId)(parport* port, int daisy, int flags, char* buffer, size_t length);
  int (*negotiate)(parport* port, int mode);
  void (*terminate)(parport* port);
  ssize_t (*compatWrite)(parport* port, int flags, const char* buffer, size_t length);
  ssize_t (*ecpWriteData)(parport* port, int flags, const char* buffer, size_t length);
  ssize_t (*ecpReadData)(parport* port, int flags, char* buffer, size_t length);
  ssize_t (*nibbleRead)(parport* port, int flags, char* buffer, size_t length);
  int (*ecpForwardToReverse)(parport* port);
  int (*ecpReverseToForward)(parport* port);
  timeval* (*setTimeout)(parport* port, timeval* timeout);
  // The port's interrupt descriptor (readable after the peripheral raised an interrupt), or
  // a negative value where the port offers none; and the call that takes the interrupts.
  int (*getIrqFd)(parport* port);
  int (*clearIrq)(parport* port, unsigned int* count);
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
};

// The real calls.
extern const UsbCalls kSystemUsbCalls;
extern const ParportCalls kSystemParportCalls;

// How the parallel port moves bytes in mode 77, after negotiation.
enum class ParportLink { Compat, Ecp, Nibble };

// Where a device layer says what it did for a person (the fallback from ECP, a failure).
using NoteSink = void (*)(void* context, const std::string& line);

struct Device {
  DeviceKind kind = DeviceKind::Usb;
  std::string path;               // the node
  uint8_t mode = 0;               // the last mode set
  bool gone = false;              // the device went away; every call fails
  NoteSink note = nullptr;
  void* noteContext = nullptr;
  // USB.
  const UsbCalls* usbCalls = &kSystemUsbCalls;
  int fd = -1;
  // Parallel port.
  const ParportCalls* parportCalls = &kSystemParportCalls;
  parport_list* ports = nullptr;
  parport* port = nullptr;
  int capabilities = 0;
  bool claimed = false;
  ParportLink link = ParportLink::Compat;
  bool reverse = false;           // ECP: the link is turned towards the host
  int irqFd = -1;                 // the claimed port's interrupt descriptor; -1: none
};

// Time-outs of the device calls.
constexpr int kWriteTimeoutMs = 4000;     // below libmorven's 5 s, so the host hears why
constexpr int kNegotiateTimeoutMs = 1000;
constexpr size_t kDeviceIdCapacity = 1024; // what is asked of the device; the answer is cut after

// Opens the device a map entry names: "parport:/dev/parport0", "usb:/dev/usb/lp0" or
// "usb:serial=SERIAL" (the usblp node whose device ID carries that SERIALNUMBER or SN key).
// The parallel port is claimed until CloseDevice. On failure *reason says why, for a person
// (missing, not a character device, no permission, busy), and nothing is left open.
bool OpenDevice(Device& device, std::string_view spec, std::string* reason);
void CloseDevice(Device& device);

// What the device has now, at most `count` bytes, without blocking.
DeviceStatus ReadDevice(Device& device, uint8_t* buffer, size_t count, size_t* received);
// Writes all of `count` bytes within timeoutMs; *written is what went out.
DeviceStatus WriteDevice(Device& device, const uint8_t* buffer, size_t count, int timeoutMs,
                         size_t* written);
// Mode 77, 0 or 78; any other mode is Refused.
DeviceStatus SetDeviceMode(Device& device, uint8_t mode);
// The device ID as a port delivers it (2-byte big-endian length, then the text), at most
// `capacity` bytes into *answer.
DeviceStatus ReadDeviceId(Device& device, size_t capacity, std::vector<uint8_t>* answer);

// The descriptor that becomes readable when the device may have input: the USB node itself,
// the parallel port's interrupt descriptor; -1 when there is none and the device can only be
// looked at from time to time.
int InputDescriptor(const Device& device);
// poll(2) through the device layer's table, so that a fake device can take part. Any thread
// may call it; it touches no other state of the device.
int PollDevice(const Device& device, pollfd* fds, nfds_t count, int timeoutMs);
// After the input descriptor woke the daemon: takes the interrupts the parallel port counted,
// so that its descriptor is quiet again until the next.
void InputNoticed(Device& device);

// The value of `key` ("SERIALNUMBER", "SN") in a device ID text, or "" when it has none.
std::string DeviceIdValue(std::string_view text, std::string_view key);

// ---- The two layers (usb_device.cpp, parport_device.cpp) ---------------------------------
bool UsbOpen(Device& device, std::string_view target, std::string* reason);
void UsbClose(Device& device);
DeviceStatus UsbRead(Device& device, uint8_t* buffer, size_t count, size_t* received);
DeviceStatus UsbWrite(Device& device, const uint8_t* buffer, size_t count, int timeoutMs, size_t* written);
DeviceStatus UsbDeviceId(Device& device, size_t capacity, std::vector<uint8_t>* answer);

bool ParportOpen(Device& device, std::string_view target, std::string* reason);
void ParportClose(Device& device);
DeviceStatus ParportRead(Device& device, uint8_t* buffer, size_t count, size_t* received);
DeviceStatus ParportWrite(Device& device, const uint8_t* buffer, size_t count, int timeoutMs,
                          size_t* written);
DeviceStatus ParportSetMode(Device& device, uint8_t mode);
DeviceStatus ParportDeviceId(Device& device, size_t capacity, std::vector<uint8_t>* answer);

// Shared by both layers (device.cpp).
void Note(const Device& device, const std::string& line);
// Why a node cannot be used, from stat and the errno of its open; "" when it can.
std::string NodeProblem(const std::string& path, int (*statCall)(const char*, struct stat*));
std::string OpenProblem(const std::string& path, int error);

}  // namespace tavmux::portd
