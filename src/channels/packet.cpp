// Packet channels: one whole packet per read and per write, two receive buffers at most,
// and a send queue of packets parked while the channel has no credit.
//
// Queue nodes are the staging buffers of the writing processes, and whichever process reads
// or handles a Credit command sends them. So a node is named by its buffer's id, never by an
// address: queueHead, queueTail and each node's link hold BufferIds, and every process
// resolves them through its own table of views. A node whose object is gone ends the queue
// there; nothing behind it is ever followed. A node that is there but that this process
// cannot map now (no descriptor or memory left) drops nothing: the caller's own call fails
// or waits for a later turn, and the queue stays as it is for the other processes.
#include <algorithm>
#include <cstring>

#include <tavmux/mlc.h>

#include "channels/buffers.h"
#include "channels/credit.h"
#include "channels/notice.h"
#include "channels/transfer.h"
#include "channels/wait.h"
#include "module/counters.h"

namespace tavmux {

namespace {

// Layout of a queue node in a staging buffer.
constexpr std::size_t kNodeLengthOffset = 0;
constexpr std::size_t kNodeLinkOffset = 4;
constexpr std::size_t kNodePayloadOffset = 8;

PacketChannel& PacketsOf(uint32_t channelId) TAVMUX_REQUIRES(StateLock) {
  return State().packetChannels[State().portLinks[ChannelPort(channelId)].channelMap[ChannelSlot(channelId)]];
}

const SocketEntry& EntryOf(const PacketChannel& channel) TAVMUX_REQUIRES(StateLock) {
  return State().portLinks[ChannelPort(channel.channelId)].sockets[channel.socketEntry];
}

int IndexOf(const PacketChannel& channel) TAVMUX_REQUIRES(StateLock) {
  return static_cast<int>(&channel - &State().packetChannels[0]);
}

std::size_t StagingSize(const PacketChannel& channel) TAVMUX_REQUIRES(StateLock) {
  return static_cast<std::size_t>(EntryOf(channel).maxSendPayload) + kNodePayloadOffset;
}

unsigned char* NodeView(const PacketChannel& channel, BufferId node, bool* gone)
    TAVMUX_REQUIRES(StateLock) {
  return static_cast<unsigned char*>(ResolveBuffer(node, StagingSize(channel), gone));
}
uint16_t NodeLength(const unsigned char* node) {
  uint16_t length = 0;
  std::memcpy(&length, node + kNodeLengthOffset, sizeof(length));
  return length;
}
BufferId NodeLink(const unsigned char* node) {
  BufferId link = 0;
  std::memcpy(&link, node + kNodeLinkOffset, sizeof(link));
  return link;
}
void SetNodeLink(unsigned char* node, BufferId link) {
  std::memcpy(node + kNodeLinkOffset, &link, sizeof(link));
}

void EmptyQueue(PacketChannel& channel) {
  channel.queueHead = 0;
  channel.queueTail = 0;
  channel.queuedCount = 0;
}

// This process's view of receive buffer `k`, or null when the channel has none that is live.
unsigned char* ReceiveBufferOf(const PacketChannel& channel, int k) TAVMUX_REQUIRES(StateLock) {
  if (k < 0 || k >= channel.bufferCount || k > 1) return nullptr;
  return static_cast<unsigned char*>(ResolveBuffer(channel.recvBuf[k], EntryOf(channel).maxRecvPayload));
}

// The buffer holding the packet to read next (0 when none is held).
int NextIndex(const PacketChannel& channel) {
  return channel.nextRead == 1 ? 1 : 0;
}

int HeldPackets(const PacketChannel& channel) {
  int held = 0;
  for (int k = 0; k < channel.bufferCount && k < 2; ++k) held += channel.recvLen[k] != 0 ? 1 : 0;
  return held;
}

// Receive buffers that are neither holding a packet nor promised to the peripheral.
int UnpromisedBuffers(const PacketChannel& channel) {
  return std::max(0, channel.bufferCount - HeldPackets(channel) - channel.grantedCredit);
}

// Counts the unit of credit a data packet that went out gave (`given`) or withheld.
void CountPacketCredit(PacketChannel& channel, bool given) {
  if (given) {
    ++channel.grantedCredit;
  } else if (channel.withheldCredit != 0xFFFF) {
    ++channel.withheldCredit;
  }
}

// Gives withheld credit for the buffers that are free now, by a Credit command, but only once
// the peripheral could otherwise send nothing more: it holds no credit and no packet is left
// to read. Until then it answers with the credit it holds, the reader reads what is held
// (and that read decides again), and every packet written meanwhile gives a freed buffer's
// unit in its credit byte, so that a reader keeping several packets in flight costs no Credit
// exchange per packet. A grant that is refused or not answered is withheld again, to be tried
// at the next read.
void GiveWithheldCredit(PacketChannel& channel) TAVMUX_REQUIRES(StateLock) {
  if (channel.grantedCredit != 0 || HeldPackets(channel) != 0) return;
  const auto units =
      static_cast<uint16_t>(std::min<int>(channel.withheldCredit, UnpromisedBuffers(channel)));
  if (units == 0) return;
  // Counted as granted before the exchange: the peripheral may use it before its reply.
  channel.grantedCredit = static_cast<uint16_t>(channel.grantedCredit + units);
  channel.withheldCredit = static_cast<uint16_t>(channel.withheldCredit - units);
  const uint32_t ref = RefOf(channel);
  if (GrantCredit(ref, channel.peerSocket, units) != 0) return;
  if (channel.inUse == 0 || RefOf(channel) != ref) return;  // gone with a reset meanwhile
  const auto back = std::min(units, channel.grantedCredit);
  channel.grantedCredit = static_cast<uint16_t>(channel.grantedCredit - back);
  channel.withheldCredit = static_cast<uint16_t>(channel.withheldCredit + units);
}

// What a walk along the send queue found: whether the node `own` is queued, the last node
// this process can reach, and how many nodes it reached before the chain ended.
struct QueueWalk {
  bool ownQueued = false;
  bool unreachable = false;  // a node is there but this process cannot map it now
  unsigned char* last = nullptr;
  int walked = 0;
};

QueueWalk WalkQueue(const PacketChannel& channel, BufferId own) TAVMUX_REQUIRES(StateLock) {
  QueueWalk walk;
  BufferId node = channel.queueHead;
  while (walk.walked < channel.queuedCount && node != 0) {
    if (node == own) {
      walk.ownQueued = true;
      return walk;
    }
    bool gone = false;
    unsigned char* view = NodeView(channel, node, &gone);
    if (view == nullptr) {
      walk.unreachable = !gone;  // gone: the queue ends before it
      return walk;
    }
    walk.last = view;
    node = NodeLink(view);
    ++walk.walked;
  }
  return walk;
}

// Writes one data packet of the channel, header then payload: 1, or 0 when the port failed.
// Each packet gives the peripheral one unit of credit, so that it can answer; when no receive
// buffer is free for that answer the unit is withheld (credit byte 0), and the peripheral
// waits for it instead of sending a packet the host would have to refuse.
int SendPacket(PacketChannel& channel, const void* payload, uint16_t length)
    TAVMUX_REQUIRES(StateLock) {
  const bool give = UnpromisedBuffers(channel) > 0;
  if (WriteDataPacket(channel.channelId, channel.peerSocket, payload, length, give ? 1 : 0) != 1) {
    CountFailure(ChannelPort(channel.channelId), kFailureWrite, 0);
    return 0;
  }
  CountPacketCredit(channel, give);
  CountDataOut(ChannelCounters(channel), length);
  return 1;
}

}  // namespace

int32_t PacketRead(uint32_t channelId, void* buffer, uint16_t length, uint32_t wait,
                   uint32_t timeout) {
  PacketChannel* channel = &PacketsOf(channelId);
  int k = NextIndex(*channel);
  uint16_t p = channel->recvLen[k];
  if (buffer == nullptr) return p;
  if (p == 0) {
    // A reader finding nothing while the peripheral holds no credit (a grant refused
    // earlier) would wait for a packet that cannot come: the grant is tried again first.
    GiveWithheldCredit(*channel);
    if (IsValidChannelId(channelId) == 0) return wait != 0 ? -6 : -15;  // a reset meanwhile
    channel = &PacketsOf(channelId);
    k = NextIndex(*channel);
    p = channel->recvLen[k];  // the reply wait may have stored one
  }
  if (wait != 0 && p == 0) {
    // The wait ends when a packet is held; the packet stays in its buffer (the wait window
    // only asks its length), so it is read below as any other, and stays held when the
    // caller's buffer is too short for it.
    const WaitOutcome outcome = ChannelWait(channelId, nullptr, 0, kNoStartEvent, timeout);
    if (outcome.result < 0) return outcome.result;
    if (outcome.timedOut) return -16;
    if (outcome.count == 0) return -6;
    if (IsValidChannelId(channelId) == 0) return -6;
    channel = &PacketsOf(channelId);
    k = NextIndex(*channel);
    p = channel->recvLen[k];
  }
  if (p == 0) return -15;
  if (length < p) return -14;
  const unsigned char* from = ReceiveBufferOf(*channel, k);
  if (from == nullptr || p > EntryOf(*channel).maxRecvPayload) return -15;
  std::memcpy(buffer, from, p);
  channel->recvLen[k] = 0;
  channel->nextRead = channel->recvLen[1 - k] != 0 ? 1 - k : -1;
  GiveWithheldCredit(*channel);
  // The Credit exchange waits for its reply, and a reset meanwhile takes the channel.
  if (IsValidChannelId(channelId) == 0) return p;
  (void)SendQueuedPacket(*channel);
  return p;
}

int32_t PacketWrite(uint32_t channelId, const void* buffer, uint16_t length, uint32_t wait,
                    uint32_t) {
  PacketChannel* channel = &PacketsOf(channelId);
  const uint16_t limit = std::min(EntryOf(*channel).maxSendPayload, wire::kMaxDataPayload);
  if (length > limit) return -9;
  if (buffer == nullptr && length != 0) return -14;  // no payload to send
  if (wait != 0 && (channel->sendCredit == 0 || channel->queuedCount != 0)) return -18;
  if (channel->sendCredit == 0) {
    // This process's packet still waits in the queue, so this one could not be queued
    // whatever the peripheral answered: asking for credit would only hold up the link.
    if (WalkQueue(*channel, StagingBufferId(IndexOf(*channel))).ownQueued) return 0;
    if (RequestCredit(channelId, channel->peerSocket, 0xFFFF) == 0) return -6;
    if (IsValidChannelId(channelId) == 0) return -6;  // the request ended in a reset
    channel = &PacketsOf(channelId);
  }
  if (channel->sendCredit == 0) return QueuePacket(*channel, buffer, length);
  --channel->sendCredit;
  return SendPacket(*channel, buffer, length) == 1 ? length : -17;
}

int32_t QueuePacket(PacketChannel& channel, const void* buffer, uint16_t length) {
  const int index = IndexOf(channel);
  const PacketBufferSet& set = Process().buffers.packetSets[index];
  const BufferId own = StagingBufferId(index);
  const std::size_t size = StagingSize(channel);
  // Without a live staging buffer of its own this process cannot park anything; it learns
  // so from the count, as when its buffer is queued already.
  if (own == 0 || !BufferViewLive(set.stagingView, size) || length > size - kNodePayloadOffset) {
    return 0;
  }

  // Is this process's buffer queued already, and which node is the last?
  const QueueWalk walk = WalkQueue(channel, own);
  if (walk.ownQueued || walk.unreachable) return 0;
  unsigned char* last = walk.last;
  if (walk.walked != channel.queuedCount) {
    // A node that no longer resolves cut the chain: keep what is still reachable.
    channel.queuedCount = static_cast<uint8_t>(walk.walked);
    if (last == nullptr) {
      EmptyQueue(channel);
    } else {
      SetNodeLink(last, 0);
    }
  }

  auto* mine = static_cast<unsigned char*>(set.stagingView);
  std::memcpy(mine + kNodeLengthOffset, &length, sizeof(length));
  SetNodeLink(mine, 0);
  if (length != 0) std::memcpy(mine + kNodePayloadOffset, buffer, length);
  if (channel.queuedCount == 0 || last == nullptr) {
    channel.queueHead = own;
  } else {
    SetNodeLink(last, own);
  }
  channel.queueTail = own;
  ++channel.queuedCount;
  return length;
}

int SendQueuedPacket(PacketChannel& channel) {
  if (channel.sendCredit == 0 || channel.queuedCount == 0) return 1;
  bool gone = false;
  const unsigned char* node = NodeView(channel, channel.queueHead, &gone);
  if (node == nullptr) {
    // Its object is gone, and with it the link to the rest. One that is there waits for a
    // later turn that can reach it.
    if (gone) EmptyQueue(channel);
    return 1;
  }
  const uint16_t length = NodeLength(node);
  const bool sendable = length <= StagingSize(channel) - kNodePayloadOffset;
  if (sendable && SendPacket(channel, node + kNodePayloadOffset, length) != 1) return -17;
  if (sendable) --channel.sendCredit;
  --channel.queuedCount;
  if (channel.queuedCount == 0) {
    EmptyQueue(channel);
  } else {
    channel.queueHead = NodeLink(node);
  }
  return 1;
}

ReceiveOutcome PacketArrival(int port, PacketChannel& channel, uint16_t payloadLength,
                             uint8_t credit) {
  const uint16_t n = payloadLength;
  if (n > EntryOf(channel).maxRecvPayload) {
    SendError(port, wire::kErrorTooLong);
    return Failed;
  }
  // A sum past 65535 would wrap the credit to almost nothing: refused as on stream channels.
  if (static_cast<uint32_t>(channel.sendCredit) + credit > 0xFFFF) {
    SendError(port, wire::kErrorCreditOverflow);
  } else {
    channel.sendCredit = static_cast<uint16_t>(channel.sendCredit + credit);
  }
  const int b = channel.recvLen[0] == 0 ? 0 : 1;
  unsigned char* into = channel.recvLen[b] == 0 ? ReceiveBufferOf(channel, b) : nullptr;
  if (into == nullptr) {
    // Both buffers full, the one buffer full, or the buffers gone with a close in progress.
    SendError(port, wire::kErrorNoRoom);
    return Failed;
  }
  uint16_t got = 0;
  (void)ReadExact(State().portLinks[port].port, into, n, &got, Process().packetTimeout);
  if (got != n) {
    SendError(port, wire::kErrorIncomplete);
    return Failed;
  }
  channel.recvLen[b] = n;
  if (channel.nextRead == -1) channel.nextRead = b;
  if (channel.grantedCredit != 0) --channel.grantedCredit;
  CountDataIn(ChannelCounters(channel), n);
  PostChannelNotice(RouteOf(channel), MLC_EVENT_PACKET, n);
  return Handled;
}

}  // namespace tavmux
