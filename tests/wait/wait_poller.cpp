// Process B of the cross-process wait tests: joins the module and polls in a loop, as a
// host's poll timer would, while the test's process waits in a blocking call.
//   wait_poller poll STOPFILE   polls until STOPFILE exists, then leaves the module
//   wait_poller hold GOFILE     once GOFILE exists, takes the state lock, as a poll in a long
//                               exchange holds it, prints "holding" and sleeps until killed
//   wait_poller close GOFILE ID once GOFILE exists, closes the channel ID (hex) and prints
//                               "closed RESULT"
// Prints "ready" once it has joined.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet/attach.h"
#include "channels/channels.h"
#include "channels/poll.h"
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
  if (std::strcmp(argv[1], "poll") != 0) return 2;
  while (!Exists(argv[2])) {
    (void)PollChannels();
    usleep(500);
  }
  ModuleDetach();
  Say("done");
  return 0;
}
