// echo_host PORT SOCKET stream|packet SECONDS: for SECONDS, sends to an echoing socket of the
// peripheral on PORT and reads the echo back through the module's exports, as a host on a
// timer does: every call without waiting, a poll after each turn, and a 1 ms sleep after a
// turn that moved nothing. At the end it prints one line:
//   moved BYTES longest_ms MS cpu_s S
// BYTES the echoed bytes read back, MS the longest single call into the module, S the
// process's user and system time. Exits 0 when the channel opened and closed.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tavmux/applet.h>
#include <tavmux/kestra.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPeripheralClass = 0x40000020;
constexpr int32_t kChunk = 1024;
constexpr int64_t kStreamChunksInFlight = 8;
constexpr int64_t kPacketsInFlight = 4;

double longestMs = 0;

// Times one call into the module.
template <typename Call>
uint32_t Timed(Call call) {
  const Clock::time_point start = Clock::now();
  const uint32_t result = call();
  longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return result;
}

uint32_t FindPeripheral(const char* port) {
  uint32_t entry = DBGetPeripheralByPort(port);
  if (entry == 0) {
    Timed([&] { return AppletEnumPeripherals(kPeripheralClass, nullptr, port, 1); });
    entry = DBGetPeripheralByPort(port);
  }
  return entry;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: echo_host PORT SOCKET stream|packet SECONDS\n");
    return 2;
  }
  const uint32_t socket = static_cast<uint32_t>(std::atoi(argv[2]));
  const bool packet = std::strcmp(argv[3], "packet") == 0;
  const auto seconds = std::chrono::duration<double>(std::atof(argv[4]));
  if (Timed([] { return AppletTransportBegin("MLC"); }) != 0) return 1;
  const uint32_t peripheral = FindPeripheral(argv[1]);
  uint16_t ring = 16 * 1024;
  ChannelOpenParams params{};
  params.kind = packet ? 2 : 1;
  params.bufferSize = &ring;
  ChannelHandle* handle = nullptr;
  if (peripheral == 0 ||
      Timed([&] { return AppletOpenChannel(peripheral, socket, 0, &params, &handle); }) != 0 ||
      handle == nullptr) {
    std::fprintf(stderr, "echo_host: no channel to socket %u (%d)\n", socket, params.result);
    AppletTransportEnd("MLC");
    return 1;
  }
  std::vector<uint8_t> out(kChunk, static_cast<uint8_t>(socket));
  std::vector<uint8_t> in(0xFFFF);  // the largest transfer
  uint64_t moved = 0;
  int64_t outstanding = 0;  // sent and not yet echoed back
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds);
  while (Clock::now() < end) {
    bool progressed = false;
    // Each kind keeps its channel's window full, no more: a stream eight chunks (half its
    // ring), a packet channel as many requests as the peripheral's credit lets go out at once
    // (the simulator grants four packets per channel). More packets than that could only be
    // parked: each parked write asks the peripheral for credit, and on a late link each ask
    // holds up the link for all hosts.
    if (outstanding < (packet ? kPacketsInFlight * kChunk : kStreamChunksInFlight * kChunk)) {
      int32_t length = kChunk;
      TransferOptions options{0, 0, 0};
      if (Timed([&] { return AppletWriteChannel(handle, out.data(), &length, &options); }) == 0 && length > 0) {
        outstanding += length;
        progressed = true;
      }
    }
    int32_t length = static_cast<int32_t>(in.size());
    TransferOptions options{0, 0, 0};
    if (Timed([&] { return AppletReadChannel(handle, in.data(), &length, &options); }) == 0 && length > 0) {
      moved += static_cast<uint64_t>(length);
      outstanding -= length;
      progressed = true;
    }
    Timed([&] { return AppletPollChannels(handle); });
    if (!progressed) usleep(1000);
  }
  const bool closed = Timed([&] { return AppletCloseChannel(handle); }) == 0;
  Timed([] { return AppletTransportEnd("MLC"); });
  std::printf("moved %llu longest_ms %.1f cpu_s %.3f\n", static_cast<unsigned long long>(moved), longestMs,
              CpuSeconds());
  return closed ? 0 : 1;
}
