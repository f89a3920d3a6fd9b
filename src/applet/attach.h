// Attaching the module to a process and detaching it.
//
// The lower layers cannot name the ones above them; what they need from above goes through
// tables the attach installs first: the channels' data paths and hooks into the link engine,
// and the repair the state lock runs each time it is taken.
#pragma once

#include "module/module.h"

namespace tavmux {

// Process attach: installs the tables, then joins the namespace, its window system and the
// shared segment (AttachState). Returns false when any of it fails; the module then answers
// every export with failure.
bool ModuleAttach(platform::ModuleInstance instance);
// Process detach: closes this process's buffer handles and leaves the namespace. Channels
// and links stay as they are for the other processes.
void ModuleDetach();

// The repair LockState runs: after a holder that died with the lock, puts right what it
// left (RepairAfterHolderDied); then ends every exchange whose requester died awaiting its
// reply without the lock (ForgetDeadRequester).
void RepairAfterLock(bool holderDied) TAVMUX_REQUIRES(StateLock);

}  // namespace tavmux
