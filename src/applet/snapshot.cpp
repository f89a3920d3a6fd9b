// The read-only view into the module: a snapshot of every port and channel record, and the
// link trace. The snapshot holds the state lock for one copy of the shared records and the
// engine's counters; everything else (ages, liveness of openers, the port map) is worked
// out from that copy after the lock is given back.
#include "tavmux/snapshot.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "imports/port_io.h"
#include "module/module.h"
#include "module/trace.h"
#include "platform/platform.h"

namespace {

using namespace tavmux;

// The loops below run to the module's own counts while filling the public arrays, and mode and
// failure values pass through unconverted, so the public constants must equal the module's. A
// mismatch stops the build here.
static_assert(TAVMUX_SNAPSHOT_PORTS == kPortCount);
static_assert(TAVMUX_SNAPSHOT_CHANNELS == kStreamChannelCount + kPacketChannelCount);
static_assert(TAVMUX_FAILURE_ERROR_SENT == kFailureErrorSent && TAVMUX_FAILURE_WRITE == kFailureWrite);
static_assert(TAVMUX_TRACE_LINK_END == kTraceLinkEnd && TAVMUX_TRACE_STARTS_PACKET == kTraceStartsPacket);
static_assert(sizeof(TavmuxTraceRecord) == 16);
constexpr uint32_t kSnapshotVersion = 1;
constexpr uint8_t kModeMlc = 77;

// What is copied under the lock, and what the views made from it learn on the way.
struct LockedCopy {
  SharedState state;
  EngineStats stats;
  // One tick value for the whole snapshot, so the ages of all ports and channels are measured from
  // the same moment.
  uint32_t now;
  // Whether an opener still runs costs two /proc reads; most channels share their opener,
  // so each process is asked once per snapshot.
  struct Opener {
    platform::ProcessStamp stamp;
    bool alive;
  };
  // One place per channel record is enough: OpenerAlive runs at most once for each record, so even
  // all-different openers fit.
  std::array<Opener, kStreamChannelCount + kPacketChannelCount> openers;
  size_t openerCount;
};

// Looks the process up among those already asked and asks the platform only on a miss. The start
// time is compared along with the pid because a pid can be reused by a later process. A pid of 0
// or below counts as not running.
bool OpenerAlive(LockedCopy& copy, const platform::ProcessStamp& stamp) {
  if (stamp.pid <= 0) return false;
  for (size_t i = 0; i < copy.openerCount; ++i) {
    const LockedCopy::Opener& known = copy.openers[i];
    if (known.stamp.pid == stamp.pid && known.stamp.startTime == stamp.startTime) return known.alive;
  }
  const bool alive = platform::StillRunning(stamp);
  if (copy.openerCount < copy.openers.size()) copy.openers[copy.openerCount++] = {stamp, alive};
  return alive;
}

// Copies at most capacity - 1 characters and always terminates the result; the source needs no
// terminator within fromCapacity. With capacity 8, a 12-character source yields its first 7
// characters. The capacity must be at least 1, since capacity - 1 would wrap at 0.
void CopyText(char* to, size_t capacity, const char* from, size_t fromCapacity) {
  const size_t n = strnlen(from, std::min(fromCapacity, capacity - 1));
  std::memcpy(to, from, n);
  to[n] = '\0';
}

void FillPort(const LockedCopy& copy, int port, TavmuxPortView& view) {
  const PortLink& link = copy.state.portLinks[port];
  const PeripheralSlot& slot = copy.state.peripheralSlots[port];
  const PortStats& stats = copy.stats.ports[port];
  const uint32_t now = copy.now;
  CopyText(view.name, sizeof(view.name), kPortNames[port], sizeof(view.name));
  view.portOpen = link.port != 0 ? 1 : 0;
  view.linkUp = link.initialized != 0 ? 1 : 0;
  view.mode = view.linkUp != 0 ? kModeMlc : 0;
  view.trelmark = link.trelmarkPeripheral != 0 ? 1 : 0;
  view.awaitedReply = link.awaitedReply;
  view.peerRevision = link.peerRevision;
  view.offline = slot.offline != 0 ? 1 : 0;
  view.mlcCapable = slot.mlcCapable != 0 ? 1 : 0;
  CopyText(view.model, sizeof(view.model), slot.model, sizeof(slot.model));
  CopyText(view.expectedModel, sizeof(view.expectedModel), slot.expectedModel, sizeof(slot.expectedModel));
  // This age, like the others guarded below, is 0 when its condition does not hold, so a stale
  // stamp never shows. As 0 can also mean "just now", read it together with its flag.
  view.offlineForMs = view.offline != 0 ? now - slot.offlineSince : 0;
  view.awaitedForMs = link.awaitedReply != kNoReplyAwaited ? now - stats.awaitSinceTick : 0;
  view.linkUpForMs = view.linkUp != 0 ? now - stats.linkUpTick : 0;
  view.channels = link.channelCount;
  view.resets = stats.resets;
  view.failures = stats.failures;
  view.replyTimeouts = stats.replyTimeouts;
  view.lastFailure = stats.lastFailure;
  view.lastFailureDetail = stats.lastFailureDetail;
  view.lastFailureAgoMs = stats.lastFailure != kFailureNone ? now - stats.lastFailureTick : 0;
  view.bytesOut = stats.bytesOut;
  view.bytesIn = stats.bytesIn;
  view.packetsOut = stats.packetsOut;
  view.packetsIn = stats.packetsIn;
}

// The fields stream and packet records share.
template <typename Channel>
void FillCommon(LockedCopy& copy, const Channel& channel, const ChannelStats& stats,
                uint8_t kind, TavmuxChannelView& view) {
  const int port = ChannelPort(channel.channelId);
  const uint32_t now = copy.now;
  view.inUse = 1;
  view.kind = kind;
  view.open = channel.open != 0 ? 1 : 0;
  view.port = static_cast<uint8_t>(port);
  view.channelId = channel.channelId;
  view.generation = channel.generation;
  view.hostSocket = static_cast<uint8_t>(ChannelHostSocket(channel.channelId));
  view.peerSocket = channel.peerSocket;
  // Assigned, not or-ed: FillStream adds its own bits afterwards.
  view.waits = channel.waitWindow != 0 ? TAVMUX_WAIT_BLOCKING : 0;
  view.sendCredit = channel.sendCredit;
  // Credit the peer still has is what was granted less the packets that arrived, clamped at both
  // ends: 10 granted and 7 in gives 3, 7 granted and 10 in gives 0 instead of wrapping, and a
  // difference of 70000 gives 65535.
  const uint64_t granted = stats.creditGranted;
  view.peerCredit = static_cast<uint16_t>(
      std::min<uint64_t>(granted > stats.packetsIn ? granted - stats.packetsIn : 0, 0xFFFF));
  // The payload limits are kept in the port's socket table. An entry number outside the table
  // leaves both limits at 0.
  if (port < kPortCount && channel.socketEntry >= 0 && channel.socketEntry < kSocketEntriesPerPort) {
    const SocketEntry& entry = copy.state.portLinks[port].sockets[channel.socketEntry];
    view.maxSendPayload = entry.maxSendPayload;
    view.maxRecvPayload = entry.maxRecvPayload;
  }
  view.openerPid = stats.openerPid;
  view.openerAlive = OpenerAlive(copy, {stats.openerPid, stats.openerStart}) ? 1 : 0;
  view.openForMs = now - stats.openTick;
  view.lastSendAgoMs = now - stats.lastSendTick;
  view.lastReceiveAgoMs = now - stats.lastReceiveTick;
  view.bytesOut = stats.bytesOut;
  view.bytesIn = stats.bytesIn;
  view.packetsOut = stats.packetsOut;
  view.packetsIn = stats.packetsIn;
}

void FillStream(LockedCopy& copy, int index, TavmuxChannelView& view) {
  const StreamChannel& channel = copy.state.streamChannels[index];
  // An unused record is left untouched, so its view stays all zero with inUse at 0.
  if (channel.inUse == 0) return;
  FillCommon(copy, channel, copy.stats.stream[index], TAVMUX_KIND_STREAM, view);
  if (channel.readerWaiting != 0) view.waits |= TAVMUX_WAIT_READER;
  if (channel.creditWaitStarted != 0) {
    view.waits |= TAVMUX_WAIT_CREDIT_TIMED;
    view.creditWaitForMs = copy.now - channel.creditWaitSince;
  }
  // Bit 0 of the flags marks a channel with a ring; without it the size and fill are reported as
  // 0.
  const bool ring = (channel.flags & 1) != 0;
  view.ringSize = ring ? channel.bufSize : 0;
  view.ringFill = ring ? channel.bytesAvailable : 0;
  view.creditRequests = channel.creditRequests;
}

void FillPacket(LockedCopy& copy, int index, TavmuxChannelView& view) {
  const PacketChannel& channel = copy.state.packetChannels[index];
  if (channel.inUse == 0) return;
  FillCommon(copy, channel, copy.stats.packet[index], TAVMUX_KIND_PACKET, view);
  view.queuedPackets = channel.queuedCount;
  // Replaces the figure FillCommon derived from the counters, so it has to follow that call.
  view.peerCredit = channel.grantedCredit;  // the packet path keeps it itself
  // For a packet channel ringSize and ringFill count receive buffers, not bytes. Two buffers with
  // lengths 0 and 40 give a size of 2 and a fill of 1.
  const int buffers = std::min<int>(channel.bufferCount, 2);
  view.ringSize = static_cast<uint32_t>(buffers);
  for (int b = 0; b < buffers; ++b) {
    if (channel.recvLen[b] != 0) ++view.ringFill;
  }
}

}  // namespace

extern "C" {

// The caller sets size before the call; it must at least reach takenAtNs. On a return of 0 the
// caller's structure is unchanged.
int TavmuxTakeSnapshot(TavmuxSnapshot* snapshot) {
  if (snapshot == nullptr || snapshot->size < offsetof(TavmuxSnapshot, takenAtNs) || !ModuleAttached()) {
    return 0;
  }
  LockedCopy local;
  LockState();
  local.state = State();
  local.stats = Process().segment->stats;
  // Read once the lock is held: an earlier tick could precede a stamp written during the wait, and
  // the subtraction would wrap to a huge age.
  local.now = platform::TickCount();
  UnlockState();
  // LockedCopy gives this no initial value, and OpenerAlive searches up to it.
  local.openerCount = 0;

  // Zeroed because the fill functions skip fields and whole records that do not apply.
  TavmuxSnapshot full{};
  full.version = kSnapshotVersion;
  full.takenAtNs = platform::WallClockNs();
  full.openChannels = local.state.openChannelCount;
  full.transportUsers = static_cast<uint32_t>(local.state.transportUsers);
  full.pollState = local.state.pollState;
  full.packetTimeoutMs = Process().packetTimeout;
  for (int port = 0; port < kPortCount; ++port) {
    FillPort(local, port, full.ports[port]);
    DescribePortBackEnd(kPortNames[port], full.ports[port].backEnd, sizeof(full.ports[port].backEnd));
  }
  // Stream records come first and packet records follow from kStreamChannelCount on, each at its
  // own index, so unused records leave gaps.
  for (int i = 0; i < kStreamChannelCount; ++i) FillStream(local, i, full.channels[i]);
  for (int i = 0; i < kPacketChannelCount; ++i) {
    FillPacket(local, i, full.channels[kStreamChannelCount + i]);
  }

  // A caller with a shorter structure gets just the leading part that fits; one with a longer
  // structure keeps its tail unchanged. The size handed back is the number of bytes written.
  const uint32_t filled = std::min<uint32_t>(snapshot->size, sizeof(TavmuxSnapshot));
  full.size = filled;
  std::memcpy(snapshot, &full, filled);
  return 1;
}

int32_t TavmuxTraceBegin(int32_t port) {
  if (!ModuleAttached()) return 0;
  return TracerBegin(port);
}

// Without an attached module this gives -1, where the begin and end calls give 0, and neither
// buffer nor lost is written.
int32_t TavmuxTraceRead(int32_t tracer, void* buffer, uint32_t size, uint32_t timeoutMs, uint64_t* lost) {
  if (!ModuleAttached()) return -1;
  return TracerRead(tracer, buffer, size, timeoutMs, lost);
}

int TavmuxTraceEnd(int32_t tracer) {
  if (!ModuleAttached()) return 0;
  return TracerEnd(tracer) ? 1 : 0;
}

}  // extern "C"
