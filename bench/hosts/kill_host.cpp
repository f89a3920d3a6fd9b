// kill_host ROLE PORT: one process of the kill matrix (bench/kill_matrix.cpp), through the
// module's exports only, as an outside host would.
//
// The survivor roles run until SIGTERM, then print one line of figures and exit:
//   survivor  streams on one stream channel to socket 2: bytes k = 0, 1, ... of the stream
//             are k mod 251 + 1, so that the simulator's saved job shows any byte lost, doubled
//             or foreign; a write that fails closes the channel and opens a new one
//   cycler    opens a stream channel to socket 2, writes 1000 bytes of the same stream and
//             closes it, over and over (it holds no channel across a kill)
//   figures: "bytes N stalls S longest_ms L offline O write_failures W failed_opens F
//   last_open_failure R" (R the module's result of the last open that failed, 0 for none):
//   stalls are gaps of more than 1 s without progress, offline counts writes that took the
//   port offline (result 38).
// The victim roles print "go" once they are at work, then work until killed:
//   stream    writes zeros on a stream channel to socket 2
//   packet    writes 1000-byte packets of zeros on a packet channel to socket 2
//   poller    polls the port with a channel to socket 4 (echo) open, now and then writing
//             100 bytes (it never reads what comes back)
//   openclose opens and closes a stream channel to socket 2 (until SIGTERM: it then ends
//             its transport and exits)
//   ender     begins the transport, opens a channel to socket 2, writes 1000 zeros and ends
//             the transport (which closes the channel: the port's last, with the cycler)
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tavmux/applet.h>
#include <tavmux/kestra.h>

#include "find_peripheral.h"

namespace {

constexpr uint8_t kStreamKind = 1;
constexpr uint8_t kPacketKind = 2;
constexpr uint32_t kStallMs = 1000;
constexpr uint32_t kWriteFailedOffline = 38;

volatile sig_atomic_t stopping = 0;

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The module's result of the last open that failed (0: none failed).
int32_t lastOpenFailure = 0;

ChannelHandle* OpenChannel(uint32_t peripheral, uint32_t socket, uint8_t kind) {
  ChannelOpenParams params{};
  params.kind = kind;
  ChannelHandle* handle = nullptr;
  if (AppletOpenChannel(peripheral, socket, 0, &params, &handle) != 0) {
    lastOpenFailure = params.result;
    return nullptr;
  }
  return handle;
}

// Writes all of `bytes`, polling whenever the credit is spent. The applet result of the
// first failing write, or 0.
uint32_t WriteAll(ChannelHandle* handle, const uint8_t* bytes, int32_t size) {
  while (size > 0 && stopping == 0) {
    int32_t length = size;
    TransferOptions options{0, 0, 0};
    const uint32_t result = AppletWriteChannel(handle, bytes, &length, &options);
    if (result != 0) return result;
    if (length > 0) {
      bytes += length;
      size -= length;
    } else {
      AppletPollChannels(handle);
    }
  }
  return 0;
}

struct Figures {
  uint64_t bytes = 0;
  int stalls = 0;
  uint64_t longestMs = 0;
  int offline = 0;
  int writeFailures = 0;
  int failedOpens = 0;
  uint64_t lastProgress = NowMs();

  void Progress() {
    const uint64_t now = NowMs();
    const uint64_t gap = now - lastProgress;
    if (gap > kStallMs) ++stalls;
    if (gap > longestMs) longestMs = gap;
    lastProgress = now;
  }
};

// The next `n` bytes of the survivor's stream.
void FillStream(std::vector<uint8_t>& chunk, uint64_t offset) {
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((offset + i) % 251 + 1);
}

// Opens until it works (or SIGTERM), counting the failures.
ChannelHandle* OpenCounted(uint32_t peripheral, Figures& figures) {
  for (;;) {
    ChannelHandle* handle = OpenChannel(peripheral, 2, kStreamKind);
    if (handle != nullptr || stopping != 0) return handle;
    ++figures.failedOpens;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void Survive(uint32_t peripheral, bool cycling) {
  Figures figures;
  std::vector<uint8_t> chunk(1000);
  ChannelHandle* handle = nullptr;
  while (stopping == 0) {
    if (handle == nullptr) handle = OpenCounted(peripheral, figures);
    if (handle == nullptr) break;
    FillStream(chunk, figures.bytes);
    const uint32_t result = WriteAll(handle, chunk.data(), static_cast<int32_t>(chunk.size()));
    if (result != 0) {
      ++figures.writeFailures;
      if (result == kWriteFailedOffline) ++figures.offline;
      AppletCloseChannel(handle);
      handle = nullptr;
      continue;
    }
    if (stopping != 0) break;
    figures.bytes += chunk.size();
    if (cycling) {
      AppletCloseChannel(handle);
      handle = nullptr;
    }
    figures.Progress();
  }
  if (handle != nullptr) AppletCloseChannel(handle);
  std::printf("bytes %llu stalls %d longest_ms %llu offline %d write_failures %d failed_opens %d last_open_failure %d\n",
              static_cast<unsigned long long>(figures.bytes), figures.stalls,
              static_cast<unsigned long long>(figures.longestMs), figures.offline, figures.writeFailures,
              figures.failedOpens, lastOpenFailure);
}

void Go() {
  std::printf("go\n");
  std::fflush(stdout);
}

int Victim(const std::string& role, uint32_t peripheral) {
  std::vector<uint8_t> zeros(role == "stream" ? 4000 : 1000, 0);
  const auto size = static_cast<int32_t>(zeros.size());
  if (role == "openclose") {
    Go();
    while (stopping == 0) {
      ChannelHandle* handle = OpenChannel(peripheral, 2, kStreamKind);
      if (handle != nullptr) AppletCloseChannel(handle);
    }
    return 0;
  }
  if (role == "ender") {
    Go();
    for (;;) {
      ChannelHandle* handle = OpenChannel(peripheral, 2, kStreamKind);
      if (handle != nullptr) (void)WriteAll(handle, zeros.data(), size);
      AppletTransportEnd("MLC");
      AppletTransportBegin("MLC");
    }
  }
  const bool poller = role == "poller";
  ChannelHandle* handle = OpenChannel(peripheral, poller ? 4 : 2, role == "packet" ? kPacketKind : kStreamKind);
  if (handle == nullptr) return 1;
  Go();
  for (uint64_t turn = 0;; ++turn) {
    if (!poller) {
      if (WriteAll(handle, zeros.data(), size) != 0) return 1;
      continue;
    }
    // Never reads: a read that finds nothing would take the port offline, which is no kill's
    // doing. What comes back fills its ring until the peripheral runs out of credit.
    AppletPollChannels(handle);
    if (turn % 10 == 0) (void)WriteAll(handle, zeros.data(), 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kill_host ROLE PORT\n");
    return 2;
  }
  const std::string role = argv[1];
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  if (AppletTransportBegin("MLC") != 0) return 1;
  const uint32_t peripheral = FindPeripheral(argv[2]);
  if (peripheral == 0) {
    std::fprintf(stderr, "kill_host: no peripheral on %s\n", argv[2]);
    return 1;
  }
  int result = 0;
  if (role == "survivor" || role == "cycler") {
    Survive(peripheral, role == "cycler");
  } else {
    result = Victim(role, peripheral);
  }
  AppletTransportEnd("MLC");
  return result;
}
