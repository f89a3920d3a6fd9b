// Ctrl-C and SIGTERM end a transfer at its next step instead of killing the process, so
// the channel is closed and the link released on the way out.
#pragma once

namespace tavmux::host {

void CatchInterrupts();
bool Interrupted();
int InterruptSignal();  // the signal that came, 0 for none

}  // namespace tavmux::host
