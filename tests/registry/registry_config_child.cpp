// A second process for the configuration tests. It attaches the module in the namespace it
// inherits, makes the timing load that the first channel open makes (under the state lock,
// only while configLoaded is 0), prints what it then holds, and stays attached until the
// file named by its argument appears (at most 20 s), so the shared state outlives the load.
//
// Output line: "packetTimeout=N minPollInterval=N maxPollInterval=N configLoaded=N loaded=0|1
//               releasePort=N" (one line)
#include <unistd.h>

#include <cstdio>

#include "applet/attach.h"
#include "module/config.h"
#include "module/module.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RELEASE_FILE\n", argv[0]);
    return 2;
  }
  if (!tavmux::ModuleAttach(0)) {
    std::printf("attach failed\n");
    return 1;
  }
  int loaded = 0;
  tavmux::LockState();
  if (tavmux::State().configLoaded == 0) {
    tavmux::LoadTimingConfig();
    loaded = 1;
  }
  const tavmux::ProcessState& process = tavmux::Process();
  std::printf(
      "packetTimeout=%u minPollInterval=%u maxPollInterval=%u configLoaded=%u loaded=%d "
      "releasePort=%d\n",
      process.packetTimeout, process.minPollInterval, process.maxPollInterval,
      tavmux::State().configLoaded, loaded, static_cast<int>(tavmux::State().releasePort));
  tavmux::UnlockState();
  std::fflush(stdout);

  for (int waited = 0; waited < 2000 && access(argv[1], F_OK) != 0; ++waited) usleep(10000);
  tavmux::ModuleDetach();
  return 0;
}
