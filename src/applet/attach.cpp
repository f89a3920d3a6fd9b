// The process attach and detach: the upper layers' tables first, then the shared state.
#include "applet/attach.h"

#include "channels/buffers.h"
#include "channels/hooks.h"

namespace tavmux {

bool ModuleAttach(platform::ModuleInstance instance) {
  // An attached process keeps what it has, tables a test replaced included.
  if (!ModuleAttached()) {
    InstallDataPaths(DefaultDataPaths());
    InstallChannelHooks(DefaultChannelHooks());
    InstallLockRepair(RepairAfterLock);
  }
  return AttachState(instance);
}

void ModuleDetach() {
  if (!ModuleAttached()) return;
  CloseProcessBuffers();
  DetachState();
}

}  // namespace tavmux
