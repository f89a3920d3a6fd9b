// Process B of the cross-process wait tests: joins the module and polls in a loop, as a
// host's poll timer would, while the test's process waits in a blocking call.
//   wait_poller poll STOPFILE   polls until STOPFILE exists, then leaves the module
//   wait_poller hold GOFILE     once GOFILE exists, takes the state lock, as a poll in a long
//                               exchange holds it, prints "holding" and sleeps until killed
//   wait_poller close GOFILE ID once GOFILE exists, closes the channel ID (hex) and prints
//                               "closed RESULT"
//   wait_poller echo COUNT ID   writes the bytes 1..COUNT (mod 256) one at a time to the
//                               stream channel ID (hex), each followed by polls until its
//                               echo has come in, then prints "echoed" (or "no echo N")
// Prints "ready" once it has joined.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet/attach.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "module/counters.h"
#include "module/module.h"

namespace {

using namespace tavmux;

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool Exists(const char* path) {
  struct stat info{};
  return stat(path, &info) == 0;
}

double NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Data packets that have come in for the stream channel `id`, ever; 0 when it is gone.
uint64_t PacketsIn(uint32_t id) TAVMUX_REQUIRES(StateLock) {
  if (IsValidChannelId(id) == 0) return 0;
  const int32_t index = State().portLinks[ChannelPort(id)].channelMap[ChannelSlot(id)];
  return ChannelCounters(State().streamChannels[index]).packetsIn;
}

// One byte per turn, polled for until its echo came in. The echo is told by the packet
// count: the reader may already have taken it out of the ring when the poll ends.
int EchoTurns(uint32_t count, uint32_t id) {
  for (uint32_t turn = 1; turn <= count; ++turn) {
    LockState();
    const uint64_t before = PacketsIn(id);
    UnlockState();
    const auto byte = static_cast<uint8_t>(turn);
    bool arrived = false;
    if (ChannelWrite(id, &byte, 1, 1, 10000) == 1) {
      for (const double deadline = NowSeconds() + 10; !arrived && NowSeconds() < deadline;) {
        LockState();
        (void)PollStep();
        arrived = PacketsIn(id) != before;
        UnlockState();
      }
    }
    if (!arrived) {
      std::printf("no echo %u\n", turn);
      std::fflush(stdout);
      return 1;
    }
  }
  Say("echoed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Say)))) {
    Say("attach-failed");
    return 3;
  }
  Say("ready");
  if (argc < 3) return 2;
  if (std::strcmp(argv[1], "hold") == 0) {
    while (!Exists(argv[2])) usleep(1000);
    LockState();
    Say("holding");
    for (;;) pause();
  }
  if (std::strcmp(argv[1], "close") == 0 && argc >= 4) {
    while (!Exists(argv[2])) usleep(1000);
    const int result = ChannelClose(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16)));
    std::printf("closed %d\n", result);
    std::fflush(stdout);
    ModuleDetach();
    return 0;
  }
  if (std::strcmp(argv[1], "echo") == 0 && argc >= 4) {
    const int result = EchoTurns(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                 static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16)));
    ModuleDetach();
    return result;
  }
  if (std::strcmp(argv[1], "poll") != 0) return 2;
  while (!Exists(argv[2])) {
    (void)PollChannels();
    usleep(500);
  }
  ModuleDetach();
  Say("done");
  return 0;
}
