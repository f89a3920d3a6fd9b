// A process of the namespace that does channel work on LPT1 as its arguments say, one line of
// output per step, so that a test can kill it at a chosen point:
//   open    -> "opening", then "open RESULT ID" (a stream channel to peripheral socket 2)
//   openpacket -> the same for a packet channel to peripheral socket 2
//   close   -> "closing", then "close RESULT" (the channel the last open made)
//   hold    -> "holding", then sleeps (at most 30 s) until killed
//   loop    -> "looping", then opens, writes 500 bytes and closes for ever (at most 30 s); a
//              failure prints "failed open RESULT", "failed write RESULT" or "failed close RESULT"
//   write   -> "writing", then "wrote RESULT" (500 bytes on the channel the last open made,
//              waiting at most 5 s for credit)
//   detach  -> leaves the module, "detached"
//   killat CALL N WHEN -> from now on, counts this process's port calls of kind CALL (open,
//              close, write, escape) and kills itself with SIGKILL just before or just after
//              (WHEN) the Nth; prints "armed"
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "applet/attach.h"
#include "channels/channels.h"
#include "channels/transfer.h"
#include "imports/peripheral_db.h"
#include "imports/port_io.h"
#include "module/module.h"

namespace {

using namespace tavmux;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int32_t GetName(uint32_t, uint32_t, char* name) {
  std::snprintf(name, 128, "%s", "Generic Printer");
  return 1;
}
const PeripheralDb kDatabase = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                GetName, nullptr, nullptr, nullptr, nullptr};

int Open(uint16_t* id, uint32_t kind = 1) {
  uint16_t size = 4096;
  uint8_t level = 0;
  return ChannelOpen(1, 0, 2, kind, &size, id, 0, 0, 0, 0, &level);
}

// The kill point of "killat": the port library's table wrapped so that the Nth call of one
// kind kills the process before or after it reaches the library.
struct KillPoint {
  std::string call;
  int ordinal = 0;
  bool after = false;
  int seen = 0;
};
KillPoint killPoint;
PortIo library;

template <typename Call>
auto Counted(const char* kind, Call call) {
  const bool hit = killPoint.call == kind && ++killPoint.seen == killPoint.ordinal;
  if (hit && !killPoint.after) raise(SIGKILL);
  const auto result = call();
  if (hit) raise(SIGKILL);
  return result;
}

const PortIo kKillingPort = {
    [](const char* name, int32_t options) {
      return Counted("open", [&] { return library.openComm(name, options); });
    },
    [](int32_t port) { return Counted("close", [&] { return library.closeComm(port); }); },
    [](int32_t port, void* buffer, uint32_t count, uint32_t* received) {
      return library.readComm(port, buffer, count, received);
    },
    [](int32_t port, const void* buffer, uint32_t count, uint32_t* written) {
      return Counted("write", [&] { return library.writeComm(port, buffer, count, written); });
    },
    [](int32_t port, uint32_t function, void* in, void* out) {
      return Counted("escape", [&] { return library.escapeCommFunction(port, function, in, out); });
    },
    [](int32_t port) { return library.getLastError(port); },
    [](int32_t port, uint32_t timeoutMs) { return library.waitForInput(port, timeoutMs); },
};

uint32_t Seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

}  // namespace

int main(int argc, char** argv) {
  if (!ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Say)))) {
    Say(std::string("attach-failed ") + ModuleFailure());
    return 3;
  }
  SetPeripheralDb(&kDatabase);
  Say("attached");
  uint16_t id = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "open" || command == "openpacket") {
      Say("opening");
      const int result = Open(&id, command == "open" ? 1 : 2);
      Say("open " + std::to_string(result) + " " + std::to_string(id));
    } else if (command == "close") {
      Say("closing");
      Say("close " + std::to_string(ChannelClose(id)));
    } else if (command == "hold") {
      Say("holding");
      for (int second = 0; second < 30; ++second) sleep(1);
      return 4;
    } else if (command == "loop") {
      Say("looping");
      const uint32_t start = Seconds();
      while (Seconds() - start < 30) {
        const int opened = Open(&id);
        if (opened != 1) {
          Say("failed open " + std::to_string(opened));
          continue;
        }
        const uint8_t bytes[500] = {};
        const int32_t written = ChannelWrite(id, bytes, sizeof(bytes), 1, 5000);
        if (written != static_cast<int32_t>(sizeof(bytes))) Say("failed write " + std::to_string(written));
        const int closed = ChannelClose(id);
        if (closed != 1) Say("failed close " + std::to_string(closed));
      }
      return 4;
    } else if (command == "write") {
      Say("writing");
      const uint8_t bytes[500] = {};
      Say("wrote " + std::to_string(ChannelWrite(id, bytes, sizeof(bytes), 1, 5000)));
    } else if (command == "killat" && i + 3 < argc) {
      killPoint = {argv[i + 1], std::stoi(argv[i + 2]), std::string(argv[i + 3]) == "after", 0};
      i += 3;
      library = Port();
      SetPortIo(&kKillingPort);
      Say("armed");
    } else if (command == "detach") {
      ModuleDetach();
      Say("detached");
    } else {
      Say("unknown " + command);
      return 2;
    }
  }
  return 0;
}
