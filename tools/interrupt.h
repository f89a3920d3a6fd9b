// Ctrl-C and SIGTERM end a transfer at its next step instead of killing the process, so
// the channel is closed and the link released on the way out.
#pragma once

namespace tavmux::host {

void CatchInterrupts();
bool Interrupted();
int InterruptSignal();  // the signal that came, 0 for none
// Readable once a signal came (-1 before CatchInterrupts): a loop that sleeps in poll on it
// never sleeps through one that came just before.
int InterruptDescriptor();

}  // namespace tavmux::host
