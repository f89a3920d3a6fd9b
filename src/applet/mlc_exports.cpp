// The exported MLC functions: the host's setup, cleanup and poll.
#include <tavmux/applet.h>

#include "channels/poll.h"
#include "module/module.h"

extern "C" {

int32_t MLCSetup(uint32_t hostWindow) {
  if (!tavmux::ModuleAttached()) return 0;
  return tavmux::SetupHost(hostWindow);
}

int32_t MLCCleanup(void) {
  if (!tavmux::ModuleAttached()) return 1;
  return tavmux::CleanupHost();
}

int32_t MLCPollChannels(void) {
  if (!tavmux::ModuleAttached()) return 1;
  return tavmux::PollChannels();
}

}  // extern "C"
