// Link control: bring-up of a port's MLC link, its abrupt end by a reset, and its orderly
// end when the port's last channel is released.
#include <tavmux/mlc.h>

#include "imports/port_io.h"
#include "mlc/channel_hooks.h"
#include "mlc/mlc.h"
#include "module/counters.h"
#include "module/trace.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace tavmux {

namespace {

constexpr uint16_t kDrainChunk = 256;
constexpr int kDrainQuietReads = 10;
// Between two empty reads of the drain: long enough for bytes still on their way to show
// up, short enough that a quiet port costs at most about 10 ms.
constexpr uint32_t kDrainQuietWaitMs = 1;

bool SetMode(int32_t handle, uint8_t mode) {
  if (Port().escapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr) != 0) return true;
  (void)PortLastError(handle);
  return false;
}

bool WriteZeroByte(int32_t handle) {
  const uint8_t zero = 0;
  uint32_t written = 0;
  if (Port().writeComm(handle, &zero, 1, &written) != 0) return true;
  (void)PortLastError(handle);
  return false;
}

// Throws away whatever the peripheral has sent: once bytes came, reads on until 10 reads in
// a row bring nothing. A peripheral that never stops sending would keep this going
// forever, so the drain also ends once packetTimeout has passed since it began; what is
// still coming then is left to the Init exchange to trip over. False when a read failed.
bool DrainPort(int32_t handle) TAVMUX_REQUIRES(StateLock) {
  uint8_t scratch[kDrainChunk];
  uint16_t got = 0;
  if (ReadAvailable(handle, scratch, kDrainChunk, &got) != kIoDone) return false;
  if (got == 0) return true;
  const uint32_t start = platform::TickCount();
  const uint32_t bound = Process().packetTimeout;
  int quiet = 0;
  while (quiet < kDrainQuietReads) {
    if (platform::TickCount() - start > bound) return true;
    if (ReadAvailable(handle, scratch, kDrainChunk, &got) != kIoDone) return false;
    if (got != 0) {
      quiet = 0;
    } else {
      ++quiet;
      if (quiet < kDrainQuietReads) (void)Port().waitForInput(handle, kDrainQuietWaitMs);
    }
  }
  return true;
}

// The idle mode of the link's peripheral and the zero byte after it; a failure changes
// nothing else.
void SetIdleMode(const PortLink& link) TAVMUX_REQUIRES(StateLock) {
  const uint8_t mode = link.trelmarkPeripheral != 0 ? wire::kModeTrelmarkIdle : wire::kModeIdle;
  if (SetMode(link.port, mode)) (void)WriteZeroByte(link.port);
}

// Tells a channel's owner that the link is gone: at its wait or notify window, else at its
// callback window.
void NotifyReset(int port, WindowHandle waitWindow, WindowHandle notifyWindow,
                 uint16_t notifyMessage, uint32_t notifyParam, uintptr_t callback,
                 WindowHandle callbackWindow) {
  const WindowHandle target = waitWindow != 0 ? waitWindow : notifyWindow;
  if (target != 0) {
    if (platform::IsWindow(target)) {
      const uint32_t message = waitWindow != 0 ? WM_MLC_WAIT : notifyMessage;
      platform::PostMessage(target, message, notifyParam, MLC_EVENT_RESET);
    }
    return;
  }
  if (callback != 0 && platform::IsWindow(callbackWindow)) {
    platform::PostMessage(callbackWindow, WM_MLC_LINKRESET + static_cast<uint32_t>(port),
                          notifyParam, static_cast<intptr_t>(callback));
  }
}

}  // namespace

void PumpMessages() {
  const WindowHandle desktop = platform::DesktopWindow();
  platform::Message message = {};
  while (platform::PeekMessage(&message, desktop, true)) platform::DispatchMessage(message);
}

void ClearSockets(int port) {
  for (SocketEntry& entry : State().portLinks[port].sockets) entry.inUse = 0;
}

void PostToHostWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const WindowHandle host = State().hostWindow;
  if (host != 0 && platform::IsWindow(host)) platform::PostMessage(host, message, wParam, lParam);
}

void CloseHostWindow() { PostToHostWindow(platform::kMsgClose, 0, 0); }

int LinkBringUp(int port) {
  PumpMessages();
  PortLink& link = State().portLinks[port];
  if (link.initialized != 0) return 1;

  if (link.port == 0) {
    const int32_t handle = Port().openComm(kPortNames[port], -1);
    // 0 is never a handle: taking it would leave a link that looks closed while in use.
    if (handle <= 0) {
      link.port = 0;
      return MLC_ERR_BAD_PORT;
    }
    link.port = handle;
    ForgetGoneHandle(handle);
  }
  const int32_t handle = link.port;
  const bool trelmark = link.trelmarkPeripheral != 0;

  if (!SetMode(handle, trelmark ? wire::kModeTrelmarkIdle : wire::kModeIdle)) return MLC_ERR_LINK;
  if (!WriteZeroByte(handle)) return MLC_ERR_LINK;
  // The idle mode drains before the switch to MLC; a Trelmark peripheral only talks after it.
  if (!trelmark && !DrainPort(handle)) return MLC_ERR_LINK;
  if (!SetMode(handle, wire::kModeMlc)) return MLC_ERR_LINK;
  if (trelmark && !DrainPort(handle)) return MLC_ERR_LINK;

  const uint8_t init[wire::kInitLength] = {0, 0, 0, wire::kInitLength, 0, 0, wire::kInit,
                                           wire::kInitRevision};
  TraceEvent(port, kTraceLinkUp);
  if (WritePacket(port, init, sizeof(init)) == 0) return MLC_ERR_INIT;
  link.awaitedReply = wire::kInit;
  if (AwaitReply(port, 0, wire::kInit | wire::kReplyBit) != 0) return MLC_ERR_INIT;
  // A failure during the wait has reset the link, which may have cleared it again.
  if (State().portLinks[port].initialized == 0) return MLC_ERR_INIT;
  ClearSockets(port);
  return 1;
}

void SetOpeningSlot(int port, int slot) {
  Process().segment->openingSlot[port] = static_cast<uint8_t>(slot + 1);
}

void LinkReset(int port, bool closeHostWindow) {
  SharedState& state = State();
  PortLink& link = state.portLinks[port];
  if (link.resetting != 0) return;
  link.resetting = 1;
  ++PortCounters(port).resets;
  StateSegment& segment = *Process().segment;
  // An exchange awaited without the lock ends here, before the channels close: nothing on
  // the way down waits for its reply, and its requester finds it failed.
  ExchangeInFlight& flight = segment.exchanges[port];
  flight.active = 0;
  flight.done = 0;

  const int openingSlot = segment.openingSlot[port] - 1;
  for (int slot = 0; slot < kHostSocketsPerPort; ++slot) {
    if (slot == openingSlot) continue;
    const int32_t index = link.channelMap[slot];
    if (IsStreamSlot(slot)) {
      if (index < 0 || index >= kStreamChannelCount) continue;
      const StreamChannel& channel = state.streamChannels[index];
      NotifyReset(port, channel.waitWindow, channel.notifyWindow, channel.notifyMessage,
                  channel.notifyParam, channel.callback, channel.callbackWindow);
    } else {
      if (index < 0 || index >= kPacketChannelCount) continue;
      const PacketChannel& channel = state.packetChannels[index];
      NotifyReset(port, channel.waitWindow, channel.notifyWindow, channel.notifyMessage,
                  channel.notifyParam, channel.callback, channel.callbackWindow);
    }
  }

  (void)InstalledChannelHooks().closePortChannels(port);
  if (link.port != 0) (void)Port().closeComm(link.port);
  segment.payloadOwed[port] = 0;
  segment.writeInFlight[port] = 0;
  segment.linkEnding[port] = kLinkEndNone;
  link.errorSent = 0;
  link.initialized = 0;
  link.port = 0;
  link.peerRevision = 0;
  link.awaitedReply = kNoReplyAwaited;
  link.channelCount = 0;
  ClearSockets(port);
  TraceEvent(port, kTraceLinkReset);
  if (closeHostWindow && state.openChannelCount == 0) CloseHostWindow();
  link.resetting = 0;
}

namespace {

// After a dead requester's OpenChannel or CloseChannel reply was taken: a channel it left
// mapped but not open (an open refused, a close accepted) is closed without the exchange,
// as its requester would have; one its open left open is closed by the next open, as
// any other channel whose holders all died.
void FinishDeadRequesterChannel(int port, const ExchangeInFlight& flight) TAVMUX_REQUIRES(StateLock) {
  if (flight.command != wire::kOpenChannel && flight.command != wire::kCloseChannel) return;
  const PortLink& link = State().portLinks[port];
  if (link.initialized == 0 || flight.waitSocket < kFirstHostSocket ||
      flight.waitSocket > kLastHostSocket) {
    return;
  }
  const int slot = flight.waitSocket - kFirstHostSocket;
  const int32_t index = link.channelMap[slot];
  const bool stream = IsStreamSlot(slot);
  if (index < 0 || index >= (stream ? kStreamChannelCount : kPacketChannelCount)) return;
  const bool open = stream ? State().streamChannels[index].open != 0
                           : State().packetChannels[index].open != 0;
  const uint32_t ref = LiveChannelRef(MakeChannelId(port, flight.waitSocket));
  if (!open && ref != 0) (void)InstalledChannelHooks().closeChannel(ref, 1);
}

}  // namespace

void ForgetDeadRequester(int port) {
  ExchangeInFlight& flight = Process().segment->exchanges[port];
  if (flight.active == 0 || RequesterWaiting(port)) return;
  // Its request is out and the reply may still come: taken now, it costs the link nothing.
  const bool replyTaken = TakeDeadRequesterReply(port);
  flight.active = 0;
  State().replenishBusy = 0;
  if (flight.command == wire::kOpenChannel) Process().segment->openingSlot[port] = 0;
  if (!replyTaken) {
    CountFailure(port, kFailureHolderDied, 0);
    LinkReset(port, true);
  } else {
    FinishDeadRequesterChannel(port, flight);
  }
  AnnounceExchangeEnd(port);
}

void ReleaseChannel(uint32_t channelId) {
  const int port = ChannelPort(channelId);
  const int slot = ChannelSlot(channelId);
  if (port >= kPortCount || slot < 0 || slot >= kHostSocketsPerPort) return;
  SharedState& state = State();
  PortLink& link = state.portLinks[port];
  if (link.initialized == 0) return;
  const int32_t index = link.channelMap[slot];
  if (index == -1) return;  // the slot holds no channel: nothing to release

  if (link.channelCount == 1) {
    // The port's last channel: end the link in order. A Trelmark peripheral that has been
    // sent an Error is not sent Exit; any other still is.
    const bool trelmark = link.trelmarkPeripheral != 0;
    // Ports whose Exit reply a release further up this thread's stack awaits. A wait that
    // ends in a link failure resets the link inside it (a reply taken meanwhile can have
    // lifted the shield against that), and the reset releases this same channel again:
    // that release ends the link without a second Exit. Guarded by the state lock.
    static bool exitAwaited[kPortCount] = {};
    SettleExchange(port, false);
    // A reset while settling has released the channel and ended the link already.
    if (link.initialized == 0 || link.channelMap[slot] != index) return;
    // From here until the link is marked down it still looks up to every other process,
    // while the peripheral may have left MLC: a holder killed in this span leaves the rest
    // to the next one (FinishCutLinkEnd).
    uint8_t& ending = Process().segment->linkEnding[port];
    // An end that a dead holder began has had its Exit already.
    const bool exitSent = ending != kLinkEndNone;
    if (!exitSent) ending = kLinkEndExit;
    if (!exitSent && !exitAwaited[port] && (!trelmark || link.errorSent == 0)) {
      const uint8_t exitPacket[wire::kExitLength] = {0, 0, 0, wire::kExitLength, 0, 0, wire::kExit};
      if (WritePacket(port, exitPacket, sizeof(exitPacket)) != 0) {
        link.awaitedReply = wire::kExit;
        exitAwaited[port] = true;
        (void)AwaitReply(port, 0, wire::kExit | wire::kReplyBit);
        exitAwaited[port] = false;
        // A reset inside the wait has released the channel and ended the link already.
        if (link.initialized == 0 || link.channelMap[slot] != index) return;
      }
    }
    ending = kLinkEndIdleMode;
    SetIdleMode(link);
    (void)Port().closeComm(link.port);
    link.port = 0;
    ClearSockets(port);
    link.errorSent = 0;
    link.initialized = 0;
    ending = kLinkEndNone;
    TraceEvent(port, kTraceLinkEnd);
  }

  if (IsStreamSlot(slot)) {
    if (index >= 0 && index < kStreamChannelCount) state.streamChannels[index].inUse = 0;
  } else {
    if (index >= 0 && index < kPacketChannelCount) state.packetChannels[index].inUse = 0;
  }
  link.channelMap[slot] = -1;
  if (link.channelCount > 0) --link.channelCount;
  if (state.openChannelCount > 0) --state.openChannelCount;
  if (state.openChannelCount == 0) PostToHostWindow(WM_MLC_POLL, MLC_POLL_STOP, 0);
}

// The orderly end of a link, step by step, and what the next holder does when the one
// ending it died at that step (all of the end runs under the state lock):
// - settling the port's exchanges: no mark yet; an exchange cut short is repaired as any
//   other (see RepairAfterHolderDied);
// - Exit written, its reply awaited (kLinkEndExit), or the reply taken and the idle mode,
//   the zero byte and the close of the port under way (kLinkEndIdleMode): the link still
//   says initialised with its last channel mapped, while the peripheral may have left MLC
//   already, so that every later command would go unanswered. The link is reset, and the
//   reset's release of the last channel finishes the end from the idle mode on (set again:
//   harmless twice; no second Exit): the channel's record and buffers freed, the port
//   closed (a second close of a closed handle only fails), every field of a closed link
//   set. The next open brings the link up afresh, on its first try;
// - marked down (initialized 0, the mark cleared): the link is closed; only the channel's
//   map slot and counts may be left, which the repair counts again from the maps.
bool FinishCutLinkEnd(int port) {
  uint8_t& ending = Process().segment->linkEnding[port];
  if (ending == kLinkEndNone) return false;
  // The reset's release of the last channel finds the end under way: it sets the idle
  // mode, closes the port and marks the link down, without a second Exit.
  ending = kLinkEndIdleMode;
  State().portLinks[port].resetting = 0;
  LinkReset(port, true);
  return true;
}

}  // namespace tavmux
