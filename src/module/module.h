// Module lifecycle, the shared state, the state lock and this process's buffer handles.
#pragma once

#include "module/shared_state.h"
#include "module/thread_annotations.h"

namespace tavmux {

// The one lock of the module. It serialises every operation on SharedState across all
// threads of all processes, and it is not recursive: no locked operation calls another.
struct TAVMUX_CAPABILITY("mutex") StateLockCapability {};
extern StateLockCapability StateLock;

// The state's half of the process attach (ModuleAttach, applet/attach.h): joins the
// namespace, its window system and the shared segment (created with the initial image by
// the first process). Never writes SharedState otherwise. Returns false when any of it
// fails; the module then answers every export with failure.
bool AttachState(platform::ModuleInstance instance);
// The state's half of the process detach: leaves the namespace. Channels and links stay as
// they are for the other processes.
void DetachState();
bool ModuleAttached();
// Why the last attach failed, in words; "" after one that succeeded.
const char* ModuleFailure();

// The shared record and this process's own state. State() is valid only while attached.
SharedState& State();
ProcessState& Process();

// The initial image: every channelMap entry -1, every awaitedReply 255, pollState 19,
// the lock initialised, everything else zero.
void InitStateSegment(void* base, std::size_t size);

// True while an exchange of the port is awaited by a requester that lives (it waits without
// the state lock). Changes nothing.
bool RequesterWaiting(int port) TAVMUX_REQUIRES(StateLock);

// Wakes whoever waits for the port's exchange in flight to end (SettleExchange).
void AnnounceExchangeEnd(int port);

// What LockState puts right as soon as it holds the lock; `holderDied`: the lock came from
// a holder that died holding it. The repair sees the links and the channels, which stand
// above this layer: the top of the module installs it with every attach.
using LockRepair = void (*)(bool holderDied);
void InstallLockRepair(LockRepair repair);

void LockState() TAVMUX_ACQUIRE(StateLock);
void UnlockState() TAVMUX_RELEASE(StateLock);

}  // namespace tavmux
