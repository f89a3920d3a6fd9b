// What a transfer tells the user: a progress bar on a terminal, a summary line at the end.
#pragma once

#include <cstddef>
#include <string>

#include "transfer.h"

namespace tavmux::host {

// True when a progress bar belongs on stderr: a terminal, no NO_COLOR, not quiet.
bool WantProgressBar(bool quiet);
// "12.0 MiB", "512 B".
std::string HumanBytes(double bytes);
// MiB per second of a transfer so far.
double RateMiBs(const Progress& progress);
// The progress bar line (without a line end), narrower than `columns`: bytes, rate and,
// when the size is known, the time left and as much of the bar as fits.
std::string ProgressLine(const Progress& progress, std::size_t columns);
// A ProgressSink that redraws the bar on stderr, as wide as the terminal allows; under
// TERM=dumb with blanks instead of the erase-line sequence. Its last call
// clears the line.
ProgressSink TerminalProgress();
// "sent 1048576 bytes (1.0 MiB) to LPT1 socket 2 in 0.5203 s, 1.92 MiB/s": the time from
// the start to the last bytes moved, on a microsecond clock.
std::string SummaryLine(const char* verb, const Progress& progress, const std::string& where,
                        const char* direction);

}  // namespace tavmux::host
