// The poll loop and the host's poll-control handshake.
#pragma once

#include <cstdint>

#include "mlc/mlc.h"

namespace tavmux {

// The class of the hidden wait windows, registered by SetupHost.
constexpr const char* kWaitWindowClass = "QuentaMLCClass";
constexpr int kWaitWindowExtraBytes = 28;  // the wait state (channels/wait.h)

// One pass over every port whose link is up and has channels: replenish the credit of its
// stream channels, then take at most one packet off the port. Posts the idle and active
// notices. The outcome of the last port polled, Nothing when none qualified.
ReceiveOutcome PollStep() TAVMUX_REQUIRES(StateLock);

// The bodies of MLCSetup, MLCCleanup and MLCPollChannels.
int32_t SetupHost(WindowHandle hostWindow);
int32_t CleanupHost();
// One PollStep under the lock; or, when no holder has taken the lock since a poll that
// found every link idle and the port library finds nothing to read on those ports, nothing
// at all (that poll step would have done nothing).
int32_t PollChannels() TAVMUX_EXCLUDES(StateLock);

}  // namespace tavmux
