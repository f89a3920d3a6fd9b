// The seam between the receive dispatch and the data paths of the channels.
//
// The receive step hands data packets to the stream and packet arrivals, and the
// peripheral's Credit command for a packet channel to its send queue. The channels stand
// above the link engine: every attach installs their own data paths (DefaultDataPaths in
// channels/hooks.h) before the state is reached; a test may replace them, and entries it
// leaves null behave as follows:
// - without `streamArrival` / `packetArrival`, a data packet for a channel of that kind is
//   answered as one for no open channel (Error 7, then a link reset), since there is no
//   one to take its payload;
// - without `sendQueuedPacket`, a Credit command for a packet channel still adds its credit
//   and is answered as usual; nothing is sent from the (then always empty) queue.
//
// The entries run under the state lock, inside the receive step; the payload of the packet
// is still on the port and the arrival reads it (payloadLength bytes).
#pragma once

#include <cstdint>

#include "mlc/mlc.h"

namespace tavmux {

struct DataPaths {
  // Stores a stream packet's payload and takes its credit byte. Handled or Failed.
  ReceiveOutcome (*streamArrival)(int port, StreamChannel& channel, uint16_t payloadLength,
                                  uint8_t credit);
  // Stores a packet channel's packet and takes its credit byte. Handled or Failed.
  ReceiveOutcome (*packetArrival)(int port, PacketChannel& channel, uint16_t payloadLength,
                                  uint8_t credit);
  // Sends the packet at the head of the channel's send queue if credit allows. 1 or -17.
  int (*sendQueuedPacket)(PacketChannel& channel);
};

// This process's table.
const DataPaths& InstalledDataPaths();
// Replaces the table; entries left null keep the behaviour described above.
void InstallDataPaths(const DataPaths& paths);

}  // namespace tavmux
