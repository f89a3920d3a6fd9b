// A print job of the CUPS backend: the job's bytes go into the stream channel, what the
// peripheral sends back on that channel goes to the scheduler's back channel, and the
// requests of the side channel are answered, all from one loop that never blocks on any
// one of them.
#pragma once

#include <cstdint>
#include <string>

#include "host_core.h"
#include "transfer.h"

namespace tavmux::host {

struct JobTally {
  uint64_t received = 0;  // bytes the peripheral sent back
  uint64_t passedBack = 0;  // of those, handed to the back channel
  uint64_t dropped = 0;   // of those, dropped: no back channel, or nobody read it
};

// The scheduler's descriptors of a job: the side channel (a local stream socket on 4) and
// the back channel (a pipe's writing end on 3); -1 where there is none, as when the backend
// runs by hand. Looked for before anything else opens a descriptor that could land there.
struct CupsChannels {
  int side = -1;
  int back = -1;
};
CupsChannels FindCupsChannels();

struct JobPlan {
  CupsChannels cups;
  int input = -1;
  int copies = 1;        // more than one only for a file that can be rewound
  std::string deviceId;  // the port's device ID when the job began, "" when it did not answer
};

// Sends the copies of the input, serving the side channel and the back channel where the
// scheduler gave them. Ends when the input has ended and been sent, when the channel
// fails, or when an interrupt came (the outcome's code then is 128 + the signal).
Outcome RunJob(Host& host, Channel& channel, const JobPlan& plan, Progress& progress, JobTally& tally);

}  // namespace tavmux::host
