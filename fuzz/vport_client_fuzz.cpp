// Feeds arbitrary bytes to libmorven's virtual-port client as what a server answers it: the
// answer to its open (or join) with the descriptors that come along, and the answers to
// the calls a port makes next (a mode switch, the device ID, a read, a write, a wait, the
// close).
//
// A server of this target's own answers on a socket in a private directory, in a thread:
// for every request it reads, it sends the next answer of the input, whatever was asked;
// an answer that leaves a frame unfinished is followed at once by the next, and when the
// answers run out it hangs up. Input:
//   byte 0      bit 7: join a session instead of opening one; bits 0..2: what comes as the
//               first descriptor with the first answer (DescriptorChoice), bits 3..5 the
//               second one; bit 6: a third one, a pipe
//   the rest    answers: a 2-byte big-endian length, then that many bytes
// Rings are made as the serving library makes them, for the token the first answer holds
// (or for another one, or in a memory file that is not sealed), so the client's checks of its
// set-up all get reached.
// What every run must satisfy: a port whose set-up came with rings is taken only with the
// rings of its own session, and when the port is closed again this process holds no more
// descriptors than before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavmux/morven.h>

#include "backend.h"
#include "fuzz_support.h"
#include "vport_ring.h"
#include "vport_wire.h"

namespace {

namespace vport = tavmux::vport;

enum DescriptorChoice : uint8_t {
  kNone = 0,
  kRing = 1,           // the session's ring, as the server makes it
  kOtherRing = 2,      // a ring made for another token
  kUnsealedRing = 3,   // the session's ring laid out in a memory file that can still shrink
  kEventFd = 4,
  kPipe = 5,
  kDevNull = 6,
  kOpenFile = 7,       // a regular file of the ring's size, readable by others
};

constexpr int kRequestTimeoutMs = 2000;

std::string directory;
std::string socketPath;
int listener = -1;

// One run's answers, handed to the server thread.
std::mutex lock;
std::condition_variable changed;
const uint8_t* script = nullptr;  // guarded by lock
std::size_t scriptSize = 0;
uint8_t choices = 0;
bool scriptReady = false;
bool scriptDone = false;
bool ringOfSession = false;      // the set-up passed the session's own ring and a second one
bool firstAnswerRinged = false;  // the first answer is one whole frame that offers rings

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A ring laid out for `token` as the serving library lays it out, but in a memory file
// without seals: one a hostile server could cut short under the client's mapping.
int UnsealedRing(uint32_t token) {
  const int fd = memfd_create("unsealed-ring", MFD_CLOEXEC);
  if (fd < 0) return -1;
  vport::RingHeader header{};
  header.magic = vport::kRingMagic;
  header.version = vport::kRingVersion;
  header.token = token;
  header.capacity = static_cast<uint32_t>(vport::kRingCapacity);
  header.objectSize = vport::kRingObjectSize;
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(vport::kRingObjectSize)) != 0 ||
      pwrite(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    close(fd);
    return -1;
  }
  return fd;
}

int MakeDescriptor(uint8_t choice, uint32_t token, bool* own) {
  std::string error;
  vport::RingHeader* header = nullptr;
  int fd = -1;
  switch (choice) {
    case kRing:
    case kOtherRing:
      fd = vport::MakeRingObject(choice == kOtherRing ? token + 1 : token, &header, &error);
      if (fd >= 0) vport::UnmapRing(header);
      *own = choice == kRing && fd >= 0;
      return fd;
    case kUnsealedRing: return UnsealedRing(token);
    case kEventFd: return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    case kPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return -1;
      close(ends[0]);
      return ends[1];
    }
    case kDevNull: return open("/dev/null", O_RDWR | O_CLOEXEC);
    case kOpenFile:
      fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
      if (fd >= 0 && (fchmod(fd, 0644) != 0 || ftruncate(fd, static_cast<off_t>(vport::kRingObjectSize)) != 0)) {
        close(fd);
        fd = -1;
      }
      return fd;
    default: return -1;
  }
}

// Reads one whole request frame; false when the client hung up or sent none in time.
bool ReadRequest(int fd, std::vector<uint8_t>& in) {
  for (;;) {
    if (in.size() >= static_cast<size_t>(vport::kFrameHeaderSize)) {
      const size_t whole = vport::kFrameHeaderSize + static_cast<size_t>(in[1] << 8 | in[2]);
      if (in.size() >= whole) {
        in.erase(in.begin(), in.begin() + static_cast<long>(whole));
        return true;
      }
    }
    if (!tavmux::fuzz::WaitReadable(fd, kRequestTimeoutMs)) return false;
    uint8_t chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.insert(in.end(), chunk, chunk + n);
  }
}

// Plays one run's answers to the connection. The next answer waits for the next request
// only when what was sent since the last request ends a whole frame: a client still
// waiting for the rest of a frame (or for anything at all) gets the next answer at once.
void Play(int fd, const uint8_t* bytes, std::size_t size, uint8_t descriptors) {
  std::vector<uint8_t> in;
  std::vector<uint8_t> stream;  // every answer byte sent
  std::size_t whole = 0;        // of which make whole frames
  std::size_t sentAtRequest = 0;
  std::size_t at = 0;
  bool first = true;
  bool awaitRequest = true;
  while (at + 2 <= size) {
    if (awaitRequest) {
      if (!ReadRequest(fd, in)) return;
      sentAtRequest = stream.size();
    }
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]), size - at - 2);
    const uint8_t* answer = bytes + at + 2;
    at += 2 + length;
    std::vector<int> fds;
    if (first) {
      const uint32_t token = length >= 7 ? Be32(answer + 3) : 0;
      bool firstIsOwnRing = false;
      for (const uint8_t choice : {static_cast<uint8_t>(descriptors & 7), static_cast<uint8_t>(descriptors >> 3 & 7),
                                   static_cast<uint8_t>((descriptors & 0x40) != 0 ? kPipe : kNone)}) {
        bool own = false;
        const int made = MakeDescriptor(choice, token, &own);
        if (made < 0) continue;
        if (fds.empty()) firstIsOwnRing = own;
        fds.push_back(made);
      }
      std::lock_guard<std::mutex> guard(lock);
      ringOfSession = firstIsOwnRing && fds.size() >= 2;  // the client takes the first two
      firstAnswerRinged = length >= 3 && (answer[0] == vport::kOpened || answer[0] == vport::kJoined) &&
                          static_cast<std::size_t>(answer[1] << 8 | answer[2]) == length - 3 &&
                          length - 3 == (answer[0] == vport::kOpened ? 5u : 1u);
    }
    first = false;
    if (length > 0 || !fds.empty()) {
      const long n = fds.empty() ? send(fd, answer, length, MSG_NOSIGNAL)
                                 : vport::SendWithDescriptors(fd, answer, length, fds.data(), fds.size());
      for (int made : fds) close(made);
      if (n < 0) return;
    }
    stream.insert(stream.end(), answer, answer + length);
    while (stream.size() - whole >= static_cast<std::size_t>(vport::kFrameHeaderSize)) {
      const std::size_t frame = vport::kFrameHeaderSize + static_cast<std::size_t>(stream[whole + 1] << 8 | stream[whole + 2]);
      if (stream.size() - whole < frame) break;
      whole += frame;
    }
    awaitRequest = whole == stream.size() && stream.size() > sentAtRequest;
  }
}

void Serve() {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [] { return scriptReady; });
    const uint8_t* bytes = script;
    const std::size_t size = scriptSize;
    const uint8_t descriptors = choices;
    scriptReady = false;
    guard.unlock();
    Play(fd, bytes, size, descriptors);
    close(fd);
    guard.lock();
    scriptDone = true;
    changed.notify_all();
  }
}

int CountDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  int count = 0;
  while (dirent* entry = readdir(listing)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(listing);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const tavmux::fuzz::PrivateDirectory made = tavmux::fuzz::MakePrivateDirectory("vport_client_fuzz");
  directory = made.directory;
  socketPath = made.socketPath;
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
    std::perror("vport_client_fuzz: listen");
    std::abort();
  }
  std::thread(Serve).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using tavmux::morven::kSimBackend;
  if (size == 0) return 0;
  const int before = CountDescriptors();
  {
    std::lock_guard<std::mutex> guard(lock);
    script = data + 1;
    scriptSize = size - 1;
    choices = data[0];
    scriptReady = true;
    scriptDone = false;
    ringOfSession = false;
    firstAnswerRinged = false;
  }
  changed.notify_all();

  uint32_t token = 0;
  void* state = nullptr;
  std::string reason;
  const bool join = (data[0] & 0x80) != 0;
  const bool opened = join ? kSimBackend.join(socketPath, 0x1234, &state, &reason) == VCOMM_ERROR_NONE
                           : kSimBackend.open(socketPath, &token, &state, &reason);
  if (opened) {
    uint8_t buffer[256];
    uint32_t count = 0;
    (void)kSimBackend.setMode(state, 77);
    (void)kSimBackend.deviceId(state, std::span<uint8_t>(buffer, sizeof(buffer)), &count);
    if (count > sizeof(buffer)) {
      std::fprintf(stderr, "vport_client_fuzz: a device ID of %u bytes in a 256-byte buffer\n", count);
      std::abort();
    }
    (void)kSimBackend.read(state, buffer, 16, &count);
    (void)kSimBackend.write(state, reinterpret_cast<const uint8_t*>("hello"), 5, &count);
    (void)kSimBackend.stale(state);
    (void)kSimBackend.close(state);
  }
  std::unique_lock<std::mutex> guard(lock);
  // The connection ends with the client's close (or its hang-up after a refused set-up).
  changed.wait(guard, [] { return scriptDone; });
  const bool ringed = firstAnswerRinged;
  const bool own = ringOfSession;
  guard.unlock();
  if (opened && ringed && !own) {
    std::fprintf(stderr, "vport_client_fuzz: the port took rings that are not its session's\n");
    std::abort();
  }
  if (CountDescriptors() > before) {
    std::fprintf(stderr, "vport_client_fuzz: the closed port left descriptors open (%d before, %d after)\n",
                 before, CountDescriptors());
    std::abort();
  }
  return 0;
}
