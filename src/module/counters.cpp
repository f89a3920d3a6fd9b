/*
 * Keeps failure counts per port and traffic counts per channel in the shared segment. A failure's
 * cause waits in the port's pending fields until CountFailure moves it to the last-failure fields
 * and empties them for the next failure.
 */
#include "module/counters.h"

#include "platform/platform.h"

namespace tavmux {

// The index is the record's distance from the array start, so the argument must be the element
// inside State() itself; a copy would give a meaningless index.
ChannelStats& ChannelCounters(const StreamChannel& channel) {
  return Process().segment->stats.stream[&channel - State().streamChannels];
}

ChannelStats& ChannelCounters(const PacketChannel& channel) {
  return Process().segment->stats.packet[&channel - State().packetChannels];
}

void NoteFailureCause(int port, FailureReason reason, int32_t detail) {
  PortStats& stats = PortCounters(port);
  if (stats.pendingReason != kFailureNone) return;
  stats.pendingReason = reason;
  stats.pendingDetail = detail;
}

void CountFailure(int port) {
  PortStats& stats = PortCounters(port);
  ++stats.failures;
  // With no cause noted, the failure is recorded as kFailurePort with detail 0.
  const bool known = stats.pendingReason != kFailureNone;
  stats.lastFailure = known ? stats.pendingReason : static_cast<uint8_t>(kFailurePort);
  stats.lastFailureDetail = known ? stats.pendingDetail : 0;
  stats.lastFailureTick = platform::TickCount();
  stats.pendingReason = kFailureNone;
  stats.pendingDetail = 0;
}

void CountFailure(int port, FailureReason reason, int32_t detail) {
  // Dropping an earlier cause first lets this one in, since NoteFailureCause keeps whatever is
  // already pending.
  PortCounters(port).pendingReason = kFailureNone;
  NoteFailureCause(port, reason, detail);
  CountFailure(port);
}

void StartChannelCounters(ChannelStats& stats) {
  const platform::ProcessStamp opener = platform::ThisProcess();
  stats = ChannelStats{};
  stats.openerPid = opener.pid;
  stats.openerStart = opener.startTime;
  stats.openTick = platform::TickCount();
  // Until the first packet, both stamps hold the open time instead of zero.
  stats.lastSendTick = stats.openTick;
  stats.lastReceiveTick = stats.openTick;
}

// Every data packet passes here: the stamp is the coarse clock's, which lags the precise one
// and so never lies ahead of the snapshot's own reading.
void CountDataOut(ChannelStats& stats, uint16_t payload) {
  stats.bytesOut += payload;
  ++stats.packetsOut;
  stats.lastSendTick = platform::CoarseTickCount();
}

void CountDataIn(ChannelStats& stats, uint16_t payload) {
  stats.bytesIn += payload;
  ++stats.packetsIn;
  stats.lastReceiveTick = platform::CoarseTickCount();
}

}  // namespace tavmux
