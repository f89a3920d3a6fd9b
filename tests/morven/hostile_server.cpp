// A virtual-port server that turns on its client, for the library's tests:
//   hostile_server SOCKET pipe      offers a pipe as the wake-up descriptor (it never reads
//                                   it: a client that writes there blocks once it is full)
//   hostile_server SOCKET host-pipe offers a pipe as the host's own wake-up descriptor
//   hostile_server SOCKET truncate  offers a proper ring, then tries to cut it to 0 bytes
//                                   under the client's mapping, and says how that went
//   hostile_server SOCKET flood     offers a proper ring, answers the device ID request,
//                                   then sends frames nobody asked for as fast as the
//                                   socket takes them, from four processes
// It serves one connection: after the open it answers kClose (and the device ID request)
// until the client hangs up. It prints "listening SOCKET" once it listens, then one line
// per thing it did.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vport_ring.h"
#include "vport_wire.h"

namespace {

using namespace tavmux::vport;

constexpr uint32_t kToken = 4242;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool ReadFrame(int fd, uint8_t* kind, std::vector<uint8_t>* payload) {
  uint8_t head[kFrameHeaderSize];
  if (recv(fd, head, sizeof(head), MSG_WAITALL) != static_cast<ssize_t>(sizeof(head))) return false;
  *kind = head[0];
  payload->resize(static_cast<size_t>(head[1] << 8 | head[2]));
  return payload->empty() ||
         recv(fd, payload->data(), payload->size(), MSG_WAITALL) == static_cast<ssize_t>(payload->size());
}

bool SendFrame(int fd, uint8_t kind, const std::string& payload = "") {
  std::string frame = {static_cast<char>(kind), static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size())};
  frame += payload;
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Answers what the client still asks until it hangs up.
void ServeRest(int fd) {
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
  while (ReadFrame(fd, &kind, &payload)) {
    if (kind == kClose) {
      SendFrame(fd, kClosed);
      Say("closed");
    } else if (kind == kDeviceIdRequest) {
      SendFrame(fd, kDeviceIdAnswer, std::string("\x00\x0a", 2) + "MDL:HOST;");
    }
  }
  Say("client hung up");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  signal(SIGPIPE, SIG_IGN);
  const std::string path = argv[1];
  const std::string mode = argv[2];
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
    return 3;
  }
  Say("listening " + path);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
  if (fd < 0 || !ReadFrame(fd, &kind, &payload) || kind != kOpen) return 4;

  RingHeader* ring = nullptr;
  std::string error;
  const int ringFd = MakeRingObject(kToken, &ring, &error);
  if (ringFd < 0) {
    Say(error);
    return 5;
  }
  int pipeEnds[2] = {-1, -1};
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int hostWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mode == "pipe" || mode == "host-pipe") {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return 6;
    if (mode == "pipe") {
      wake = pipeEnds[1];
    } else {
      hostWake = pipeEnds[0];
    }
  }
  const uint8_t answer[] = {kOpened, 0, 6, kToken >> 24, (kToken >> 16) & 0xff, (kToken >> 8) & 0xff, kToken & 0xff,
                            static_cast<uint8_t>(kRingVersion), 0};
  const int fds[3] = {ringFd, wake, hostWake};
  if (SendWithDescriptors(fd, answer, sizeof(answer), fds, 3) != static_cast<long>(sizeof(answer))) return 7;
  Say("opened");

  if (mode == "truncate") {
    const bool cut = ftruncate(ringFd, 0) == 0;
    const int why = errno;
    struct stat st{};
    fstat(ringFd, &st);
    Say(std::string(cut ? "truncate done" : std::string("truncate refused: ") + std::strerror(why)) + ", size " +
        std::to_string(st.st_size));
  } else if (mode == "flood") {
    // The open and the device ID request that follows are answered as they should be, so
    // that the flood meets a port in use.
    uint8_t asked = 0;
    if (!ReadFrame(fd, &asked, &payload) || asked != kDeviceIdRequest) return 8;
    SendFrame(fd, kDeviceIdAnswer, std::string("\x00\x0a", 2) + "MDL:HOST;");
    Say("flooding");
    // Several writers at once, so that the socket never runs dry however fast the client
    // takes what is there: a client that reads until nothing is left would read for ever.
    bool helper = false;
    for (int writer = 0; writer < 3 && !helper; ++writer) helper = fork() == 0;
    const std::string junk(kMaxFramePayload, 'x');
    std::string frame = {static_cast<char>(kWritten), static_cast<char>(0xff), static_cast<char>(0xff)};
    frame += junk;
    long long sent = 0;
    for (;;) {
      const ssize_t n = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    if (helper) _exit(0);
    Say("client hung up after " + std::to_string(sent) + " bytes");
    return 0;
  }
  ServeRest(fd);
  return 0;
}
