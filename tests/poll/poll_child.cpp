// A second process of the namespace for the poll tests. It joins the module, prints
// "ready", and then runs one command per line read from the FIFO named by argv[1], printing
// one answer line each:
//   state         -> "state SETUPDONE HOSTWINDOW POLLSTATE"
//   setup W       -> "setup RESULT CLASSFOUND" (MLCSetup with window W, hex; whether this
//                    process has the wait-window class afterwards)
//   cleanup       -> "cleanup RESULT"
//   window        -> "window H": a window owned by this process's main thread (hex)
//   messages      -> "messages M:W:L ..." every message posted to that window so far, taken
//                    off the queue (message in hex, wParam and lParam in decimal)
//   consume ID    -> "consume N": reads what the stream channel ID (hex) holds, without
//                    polling (ChannelRead's result)
//   quit          -> leaves the module and exits
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels/poll.h"
#include "channels/transfer.h"
#include "module/module.h"
#include "platform/window.h"
#include "support/command_child.h"

namespace {

using namespace tavmux;
using tavmux::test::Answer;

constexpr const char* kChildClass = "PollChildHost";
WindowHandle window = 0;

intptr_t ChildProc(WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
  return platform::DefaultWindowProc(w, m, wp, lp);
}

std::string Hex(unsigned long value) {
  char out[32];
  std::snprintf(out, sizeof(out), "%lx", value);
  return out;
}

void Run(const std::string& line) {
  char command[32] = {};
  unsigned long a = 0;
  const int fields = std::sscanf(line.c_str(), "%31s %lx", command, &a);
  const platform::ModuleInstance instance = Process().moduleInstance;
  if (std::strcmp(command, "state") == 0) {
    const SharedState& state = State();
    Answer("state " + std::to_string(state.setupDone) + " " + Hex(state.hostWindow) + " " +
           std::to_string(state.pollState));
  } else if (fields == 2 && std::strcmp(command, "setup") == 0) {
    const int32_t result = SetupHost(static_cast<WindowHandle>(a));
    const bool found = platform::FindWindowClass(kWaitWindowClass, instance);
    Answer("setup " + std::to_string(result) + " " + (found ? "1" : "0"));
  } else if (std::strcmp(command, "cleanup") == 0) {
    Answer("cleanup " + std::to_string(CleanupHost()));
  } else if (std::strcmp(command, "window") == 0) {
    if (window == 0 && platform::RegisterWindowClass(kChildClass, instance, ChildProc, 0, 0)) {
      window = platform::CreateHiddenWindow(kChildClass, instance);
    }
    Answer("window " + Hex(window));
  } else if (std::strcmp(command, "messages") == 0) {
    std::string out = "messages";
    platform::Message m{};
    while (window != 0 && platform::PeekMessage(&m, window, true)) {
      out += " " + Hex(m.message) + ":" + std::to_string(m.wParam) + ":" + std::to_string(m.lParam);
    }
    Answer(out);
  } else if (fields == 2 && std::strcmp(command, "consume") == 0) {
    std::vector<uint8_t> bytes(65535);
    Answer("consume " + std::to_string(ChannelRead(static_cast<uint32_t>(a), bytes.data(), 65535, 0, 0)));
  } else {
    Answer("unknown " + line);
  }
}

}  // namespace

void AtQuit() {
  if (window != 0) platform::DestroyWindow(window);
  platform::UnregisterWindowClass(kChildClass, Process().moduleInstance);
  (void)platform::UnregisterWindowClass(kWaitWindowClass, Process().moduleInstance);
}

int main(int argc, char** argv) { return tavmux::test::RunCommandChild(argc, argv, Run, AtQuit); }
