// A second process of the namespace. It joins the module, prints "ready", and then runs
// one command per line read from the FIFO named by argv[1], printing one answer line each:
//   attach ID           -> "attach RESULT MAPPINGSERIAL STAGINGID"   (hex id)
//   peek BUFFERID SIZE  -> "peek TEXT" (the zero-terminated text at the buffer's start) or
//                          "peek none" when no live buffer has that name
//   views               -> "views COUNT HANDLES"
//   quit                -> leaves the module and exits
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels/buffers.h"
#include "channels/channels.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "support/command_child.h"

namespace {

using namespace tavmux;
using tavmux::test::Answer;

void Run(const std::string& line) {
  char command[32] = {};
  unsigned long a = 0;
  unsigned long b = 0;
  const int fields = std::sscanf(line.c_str(), "%31s %lx %lx", command, &a, &b);
  if (fields >= 2 && std::strcmp(command, "attach") == 0) {
    const int result = ChannelAttach(static_cast<uint32_t>(a));
    LockState();
    const SharedState& state = State();
    const int slot = ChannelSlot(a);
    int serial = -1;
    BufferId staging = 0;
    const int port = ChannelPort(a);
    if (port < kPortCount && slot >= kStreamSlots && slot < kHostSocketsPerPort) {
      const int index = state.portLinks[port].channelMap[slot];
      if (index >= 0) {
        serial = state.packetChannels[index].mappingSerial;
        staging = StagingBufferId(index);
      }
    }
    UnlockState();
    char out[96];
    std::snprintf(out, sizeof(out), "attach %d %d %x", result, serial, staging);
    Answer(out);
  } else if (fields == 3 && std::strcmp(command, "peek") == 0) {
    LockState();
    const auto* view = static_cast<const char*>(ResolveBuffer(static_cast<BufferId>(a), b));
    const std::string text = view != nullptr ? std::string(view, strnlen(view, b)) : "none";
    UnlockState();
    Answer("peek " + text);
  } else if (std::strcmp(command, "views") == 0) {
    Answer("views " + std::to_string(MappedViewCount()) + " " +
           std::to_string(platform::OpenBufferHandleCount()));
  } else {
    Answer("unknown " + line);
  }
}

}  // namespace

int main(int argc, char** argv) { return tavmux::test::RunCommandChild(argc, argv, Run); }
