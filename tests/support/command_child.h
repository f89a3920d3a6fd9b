// The two ends of a helper process driven by command lines on a FIFO: the loop the helper
// runs (header-only, since helpers link the module alone), and the test's side.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "applet/attach.h"
#include "module/module.h"

namespace tavmux::test {

// One line on standard output, flushed at once: the helper's answer.
inline void Answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The helper's main: attaches the module (instance of `code`), says "ready", runs every line
// of the FIFO argv[1] through `run` until "quit", then `atQuit` (when given) and detaches.
// Exit 0 after "quit"; 2 without a FIFO argument, 3 when the attach failed, 4 when the FIFO
// cannot be opened, 5 when it ended without "quit".
inline int RunCommandChild(int argc, char** argv, void (*run)(const std::string& line),
                           void (*atQuit)() = nullptr) {
  if (argc < 2) return 2;
  if (!ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(run)))) {
    Answer("attach-failed");
    return 3;
  }
  // Read and write, so that opening never waits for the other end.
  const int fifo = open(argv[1], O_RDWR);
  if (fifo < 0) return 4;
  Answer("ready");
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fifo, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "quit") {
        close(fifo);
        if (atQuit != nullptr) atQuit();
        ModuleDetach();
        return 0;
      }
      run(line);
    }
  }
  ModuleDetach();
  return 5;
}

}  // namespace tavmux::test
