// The USB printer node (/dev/usb/lpN) through the kernel's usblp interface: the device ID by
// its ioctl, reads with O_NONBLOCK and poll, writes bounded by a time-out. usblp hands over
// at most what one bulk turnaround brought, often 1 KiB or less, so nothing here counts on a
// read or a write moving a whole packet. The printer class has no port modes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"

namespace tavmux::portd {

namespace {

// The usblp request for the device ID, with the buffer's length in the size field.
constexpr unsigned long GetDeviceIdRequest(size_t length) {
  return _IOC(_IOC_READ, 'P', 1, length);
}

int SystemOpen(const char* path, int flags) { return ::open(path, flags); }
int SystemIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int SystemStat(const char* path, struct stat* st) { return ::stat(path, st); }

std::vector<std::string> SystemListNodes() {
  std::vector<std::string> nodes;
  DIR* dir = opendir("/dev/usb");
  if (dir == nullptr) return nodes;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "lp", 2) == 0) nodes.push_back(std::string("/dev/usb/") + entry->d_name);
  }
  closedir(dir);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

bool DeviceGone(int error) { return error == ENODEV || error == ESHUTDOWN || error == ENXIO; }

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The ID of an open node, as the ioctl gives it: the device's own 2-byte length, then the
// text. A length above what was asked for is cut to it; one below 2 is no ID at all.
DeviceStatus QueryId(const UsbCalls& calls, int fd, std::vector<uint8_t>* answer) {
  std::vector<uint8_t> buffer(kDeviceIdCapacity, 0);
  if (calls.ioctl(fd, GetDeviceIdRequest(buffer.size()), buffer.data()) < 0) {
    return DeviceGone(errno) ? DeviceStatus::Gone : DeviceStatus::Failed;
  }
  const size_t announced = static_cast<size_t>(buffer[0] << 8 | buffer[1]);
  if (announced < 2) return DeviceStatus::Failed;
  buffer.resize(std::min(announced, buffer.size()));
  *answer = std::move(buffer);
  return DeviceStatus::Ok;
}

std::string SerialOf(const std::vector<uint8_t>& answer) {
  const std::string_view text(reinterpret_cast<const char*>(answer.data()) + 2, answer.size() - 2);
  std::string serial = DeviceIdValue(text, "SERIALNUMBER");
  if (serial.empty()) serial = DeviceIdValue(text, "SN");
  return serial;
}

constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

const UsbCalls kSystemUsbCalls = {
    SystemOpen, ::close, ::read, ::write, SystemIoctl, ::poll, SystemStat, SystemListNodes,
};

bool UsbOpen(Device& device, std::string_view target, std::string* reason) {
  const UsbCalls& calls = *device.usbCalls;
  if (target.rfind("serial=", 0) == 0) {
    const std::string wanted(target.substr(7));
    if (wanted.empty()) {
      *reason = "usb:serial= needs a serial number";
      return false;
    }
    for (const std::string& node : calls.listNodes()) {
      if (!NodeProblem(node, calls.stat).empty()) continue;
      const int fd = calls.open(node.c_str(), kOpenFlags);
      if (fd < 0) continue;
      std::vector<uint8_t> answer;
      if (QueryId(calls, fd, &answer) == DeviceStatus::Ok && SerialOf(answer) == wanted) {
        device.fd = fd;
        device.path = node;
        Note(device, "serial " + wanted + " is on " + node);
        return true;
      }
      calls.close(fd);
    }
    *reason = "no USB printer with serial number " + wanted + " is attached";
    return false;
  }
  device.path = std::string(target);
  const std::string problem = NodeProblem(device.path, calls.stat);
  if (!problem.empty()) {
    *reason = problem;
    return false;
  }
  const int fd = calls.open(device.path.c_str(), kOpenFlags);
  if (fd < 0) {
    *reason = OpenProblem(device.path, errno);
    return false;
  }
  device.fd = fd;
  return true;
}

void UsbClose(Device& device) {
  if (device.fd >= 0) device.usbCalls->close(device.fd);
  device.fd = -1;
}

DeviceStatus UsbRead(Device& device, uint8_t* buffer, size_t count, size_t* received) {
  for (;;) {
    const ssize_t n = device.usbCalls->read(device.fd, buffer, count);
    if (n >= 0) {
      *received = static_cast<size_t>(n);
      return DeviceStatus::Ok;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return DeviceStatus::Ok;
    if (DeviceGone(errno)) return DeviceStatus::Gone;
    Note(device, device.path + ": read: " + std::strerror(errno));
    return DeviceStatus::Failed;
  }
}

DeviceStatus UsbWrite(Device& device, const uint8_t* buffer, size_t count, int timeoutMs, size_t* written) {
  const int64_t deadline = NowMs() + timeoutMs;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = device.usbCalls->write(device.fd, buffer + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *written = done;
      if (DeviceGone(errno)) return DeviceStatus::Gone;
      Note(device, device.path + ": write: " + std::strerror(errno));
      return DeviceStatus::Failed;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      *written = done;
      Note(device, device.path + ": write timed out after " + std::to_string(timeoutMs) + " ms, " +
                       std::to_string(done) + " of " + std::to_string(count) + " bytes out");
      return DeviceStatus::TimedOut;
    }
    pollfd fd{device.fd, POLLOUT, 0};
    if (device.usbCalls->poll(&fd, 1, static_cast<int>(left)) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(fd.revents & POLLOUT)) {
      *written = done;
      return DeviceStatus::Gone;
    }
  }
  *written = done;
  return DeviceStatus::Ok;
}

DeviceStatus UsbDeviceId(Device& device, size_t capacity, std::vector<uint8_t>* answer) {
  const DeviceStatus status = QueryId(*device.usbCalls, device.fd, answer);
  if (answer->size() > capacity) answer->resize(capacity);
  return status;
}

}  // namespace tavmux::portd
