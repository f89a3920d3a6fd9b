// tavmux-sim: a simulated MLC peripheral on a virtual port. See --help.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim.h"

// Runs one simulator from start to exit: options are parsed into a heap-allocated Sim, the trace
// file and save directory are opened, and Serve does the work. Status 2 means a bad command line,
// 1 a file or directory that could not be opened; otherwise Serve's result is passed on.
int main(int argc, char** argv) {
  using namespace tavmux::sim;
  auto sim = std::make_unique<Sim>();
  std::string error;
  const int parsed = ParseOptions(argc, argv, sim->options, &error);
  if (parsed == 1) {
    std::fputs(HelpText(), stdout);
    return 0;
  }
  if (parsed != 0) {
    std::fprintf(stderr, "tavmux-sim: %s\n", error.c_str());
    return 2;
  }
  if (sim->options.dieWithParent) {
    // The death signal covers only a parent that ends after prctl. Comparing the parent's pid
    // before and after catches one that ended in between, which would otherwise leave the
    // simulator running.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
  }
  // The wire's sleeps end when it is free, not up to 50 us later as the default slack lets them.
  if (sim->options.wire.bytesPerSecond > 0) prctl(PR_SET_TIMERSLACK, 1UL);
  if (!sim->options.traceFile.empty()) {
    sim->traceFd = open(sim->options.traceFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (sim->traceFd < 0) {
      std::fprintf(stderr, "tavmux-sim: cannot open %s: %s\n", sim->options.traceFile.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  if (!sim->options.saveDir.empty()) {
    sim->saveDirFd = open(sim->options.saveDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sim->saveDirFd < 0) {
      std::fprintf(stderr, "tavmux-sim: --save %s: %s\n", sim->options.saveDir.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  const int result = Serve(*sim);
  if (sim->saveDirFd >= 0) close(sim->saveDirFd);
  // Descriptors 0 to 2 are the standard streams and stay open.
  if (sim->traceFd > 2) close(sim->traceFd);
  return result;
}
