// The MLC link engine: packet I/O, the transaction channel and receive dispatch, link
// bring-up, reset and release. Everything here runs under the state lock, held by the
// entry point that called it; nothing here takes it.
#pragma once

#include <cstdint>

#include "module/module.h"
#include "mlc/wire.h"

namespace tavmux {

// Result of one receive step.
enum ReceiveOutcome : int {
  Handled = 1,  // a packet was taken off the port and dealt with
  Refused = 2,  // an awaited reply whose result byte was not 0; nothing changed
  Failed = 3,   // link failure; the link has been reset unless the Exit reply was awaited
  Nothing = 4,  // not one header byte was waiting
};

// Packet-layer results.
constexpr int kIoDone = 0;        // ReadAvailable: no port failure
constexpr int kIoComplete = 1;    // ReadExact: no port failure (the count tells how much came)
constexpr int kIoPortFailed = 3;  // a read reported a last error other than 0 and 512

// A decoded header.
struct DecodedHeader {
  uint8_t hostSocket;
  uint8_t peerSocket;
  uint16_t length;
  uint8_t credit;
  uint8_t control;
  uint16_t payloadLength;  // length - 6, in 16-bit unsigned arithmetic
};

// Packet I/O (ports addressed by index use that port's PortLink.port handle).
int ReadAvailable(int32_t handle, void* buffer, uint16_t n, uint16_t* count)
    TAVMUX_REQUIRES(StateLock);
int ReadExact(int32_t handle, void* buffer, uint16_t n, uint16_t* count, uint32_t timeout)
    TAVMUX_REQUIRES(StateLock);
int WritePacket(int port, const void* bytes, uint16_t n) TAVMUX_REQUIRES(StateLock);
int WriteDataHeader(uint32_t channelId, uint8_t peerSocket, uint16_t totalLength, uint8_t credit,
                    uint8_t control) TAVMUX_REQUIRES(StateLock);
// A whole data packet of the channel: header (control byte 0) and `n` bytes of payload, in
// one port call when it is not long. 1, or 0 when the port failed.
int WriteDataPacket(uint32_t channelId, uint8_t peerSocket, const void* payload, uint16_t n,
                    uint8_t credit) TAVMUX_REQUIRES(StateLock);
int SendError(int port, uint8_t code) TAVMUX_REQUIRES(StateLock);
// Nothing, Failed, or Handled with a complete header.
ReceiveOutcome ReadHeader(int port, DecodedHeader* header) TAVMUX_REQUIRES(StateLock);

// The port library's last error for `handle`, after a failing call. Notes a handle the
// library calls gone (VCOMM_ERROR_BAD_HANDLE, VCOMM_ERROR_DISCONNECTED): such a handle never
// works again, and its link has to be reset and brought up on a fresh open.
uint32_t PortLastError(int32_t handle);
// True when the last failing call on `handle` found it gone (see PortLastError).
bool PortHandleGone(int32_t handle);
// Forgets that `handle` was found gone: called when the link opens a port, so that a value
// the library gives out again is not taken for the gone one. (The mark outlives the close
// of the gone handle: the open whose call found it gone asks after the reset.)
void ForgetGoneHandle(int32_t handle);

// After a holder died: settles a data packet it may have left half written on the port.
// True when the wire stands at a packet border again (nothing was cut, or the packet was
// filled up to its own length with zero bytes); false when where the packet ends cannot be
// known, and the link has to be reset.
bool CompleteCutPacket(int port) TAVMUX_REQUIRES(StateLock);
// After a holder died: finishes an orderly end of the link it left half done (the Exit
// not resent), so that the link is down for the next open. False when no end was under way.
bool FinishCutLinkEnd(int port) TAVMUX_REQUIRES(StateLock);

// Sleeps until the port has bytes to read or the time-out, measured from `start`, has been
// exceeded. Returns at once when it already has. The waits of the link engine use it
// whenever a read brought nothing, so that no wait spins the processor.
void SleepUntilInput(int32_t handle, uint32_t start, uint32_t timeout);

// Receive dispatch.
ReceiveOutcome ReceivePacket(int port, uint8_t* code, uint8_t waitSocket) TAVMUX_REQUIRES(StateLock);
ReceiveOutcome HandleTransaction(int port, uint16_t payloadLength, uint8_t* code, uint8_t waitSocket)
    TAVMUX_REQUIRES(StateLock);
ReceiveOutcome RouteDataPacket(int port, const DecodedHeader& header) TAVMUX_REQUIRES(StateLock);
// 0: the awaited reply came with result 0; 1: refused or packetTimeout passed; -1: link failure.
int AwaitReply(int port, uint8_t waitSocket, uint8_t replyCode) TAVMUX_REQUIRES(StateLock);
// The same for every exchange but Init and Exit: the requester lets the state lock go
// whenever the wire has nothing for it, so the link's other processes go on writing and
// reading meanwhile (see ExchangeInFlight). The state may have changed on return; a 0 says
// that no reset came in between. The caller must have settled the port's exchanges while
// it held the lock.
int AwaitReplyUnlocked(int port, uint8_t waitSocket, uint8_t replyCode) TAVMUX_REQUIRES(StateLock);
// For as long as one lives, this process awaits every reply under the lock (the lock's
// repair, which must not see the state change under it).
struct RepliesUnderLock {
  RepliesUnderLock();
  ~RepliesUnderLock();
  RepliesUnderLock(const RepliesUnderLock&) = delete;
  RepliesUnderLock& operator=(const RepliesUnderLock&) = delete;
};
// Waits until no requester awaits a reply on the port without the lock (one that died
// waiting has its link reset). With releaseLock the wait lets the lock go (the state may
// have changed on return); without, it reads the port for the requester under the lock.
void SettleExchange(int port, bool releaseLock) TAVMUX_REQUIRES(StateLock);
// After a requester died awaiting its reply without the lock: reads the port under the lock
// until that reply has come (true; the link goes on), or the link failed and was reset on
// the way (true), or the requester's time ran out (false: the reply would meet nobody now).
bool TakeDeadRequesterReply(int port) TAVMUX_REQUIRES(StateLock);
// After a holder died awaiting a reply under the lock (ConfigSocket, OpenChannel,
// CloseChannel, Credit): reads the port until that reply has come and taken its effect
// (true; the link goes on), or the link failed and was reset on the way (true), or the
// holder's time ran out, or the reply is Init's or Exit's (false: the link is to be reset).
bool TakeDeadHolderReply(int port) TAVMUX_REQUIRES(StateLock);
// After a holder died: true when the request whose reply is marked awaited never went out
// (the holder died between marking it and writing it), so that no reply can come. Asked
// before CompleteCutPacket, which settles a write cut short.
bool RequestNeverSent(int port) TAVMUX_REQUIRES(StateLock);
// Settles the port's exchanges under the lock, then marks `command`'s reply as awaited:
// every exchange starts so, the request going out right after.
void ExpectReply(int port, uint8_t command) TAVMUX_REQUIRES(StateLock);

// Link control.
int LinkBringUp(int port) TAVMUX_REQUIRES(StateLock);  // 1, -1, -6 or -7
void LinkReset(int port, bool closeHostWindow) TAVMUX_REQUIRES(StateLock);
// When the port's exchange is awaited without the lock by a requester that died waiting,
// takes its reply for it while its time lasts and finishes its open or close (a channel left
// mapped but not open is closed without the exchange), else resets the link: the reply, if
// it still came, would meet nobody. Every LockState does this for every port
// (applet/attach.h).
void ForgetDeadRequester(int port) TAVMUX_REQUIRES(StateLock);
// The slot of the channel this process is opening on a port, for as long as its open runs
// (-1: none). A reset during that open closes the channel without a notice to its owner: the
// open's result tells it, and an open that then starts once more on a fresh link hands out a
// live channel, which a reset notice queued meanwhile would call gone.
void SetOpeningSlot(int port, int slot) TAVMUX_REQUIRES(StateLock);
void ReleaseChannel(uint32_t channelId) TAVMUX_REQUIRES(StateLock);
void ClearSockets(int port) TAVMUX_REQUIRES(StateLock);
// Posts to hostWindow when it is set and still a window; never waits. Every notice the
// module gives its host goes this way.
void PostToHostWindow(uint32_t message, uintptr_t wParam, intptr_t lParam);
void CloseHostWindow();
void PumpMessages();

// 1 when the channel reference names a live channel, else 0: the ChannelId (low 16 bits)
// must name a live record and, when the high 16 bits give a generation, the record must be of
// that generation. Changes nothing.
int IsValidChannelId(uint32_t channelId) TAVMUX_REQUIRES(StateLock);
// The full reference (with its generation) of the live channel that `channelId` names, as
// IsValidChannelId decides; 0 when it names none.
uint32_t LiveChannelRef(uint32_t channelId) TAVMUX_REQUIRES(StateLock);
// True while the channel's own OpenChannel or CloseChannel is out (its requester awaits the
// reply without the lock): the peripheral does not take its data then.
bool ChannelExchangeOut(uint32_t channelRef) TAVMUX_REQUIRES(StateLock);
// The record of the live channel `channelId` names (as IsValidChannelId decides) when it is
// of that kind, else null.
StreamChannel* LiveStreamChannel(uint32_t channelId) TAVMUX_REQUIRES(StateLock);
PacketChannel* LivePacketChannel(uint32_t channelId) TAVMUX_REQUIRES(StateLock);

}  // namespace tavmux
