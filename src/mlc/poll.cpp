// --- placeholder until the poll loop lands ---
#include "mlc/poll.h"

namespace tavmux {
ReceiveOutcome PollStep() { return Nothing; }
int32_t SetupHost(WindowHandle) { return 0; }
int32_t CleanupHost() { return 1; }
int32_t PollChannels() { return 1; }
}  // namespace tavmux
