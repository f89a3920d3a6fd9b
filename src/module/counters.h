// The engine's counting for the snapshot export (the records are in module/stats.h). Each
// call is a few additions to the shared segment under the state lock.
#pragma once

#include <cstdint>

#include "module/module.h"

namespace tavmux {

inline PortStats& PortCounters(int port) TAVMUX_REQUIRES(StateLock) {
  return Process().segment->stats.ports[port];
}
// The counters of a channel record, found by its place in the shared record.
ChannelStats& ChannelCounters(const StreamChannel& channel) TAVMUX_REQUIRES(StateLock);
ChannelStats& ChannelCounters(const PacketChannel& channel) TAVMUX_REQUIRES(StateLock);

// Notes why the link of `port` is failing, where that is found out; the first cause noted
// stands until CountFailure counts it.
void NoteFailureCause(int port, FailureReason reason, int32_t detail) TAVMUX_REQUIRES(StateLock);
// Counts a link failure with the cause noted (the port's, when none was).
void CountFailure(int port) TAVMUX_REQUIRES(StateLock);
// Both at once, for a failure whose cause is known where it is counted.
void CountFailure(int port, FailureReason reason, int32_t detail) TAVMUX_REQUIRES(StateLock);

// A channel record was taken by this process: its counters start again.
void StartChannelCounters(ChannelStats& stats) TAVMUX_REQUIRES(StateLock);
// One data packet of `payload` bytes went out on, or came in for, the channel.
void CountDataOut(ChannelStats& stats, uint16_t payload) TAVMUX_REQUIRES(StateLock);
void CountDataIn(ChannelStats& stats, uint16_t payload) TAVMUX_REQUIRES(StateLock);

}  // namespace tavmux
