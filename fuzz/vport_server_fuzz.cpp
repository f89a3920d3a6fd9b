// Feeds arbitrary bytes to the serving side of the virtual port as what a client sends it:
// frames on a connection, and the indices and bytes of a session's shared rings.
//
// One server (vport_server.h) runs for the whole fuzzer process on a socket in a private
// directory, in a thread of its own, in front of an echo peripheral (what the host writes
// comes back to it; a flag of the input makes it hang up or hand its bytes over as pieces
// that must be read alone). Input:
//   byte 0      flags: kOpenRingsFirst (the run first opens a session with rings, as
//               libmorven does, and takes its descriptors), kPokeRing (then writes bytes 1..16
//               into the ring: 8 for the host's head index, as an offset to where it is, and 8
//               of data, or with kPokeTail an offset to the host's tail index, and wakes the
//               server), kJoin (the rest goes on a second connection that joins the session),
//               kHangUp, kPieces (the peripheral's ways)
//   the rest    bytes the client sends, as they are
// The run then ends its side of every connection and reads until the server has closed it.
// What every run must satisfy: the server closes a connection whose client has ended it,
// within a few seconds, and every whole frame it sends is one of its answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "vport_ring.h"
#include "vport_server.h"
#include "vport_wire.h"

namespace {

namespace vport = tavmux::vport;

constexpr uint8_t kOpenRingsFirst = 0x01;
constexpr uint8_t kPokeRing = 0x02;
constexpr uint8_t kJoin = 0x04;
constexpr uint8_t kHangUp = 0x08;
constexpr uint8_t kPieces = 0x10;
constexpr uint8_t kPokeTail = 0x20;
constexpr int kCloseTimeoutMs = 5000;

std::string socketPath;

// What the run's peripheral does; set before the run connects, read by the server thread.
std::atomic<uint8_t> peripheralFlags{0};

// The server calls the peripheral from its one thread only.
struct Echo {
  std::vector<uint8_t> pending;
  uint8_t flags = 0;
  bool ticked = false;
};

void* OpenEcho(void*, uint32_t) {
  auto* echo = new Echo;
  echo->flags = peripheralFlags.load();
  return echo;
}

void EndEcho(void*, void* peripheral, vport::SessionEnd) { delete static_cast<Echo*>(peripheral); }

void HostBytes(void*, void* peripheral, const uint8_t* bytes, size_t n, int64_t) {
  auto& echo = *static_cast<Echo*>(peripheral);
  if (echo.pending.size() < (1u << 20)) echo.pending.insert(echo.pending.end(), bytes, bytes + n);
}

size_t TakeForHost(void*, void* peripheral, uint8_t* buffer, size_t room, int64_t, bool* keepApart) {
  auto& echo = *static_cast<Echo*>(peripheral);
  *keepApart = (echo.flags & kPieces) != 0;
  size_t n = std::min(room, echo.pending.size());
  if (*keepApart) n = std::min<size_t>(n, 3);
  if (n > 0) std::memcpy(buffer, echo.pending.data(), n);
  echo.pending.erase(echo.pending.begin(), echo.pending.begin() + static_cast<long>(n));
  return n;
}

uint8_t SetMode(void*, void*, uint8_t mode, int64_t) { return mode == 0 || mode == 77 || mode == 78 ? 0 : 1; }

size_t DeviceId(void*, void*, uint8_t* buffer, size_t room) {
  static const char kAnswer[] = "\x00\x1f" "MFG:Fuzz;CMD:MLC;MDL:Echo 1;";
  const size_t n = std::min(room, sizeof(kAnswer) - 1);
  std::memcpy(buffer, kAnswer, n);
  return n;
}

int64_t Tick(void*, void* peripheral, int64_t, bool* hangUp) {
  auto& echo = *static_cast<Echo*>(peripheral);
  // A peripheral that hangs up does so once it has been ticked after some bytes came.
  if ((echo.flags & kHangUp) != 0 && echo.ticked) *hangUp = true;
  echo.ticked = true;
  return -1;
}

constexpr vport::PeripheralOps kEcho = {OpenEcho, EndEcho, HostBytes, TakeForHost, SetMode, DeviceId, Tick};

vport::ServerConfig config;

int Connect() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
    usleep(1000);  // the server is still starting
  }
  std::perror("vport_server_fuzz: connect");
  std::abort();
}

void SendAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server hung up: what is left is not read
    bytes += sent;
    n -= static_cast<size_t>(sent);
  }
}

// Reads what the server sends; descriptors that come along are kept in `passed`.
// False when the server did not close the connection in time.
bool ReadUntilClosed(int fd, std::vector<uint8_t>& in, std::vector<int>& passed, int frames = -1) {
  for (;;) {
    if (frames >= 0 && in.size() >= static_cast<size_t>(vport::kFrameHeaderSize) &&
        in.size() >= vport::kFrameHeaderSize + static_cast<size_t>(in[1] << 8 | in[2])) {
      return true;  // the one answer asked for is whole
    }
    if (!tavmux::fuzz::WaitReadable(fd, kCloseTimeoutMs)) return false;
    uint8_t chunk[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec part{chunk, sizeof(chunk)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 || errno == ECONNRESET;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passedFd = -1;
        std::memcpy(&passedFd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        passed.push_back(passedFd);
      }
    }
    in.insert(in.end(), chunk, chunk + n);
  }
}

bool IsAnswer(uint8_t kind) {
  return kind == vport::kOpened || kind == vport::kJoined || kind == vport::kWritten || kind == vport::kData ||
         kind == vport::kWaitDone || kind == vport::kModeAck || kind == vport::kDeviceIdAnswer ||
         kind == vport::kClosed || kind == vport::kGone || kind == vport::kRefused;
}

void CheckAnswers(const std::vector<uint8_t>& in) {
  size_t at = 0;
  while (in.size() - at >= static_cast<size_t>(vport::kFrameHeaderSize)) {
    const size_t length = static_cast<size_t>(in[at + 1] << 8 | in[at + 2]);
    if (in.size() - at - vport::kFrameHeaderSize < length) break;  // cut short by the hang-up
    if (!IsAnswer(in[at])) {
      std::fprintf(stderr, "vport_server_fuzz: the server sent a frame of kind 0x%02x\n", in[at]);
      std::abort();
    }
    at += vport::kFrameHeaderSize + length;
  }
}

void EndAndDrain(int fd, std::vector<uint8_t>& in, std::vector<int>& passed) {
  shutdown(fd, SHUT_WR);
  if (!ReadUntilClosed(fd, in, passed)) {
    std::fprintf(stderr, "vport_server_fuzz: the server kept a connection its client had ended\n");
    std::abort();
  }
  CheckAnswers(in);
  close(fd);
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t Le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const tavmux::fuzz::PrivateDirectory made = tavmux::fuzz::MakePrivateDirectory("vport_server_fuzz");
  socketPath = made.socketPath;
  config.socketPath = made.socketPath;
  config.ops = &kEcho;
  config.graceMs = 0;
  std::thread([] { (void)vport::Serve(config); }).detach();
  close(Connect());  // returns once the server listens
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  peripheralFlags.store(flags);

  std::vector<int> passed;
  std::vector<uint8_t> opening;
  const int first = Connect();
  int second = -1;
  uint32_t token = 0;
  vport::RingHeader* ring = nullptr;
  if ((flags & kOpenRingsFirst) != 0) {
    const uint8_t open[] = {vport::kOpen, 0, 1, vport::kOpenRings};
    SendAll(first, open, sizeof(open));
    const bool answered = ReadUntilClosed(first, opening, passed, 1);
    if (!answered || opening.size() < 7 || opening[0] != vport::kOpened) {
      const std::string text(opening.begin() + std::min<size_t>(opening.size(), vport::kFrameHeaderSize), opening.end());
      std::fprintf(stderr, "vport_server_fuzz: a ring open was %s (%zu bytes, kind 0x%02x: \"%s\")\n",
                   answered ? "answered otherwise" : "not answered in time", opening.size(),
                   opening.empty() ? 0 : opening[0], text.c_str());
      std::abort();
    }
    token = Be32(&opening[3]);
    std::string error;
    if (passed.size() == 2 && !vport::MapRingObject(passed[0], token, &ring, &error)) {
      std::fprintf(stderr, "vport_server_fuzz: the server's ring is refused: %s\n", error.c_str());
      std::abort();
    }
  }
  if (ring != nullptr && (flags & kPokeRing) != 0 && size >= 16) {
    // A broken or hostile host's indices and bytes; the server must stay within its ring.
    const uint64_t head = ring->toPeripheralHead.value.load() + Le64(data);
    if ((flags & kPokeTail) != 0) {
      ring->toHostTail.value.store(ring->toHostTail.value.load() + Le64(data + 8));
    } else {
      vport::RingPut(vport::ToPeripheralData(ring), ring->toPeripheralHead.value.load(), data + 8, 8);
    }
    ring->toPeripheralHead.value.store(head);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = write(passed[1], &one, sizeof(one));
    data += 16;
    size -= 16;
  }
  if ((flags & kJoin) != 0 && token != 0) {
    second = Connect();
    const uint8_t join[] = {vport::kJoin,
                            0,
                            5,
                            static_cast<uint8_t>(token >> 24),
                            static_cast<uint8_t>(token >> 16),
                            static_cast<uint8_t>(token >> 8),
                            static_cast<uint8_t>(token),
                            vport::kOpenRings};
    SendAll(second, join, sizeof(join));
  }
  SendAll(second >= 0 ? second : first, data, size);

  std::vector<uint8_t> in;
  if (second >= 0) EndAndDrain(second, in, passed);
  in.clear();
  EndAndDrain(first, in, passed);
  if (ring != nullptr) vport::UnmapRing(ring);
  for (int fd : passed) close(fd);
  return 0;
}
