// The ten exported applet functions: the host's way to identify the transport, enumerate
// peripherals, open, read, write, poll and close channels, and bracket its use of the
// transport. Results are the applet codes; the internal result of a channel operation goes
// into the caller's record where one is given.
#include <atomic>
#include <cstring>

#include <tavmux/mlc.h>

#include "applet/applet.h"
#include "channels/buffers.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "imports/peripheral_db.h"

namespace tavmux {

namespace {

constexpr uint32_t kQueryCount = 1;
constexpr uint32_t kQueryRecord = 2;

constexpr AppletInfoRecord kInfoRecord = {
    100, "TAVMUX.QAP", "MLC", 3, 0, kPeripheralClassMask, 2,
};

constexpr TransferOptions kDefaultOptions = {0, 0, 0xFFFFFFFFu};

// transportUsers counts begins minus ends over all processes. Each process's share is kept
// with the process (platform::AddToProcessCount), so that one that dies between its begin
// and its end takes its share with it, and the ends of those that live on still reach 0
// and close the shared channels. The shared field holds the last sum. False when the count
// cannot be kept (this process is not attached itself, e.g. a fork of one that is).
bool AddTransportUsers(int32_t delta, int32_t* users) {
  if (!platform::AddToProcessCount(delta, &State().transportUsers)) return false;
  *users = std::atomic_ref<int32_t>(State().transportUsers).load();
  return true;
}

uint32_t HandleRef(const ChannelHandle& handle) {
  return MakeChannelRef(handle.channelId, handle.generation);
}

uint32_t SharedRef(const PeripheralSlot& slot) {
  return MakeChannelRef(slot.sharedChannelId, slot.sharedGeneration);
}

void SetShared(PeripheralSlot& slot, uint32_t ref) {
  slot.sharedOpen = ref != 0 ? 1 : 0;
  slot.sharedChannelId = static_cast<ChannelId>(ref);
  slot.sharedGeneration = RefGeneration(ref);
}

bool ChannelGone(uint32_t ref) {
  LockState();
  // One whose close is out is going: its write was refused for that alone.
  const bool gone = IsValidChannelId(ref) == 0 || ChannelExchangeOut(ref);
  UnlockState();
  return gone;
}

uint32_t FinishOpen(ChannelHandle* made, ChannelHandle** handle) {
  *handle = made;
  return made != nullptr ? kAppletDone : kAppletFailed;
}

// A read or write through a live handle of an online port; `read` tells which.
template <typename Transfer>
uint32_t Move(ChannelHandle* address, int32_t* length, TransferOptions* options, bool read,
              Transfer transfer) {
  if (!ModuleAttached()) return kAppletFailed;
  ChannelHandle handle{};
  if (!FindChannelHandle(address, &handle) || length == nullptr) return kAppletFailed;
  if (State().peripheralSlots[handle.portIndex].offline != 0) return kAppletFailed;
  const TransferOptions& given = options != nullptr ? *options : kDefaultOptions;
  const int32_t result = transfer(HandleRef(handle), *length, given.wait, given.timeOut);
  if (options != nullptr) options->result = result;
  if (result >= 0) {
    *length = result;
    return kAppletDone;
  }
  *length = 0;
  // A packet channel that holds nothing and was not asked to wait is not a failure.
  if (read && result == MLC_ERR_NO_PACKET) return kAppletDone;
  // A packet write with the wait flag that cannot go out at once was refused before anything
  // reached the port: that is the channel's credit saying "not now", no failure of the port.
  if (!read && result == MLC_ERR_WOULD_WAIT) return kAppletFailed;
  // A channel that has gone (closed through another handle, ended by a link reset) is no
  // failure of the port: taking the port offline would close the channels others have on it
  // now, one of them perhaps under this very ChannelId.
  if (ChannelGone(HandleRef(handle))) return kAppletFailed;
  MarkPortOffline(handle.portIndex);
  return read ? kAppletFailed : kAppletWriteFailed;
}

}  // namespace

}  // namespace tavmux

using namespace tavmux;

extern "C" {

uint32_t AppletInfo(uint32_t query, uint32_t index, void* destination) {
  if (query == kQueryCount) return 1;
  if (query != kQueryRecord || index != 0 || destination == nullptr) return 0;
  std::memcpy(destination, &kInfoRecord, sizeof(kInfoRecord));
  return 1;
}

uint32_t AppletEnumPeripherals(uint32_t classMask, AppletEnumCallback enumCallback,
                               const char* portFilter, uint32_t forceScan) {
  if (!ModuleAttached()) return kAppletNoneFound;
  return EnumeratePeripherals(classMask, enumCallback, portFilter, forceScan);
}

uint32_t AppletOpenChannel(uint32_t peripheral, uint32_t socket, uint32_t /*unused*/,
                           ChannelOpenParams* params, ChannelHandle** handle) {
  if (handle == nullptr) return kAppletNoHandleAddress;
  if (params == nullptr || !ModuleAttached()) return FinishOpen(nullptr, handle);

  char portName[kPortNameSize] = "";
  uint32_t size = kPortNameSize;
  if (Database().getLocalPort(peripheral, portName, &size) == 0) portName[0] = '\0';
  portName[kPortNameSize - 1] = '\0';
  const int port = PortIndexFromName(portName);
  if (port < 0) return FinishOpen(nullptr, handle);

  PeripheralSlot& slot = State().peripheralSlots[port];
  if (slot.offline != 0) {
    CloseProcessBuffers();
    RecheckOfflinePeripheral(peripheral, portName, slot);
    if (slot.offline != 0) return FinishOpen(nullptr, handle);
  }

  const auto peerSocket = static_cast<int32_t>(socket);
  if (socket == kSharedPeerSocket && slot.sharedOpen != 0) {
    const uint32_t shared = SharedRef(slot);
    const int attached = ChannelAttach(shared);
    if (attached >= 0) {
      LearnModelOf(slot, peripheral);
      return FinishOpen(NewChannelHandle({port, peripheral, static_cast<ChannelId>(shared),
                                          RefGeneration(shared), peerSocket}),
                        handle);
    }
    // A shared channel that no longer exists (a link reset closed it) would refuse every
    // socket-1 open until the last transport end: open a new one instead. Any other
    // failure leaves the sharing as it is.
    if (attached != MLC_ERR_BAD_CHANNEL) return FinishOpen(nullptr, handle);
    SetShared(slot, 0);
  }

  ChannelId channelId = 0;
  uint32_t ref = 0;
  const int result = ChannelOpen(peripheral, static_cast<uint32_t>(port), socket, params->kind,
                                 params->bufferSize, &channelId, params->notifyWindow,
                                 params->notifyMessage, params->notifyParam,
                                 reinterpret_cast<uintptr_t>(params->callback),
                                 params->statusLevel, &ref);
  params->result = result;
  if (result < 0) return FinishOpen(nullptr, handle);
  ChannelHandle* made =
      NewChannelHandle({port, peripheral, channelId, RefGeneration(ref), peerSocket});
  if (made == nullptr) {
    // No handle would ever name the channel: close it rather than leave it open for good.
    ChannelClose(ref);
    return FinishOpen(nullptr, handle);
  }
  if (socket == kSharedPeerSocket) SetShared(slot, ref);
  // The peripheral answers on the port: a later recheck looks for its model.
  LearnModelOf(slot, peripheral);
  return FinishOpen(made, handle);
}

uint32_t AppletCloseChannel(ChannelHandle* address) {
  if (!ModuleAttached()) return kAppletDone;
  ChannelHandle handle{};
  if (!TakeChannelHandle(address, &handle)) return kAppletDone;
  PeripheralSlot& slot = State().peripheralSlots[handle.portIndex];
  if (slot.offline != 0) {
    // The channel went when the port was taken offline.
    CloseProcessBuffers();
  } else if (State().releasePort != 0) {
    // Only the sharing of this handle's own channel ends with it.
    if (handle.peerSocket == static_cast<int32_t>(kSharedPeerSocket) &&
        SharedRef(slot) == HandleRef(handle)) {
      SetShared(slot, 0);
    }
    ChannelClose(HandleRef(handle));
  } else if (handle.peerSocket != static_cast<int32_t>(kSharedPeerSocket)) {
    // A socket-1 channel stays open and shared; the last transport end closes it.
    ChannelClose(HandleRef(handle));
  }
  return kAppletDone;
}

uint32_t AppletReadChannel(ChannelHandle* handle, void* buffer, int32_t* length,
                           TransferOptions* options) {
  return Move(handle, length, options, true,
              [buffer](uint32_t ref, int32_t wanted, uint32_t wait, uint32_t timeOut) {
                return ChannelRead(ref, buffer, wanted, wait, timeOut);
              });
}

uint32_t AppletWriteChannel(ChannelHandle* handle, const void* buffer, int32_t* length,
                            TransferOptions* options) {
  return Move(handle, length, options, false,
              [buffer](uint32_t ref, int32_t wanted, uint32_t wait, uint32_t timeOut) {
                return ChannelWrite(ref, buffer, wanted, wait, timeOut);
              });
}

uint32_t AppletPollChannels(ChannelHandle* address) {
  if (!ModuleAttached()) return kAppletDone;
  ChannelHandle handle{};
  if (!FindChannelHandle(address, &handle)) return kAppletDone;
  if (State().peripheralSlots[handle.portIndex].offline == 0) (void)PollChannels();
  return kAppletDone;
}

uint32_t AppletTransportBegin(const char* name) {
  // Counted whatever the name, so that the matching end with the same name evens it out.
  int32_t users = 0;
  if (ModuleAttached()) (void)AddTransportUsers(1, &users);
  return EqualsIgnoringCase(name, kTransportName) ? kAppletDone : kAppletWrongTransport;
}

uint32_t AppletTransportEnd(const char* name) {
  int32_t users = 0;
  if (!ModuleAttached() || !AddTransportUsers(-1, &users)) {
    return EqualsIgnoringCase(name, kTransportName) ? kAppletDone : kAppletWrongTransport;
  }
  if (users != 0) return kAppletDone;
  if (!EqualsIgnoringCase(name, kTransportName)) return kAppletWrongTransport;
  for (int port = 0; port < kPortCount; ++port) {
    PeripheralSlot& slot = State().peripheralSlots[port];
    if (slot.offline == 0 && slot.sharedOpen != 0) {
      ChannelClose(SharedRef(slot));
      SetShared(slot, 0);
    }
    ChannelCloseAll(port);
  }
  return kAppletDone;
}

uint32_t AppletModifyAccess(void) { return kAppletAccessUnchanged; }

}  // extern "C"
