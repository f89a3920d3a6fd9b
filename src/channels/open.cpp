// Channel open: bring-up when the link is down, socket configuration, allocation, the
// callback window, the shared buffers and the OpenChannel exchange; and the attach of a
// second process to an open channel.
#include <algorithm>
#include <cstring>

#include "channels/buffers.h"
#include "channels/channels.h"
#include "imports/peripheral_db.h"
#include "mlc/mlc.h"
#include "mlc/wire.h"
#include "module/config.h"
#include "module/counters.h"

namespace tavmux {

namespace {

constexpr uint8_t kOpenChannelReply = wire::kOpenChannel | wire::kReplyBit;
constexpr uint32_t kNameKindModel = 2;
constexpr std::size_t kNameLength = 128;

// The peripheral's database name decides the port-mode handling of a "Trelmark" link.
void SetTrelmark(uint32_t peripheral, PortLink& link) {
  char name[kNameLength + 1] = {};
  (void)Database().getNameEx(peripheral, kNameKindModel, name);
  name[kNameLength - 1] = '\0';
  link.trelmarkPeripheral = std::strstr(name, "Trelmark") != nullptr ? 1 : 0;
}

// Brings the link up, with one reset and retry. 1, or the second attempt's code.
int BringUp(int port, uint32_t peripheral) TAVMUX_REQUIRES(StateLock) {
  PortLink& link = State().portLinks[port];
  SetTrelmark(peripheral, link);
  const uint32_t failuresBefore = PortCounters(port).failures;
  int result = LinkBringUp(port);
  if (result < 0) {
    LinkReset(port, false);
    result = LinkBringUp(port);
    if (result < 0) {
      // Counted once, as what went wrong inside when that was a link failure of its own.
      if (PortCounters(port).failures == failuresBefore) CountFailure(port, kFailureBringUp, -result);
      LinkReset(port, true);
      return result;
    }
  }
  return link.initialized != 0 ? 1 : -7;
}

// A generation no channel of the namespace has had for the last 65535 opens; never 0, which
// in a reference stands for "whichever channel has the id now".
ChannelGeneration NextGeneration() TAVMUX_REQUIRES(StateLock) {
  SharedState& state = State();
  state.lastGeneration = static_cast<ChannelGeneration>(state.lastGeneration + 1);
  if (state.lastGeneration == 0) state.lastGeneration = 1;
  return state.lastGeneration;
}

// What a new channel record takes from its open.
struct NewChannel {
  ChannelId id;
  ChannelGeneration generation;
  uint8_t peerSocket;
  int entry;
  WindowHandle notifyWindow;
  uint16_t notifyMessage;
  uint32_t notifyParam;
  uintptr_t callback;
  WindowHandle callbackWindow;
};

// Clears the record and fills what both kinds share; inUse stays as allocation set it.
template <typename Channel>
void FillRecord(Channel& channel, const NewChannel& from) {
  channel = Channel{};
  channel.inUse = 1;
  channel.channelId = from.id;
  channel.generation = from.generation;
  channel.peerSocket = from.peerSocket;
  channel.socketEntry = from.entry;
  channel.notifyWindow = from.notifyWindow;
  channel.notifyMessage = from.notifyMessage;
  channel.notifyParam = from.notifyParam;
  channel.callback = from.callback;
  channel.callbackWindow = from.callbackWindow;
}

// Makes the channel's buffers; the credit to grant the peripheral goes to *credit.
// 1, or -8 when a buffer cannot be made.
int MakeBuffers(int port, int slot, int index, const SocketEntry& entry, uint16_t* bufferSize,
                uint16_t* credit) TAVMUX_REQUIRES(StateLock) {
  SharedState& state = State();
  ProcessBuffers& buffers = Process().buffers;
  const auto hostSocket = static_cast<uint8_t>(kFirstHostSocket + slot);
  const uint16_t m = entry.maxRecvPayload;
  *credit = 0;
  // Handles this process still holds of an earlier channel on the record (closed by another
  // process) are let go first, or they would read as slots still in use.
  if (IsStreamSlot(slot)) {
    StreamChannel& channel = state.streamChannels[index];
    CloseRetiredSlot(&buffers.ringHandle[index]);
    if (bufferSize == nullptr || *bufferSize == 0) return 1;
    if (m == 0) return -8;  // never configured so; kept from dividing by zero all the same
    // Whole units of maxRecvPayload, one unit of credit each.
    const uint16_t asked = std::max(*bufferSize, m);
    const auto units = static_cast<uint16_t>(asked / m);
    const auto size = static_cast<uint16_t>(units * m);
    *bufferSize = size;
    BufferId id = 0;
    if (MakeSharedBuffer(&buffers.ringHandle[index], size, port, hostSocket, kRingSerial,
                         BufferMode::Create, &id) == nullptr) {
      return -8;
    }
    channel.bufBase = id;
    channel.writePtr = 0;
    channel.readPtr = 0;
    channel.bufEnd = size;
    channel.bufSize = size;
    channel.flags |= 1;
    *credit = units;
    return 1;
  }
  PacketChannel& channel = state.packetChannels[index];
  PacketBufferSet& set = buffers.packetSets[index];
  for (platform::BufferHandle& handle : set.recvHandle) CloseRetiredSlot(&handle);
  CloseRetiredSlot(&set.stagingHandle);
  channel.bufferCount = 1;
  if (MakeSharedBuffer(&set.recvHandle[0], m, port, hostSocket, kRecvSerial0, BufferMode::Create,
                       &channel.recvBuf[0]) == nullptr) {
    return -8;
  }
  if (bufferSize != nullptr && *bufferSize != 0) {
    *bufferSize = m;
    channel.bufferCount = 2;
    if (MakeSharedBuffer(&set.recvHandle[1], m, port, hostSocket, kRecvSerial1,
                         BufferMode::Create, &channel.recvBuf[1]) == nullptr) {
      return -8;
    }
    *credit = 1;
  }
  const int32_t serial = channel.mappingSerial++;
  set.stagingView = MakeSharedBuffer(&set.stagingHandle, entry.maxSendPayload + 8u, port,
                                     hostSocket, serial, BufferMode::Create);
  return set.stagingView != nullptr ? 1 : -8;
}

// Writes OpenChannel and waits for its accepted reply, without the lock while the wire has
// nothing: the channel's slot and record stay taken meanwhile, so nobody else opens them. 1
// or -12.
int ExchangeOpenChannel(int port, uint8_t hostSocket, uint8_t peerSocket, uint16_t credit,
                        int slot, int index) TAVMUX_REQUIRES(StateLock) {
  uint8_t request[wire::kOpenChannelLength] = {
      0x00, 0x00, 0x00, wire::kOpenChannelLength, 0x00, 0x00, wire::kOpenChannel,
      hostSocket, peerSocket, 0, 0};
  wire::WriteBig16(&request[9], credit);
  SharedState& state = State();
  // Awaited from before the write on, as in ConfigureSocket.
  ExpectReply(port, wire::kOpenChannel);
  if (WritePacket(port, request, wire::kOpenChannelLength) != 1) {
    state.portLinks[port].awaitedReply = kNoReplyAwaited;
    return -12;
  }
  // Anything but 0 (a reset among them, which has closed the channel) leaves the record
  // alone: it may be another open's by now.
  if (AwaitReplyUnlocked(port, hostSocket, kOpenChannelReply) != 0) return -12;
  const uint32_t open = IsStreamSlot(slot) ? state.streamChannels[index].open
                                           : state.packetChannels[index].open;
  return open == 1 ? 1 : -12;
}

// A failure that came from a dead port handle: the link is reset (channels closed, owners
// told, port forgotten) unless that happened already, and *linkLost says so, so that the
// open can start once more on a fresh link. A failure that left the open's own command
// awaited (its reply did not come in time) resets the link too: a peripheral that leaves it
// unanswered (it may have left MLC, or answer late and out of turn) is not given the next
// one on this link, and the next open brings the link up afresh. Any other failure is
// returned as it is.
int FailOnLink(int port, int32_t handle, int code, bool* linkLost) TAVMUX_REQUIRES(StateLock) {
  PortLink& link = State().portLinks[port];
  if (PortHandleGone(handle)) {
    if (link.port == handle) LinkReset(port, false);
    *linkLost = true;
  } else if (link.port == handle && link.awaitedReply != kNoReplyAwaited) {
    LinkReset(port, false);
  }
  return code;
}

int Open(uint32_t peripheral, uint32_t portArg, uint32_t peerSocketArg, uint32_t kindArg,
         uint16_t* bufferSize, uint16_t* channelIdOut, WindowHandle notifyWindow,
         uint16_t notifyMessage, uint32_t notifyParam, uintptr_t callback, uint8_t* statusLevel,
         uint8_t askedLevel, uint32_t* channelRef, bool* linkLost) TAVMUX_REQUIRES(StateLock) {
  const auto port = static_cast<uint8_t>(portArg);
  const auto kind = static_cast<uint8_t>(kindArg);
  const auto peerSocket = static_cast<uint8_t>(peerSocketArg);
  if (port >= kPortCount) return -1;
  if (kind != 1 && kind != 2) return -2;
  if (notifyWindow != 0 && !platform::IsWindow(notifyWindow)) return -3;

  // Another process's exchange on the port is waited for without the lock; from here on the
  // lock is let go only inside this open's own exchanges, which no one else's can overlap.
  SettleExchange(port, true);
  SharedState& state = State();
  if (state.configLoaded == 0) LoadTimingConfig();
  ReclaimAbandonedChannels();
  PortLink& link = state.portLinks[port];
  if (link.initialized == 0) {
    const int result = BringUp(port, peripheral);
    if (result < 0) return result;
  }

  const int32_t handle = link.port;
  const int entry = ConfigureSocket(port, peerSocket, askedLevel);
  if (entry < 0) return FailOnLink(port, handle, entry, linkLost);
  if (statusLevel != nullptr) *statusLevel = link.sockets[entry].statusLevel;

  const int slot = AllocateChannel(link, kind);
  if (slot < 0) return slot;
  const auto hostSocket = static_cast<uint8_t>(kFirstHostSocket + slot);
  const ChannelId id = MakeChannelId(port, hostSocket);
  if (channelIdOut != nullptr) *channelIdOut = id;

  WindowHandle callbackWindow = 0;
  if (notifyWindow == 0 && callback != 0 && MakeCallbackWindow(&callbackWindow) < 0) {
    ReleaseChannel(id);
    return -19;
  }

  const int index = link.channelMap[slot];
  const NewChannel fill = {id, NextGeneration(), peerSocket, entry, notifyWindow, notifyMessage,
                           notifyParam, callback, callbackWindow};
  ChannelStats* counters = nullptr;
  if (IsStreamSlot(slot)) {
    FillRecord(state.streamChannels[index], fill);
    counters = &ChannelCounters(state.streamChannels[index]);
  } else {
    PacketChannel& channel = state.packetChannels[index];
    FillRecord(channel, fill);
    channel.nextRead = -1;
    channel.mappingSerial = kFirstStagingSerial;
    counters = &ChannelCounters(channel);
  }
  StartChannelCounters(*counters);
  NoteChannelOpener(IsStreamSlot(slot), index);

  uint16_t credit = 0;
  int result = MakeBuffers(port, slot, index, link.sockets[entry], bufferSize, &credit);
  if (!IsStreamSlot(slot)) state.packetChannels[index].grantedCredit = credit;
  if (result == 1) {
    SetOpeningSlot(port, slot);
    result = ExchangeOpenChannel(port, hostSocket, peerSocket, credit, slot, index);
    SetOpeningSlot(port, -1);
    // The lock went during the exchange: the channel must still be this open's.
    if (result == 1 && LiveChannelRef(MakeChannelRef(id, fill.generation)) == 0) result = -12;
  }
  if (result != 1) {
    // Without CloseChannel; after a link failure the reset has closed it already.
    CloseOneChannel(MakeChannelRef(id, fill.generation), 1);
    return FailOnLink(port, handle, result, linkLost);
  }
  if (IsStreamSlot(slot)) counters->creditGranted += credit;
  if (channelRef != nullptr) *channelRef = MakeChannelRef(id, fill.generation);
  return 1;
}

}  // namespace

int ChannelOpen(uint32_t peripheral, uint32_t port, uint32_t peerSocket, uint32_t kind,
                uint16_t* bufferSize, uint16_t* channelId, WindowHandle notifyWindow,
                uint16_t notifyMessage, uint32_t notifyParam, uintptr_t callback,
                uint8_t* statusLevel, uint32_t* channelRef) {
  const uint8_t askedLevel = statusLevel != nullptr ? *statusLevel : 0;
  const uint16_t askedSize = bufferSize != nullptr ? *bufferSize : 0;
  LockState();
  bool linkLost = false;
  int result = Open(peripheral, port, peerSocket, kind, bufferSize, channelId, notifyWindow,
                    notifyMessage, notifyParam, callback, statusLevel, askedLevel, channelRef,
                    &linkLost);
  // The link's port handle was gone (its open ended with a process that was killed, say):
  // the link has been reset, and the open starts once more, on a fresh link.
  if (linkLost) {
    if (bufferSize != nullptr) *bufferSize = askedSize;
    bool lostAgain = false;
    result = Open(peripheral, port, peerSocket, kind, bufferSize, channelId, notifyWindow,
                  notifyMessage, notifyParam, callback, statusLevel, askedLevel, channelRef,
                  &lostAgain);
  }
  if (result != 1 && State().openChannelCount == 0) CloseHostWindow();
  UnlockState();
  return result;
}

int ChannelAttach(uint32_t channelId) {
  LockState();
  int result = 1;
  if (IsValidChannelId(channelId) == 0) {
    result = -10;
  } else {
    SharedState& state = State();
    const int port = ChannelPort(channelId);
    const int slot = ChannelSlot(channelId);
    const auto hostSocket = static_cast<uint8_t>(ChannelHostSocket(channelId));
    const PortLink& link = state.portLinks[port];
    const int index = link.channelMap[slot];
    NoteChannelHolder(IsStreamSlot(slot), index);
    ProcessBuffers& buffers = Process().buffers;
    // Handles left from an earlier channel on this record are let go first; a failure to
    // open a receive buffer is not reported (the buffer is reached by name when used).
    if (IsStreamSlot(slot)) {
      const StreamChannel& channel = state.streamChannels[index];
      if (channel.bufBase != 0) {
        CloseRetiredSlot(&buffers.ringHandle[index]);
        (void)MakeSharedBuffer(&buffers.ringHandle[index], channel.bufSize, port, hostSocket,
                               kRingSerial, BufferMode::OpenExisting);
      }
    } else {
      PacketChannel& channel = state.packetChannels[index];
      const SocketEntry& entry = link.sockets[channel.socketEntry];
      PacketBufferSet& set = buffers.packetSets[index];
      const int32_t serials[2] = {kRecvSerial0, kRecvSerial1};
      for (int i = 0; i < 2; ++i) {
        if (channel.recvBuf[i] == 0) continue;
        CloseRetiredSlot(&set.recvHandle[i]);
        (void)MakeSharedBuffer(&set.recvHandle[i], entry.maxRecvPayload, port, hostSocket,
                               serials[i], BufferMode::OpenExisting);
      }
      CloseRetiredSlot(&set.stagingHandle);
      if (set.stagingView == nullptr) {
        const int32_t serial = channel.mappingSerial++;
        set.stagingView = MakeSharedBuffer(&set.stagingHandle, entry.maxSendPayload + 8u, port,
                                           hostSocket, serial, BufferMode::Create);
        if (set.stagingView == nullptr) result = -8;
      }
    }
  }
  UnlockState();
  return result;
}

}  // namespace tavmux
