// Packets on the port: reads that never block, reads of an exact count within a time-out,
// whole-packet writes, data headers, Error packets and the header stage of a receive.
#include <algorithm>
#include <cstring>

#include "imports/port_io.h"
#include "mlc/mlc.h"
#include "module/counters.h"
#include "module/trace.h"
#include "platform/platform.h"

namespace tavmux {

namespace {

// 512 after a read only says that fewer bytes came than asked.
constexpr uint32_t kShortRead = 512;

bool IsPortFailure(uint32_t lastError) { return lastError != 0 && lastError != kShortRead; }

// The last handle the port library called gone. Process-local: it is asked right after the
// failing call, by the same holder of the state lock.
int32_t goneHandle = 0;

// Notes a handle whose open is gone (closed elsewhere, its session ended with the process
// that held it) or whose peer went away: it never works again. Returns `lastError`.
uint32_t NoteLastError(int32_t handle, uint32_t lastError) {
  // Only the last call that reported counts: anything else after it clears the mark, so that
  // a handle value given out again is not taken for the gone one.
  if (lastError == VCOMM_ERROR_BAD_HANDLE || lastError == VCOMM_ERROR_DISCONNECTED) {
    goneHandle = handle;
  } else if (goneHandle == handle) {
    goneHandle = 0;
  }
  return lastError;
}

// Set while the call at hand begins a packet on the wire: the header read of a receive, the
// header write of a data packet. Only the trace looks at them. Guarded by the state lock.
bool readStartsPacket = false;
bool writeStartsPacket = false;

// The port whose link holds the handle; -1 for none (a probe's own open).
int PortOfHandle(int32_t handle) TAVMUX_REQUIRES(StateLock) {
  for (int port = 0; port < kPortCount; ++port) {
    if (State().portLinks[port].port == handle) return port;
  }
  return -1;
}

// Counts the bytes a read of a link's port brought, and hands them to its tracers.
void NoteBytesIn(int32_t handle, const uint8_t* bytes, uint16_t n) TAVMUX_REQUIRES(StateLock) {
  if (n == 0) return;
  const int port = PortOfHandle(handle);
  if (port < 0) return;
  Process().segment->stats.ports[port].bytesIn += n;
  if (Tracing(port)) {
    TraceBytes(port, kTraceFromPeripheral, readStartsPacket ? kTraceStartsPacket : 0, bytes, n);
  }
}

// One library read; the count is clamped to what was asked, so that a library that claims
// more than it may deliver cannot move a caller past its buffer.
int ReadOnce(int32_t handle, uint8_t* buffer, uint16_t n, uint16_t* count) TAVMUX_REQUIRES(StateLock) {
  uint32_t received = 0;
  uint32_t lastError = 0;
  if (const ReadWaitingCall readWaiting = PortReadWaiting()) {
    lastError = NoteLastError(handle, readWaiting(handle, buffer, n, &received));
  } else if (Port().readComm(handle, buffer, n, &received) == 0) {
    lastError = PortLastError(handle);
  }
  *count = std::min<uint16_t>(static_cast<uint16_t>(received & 0xFFFF), n);
  NoteBytesIn(handle, buffer, *count);
  return IsPortFailure(lastError) ? kIoPortFailed : kIoDone;
}

}  // namespace

uint32_t PortLastError(int32_t handle) { return NoteLastError(handle, Port().getLastError(handle)); }

bool PortHandleGone(int32_t handle) { return handle != 0 && goneHandle == handle; }

void ForgetGoneHandle(int32_t handle) {
  if (goneHandle == handle) goneHandle = 0;
}

bool CompleteCutPacket(int port) {
  StateSegment& segment = *Process().segment;
  uint16_t& owed = segment.payloadOwed[port];
  uint32_t& inFlight = segment.writeInFlight[port];
  const uint32_t callLength = inFlight & 0xFFFF;
  const bool callStartsPacket = (inFlight & kWriteStartsPacket) != 0;
  inFlight = 0;
  if (callLength != 0) {
    // A port call hands on its bytes whole or not at all. Booked already, or a call that was
    // the whole packet: either way the wire stands at a packet border.
    if (owed == 0 || (callStartsPacket && callLength == owed)) {
      owed = 0;
      return true;
    }
    // A header alone, or the payload after a header that went out: whether the peripheral
    // has had them cannot be known, and with them where its next packet starts.
    owed = 0;
    return false;
  }
  if (owed == 0) return true;
  // The header and all but `owed` payload bytes went out: exactly that many zero bytes end
  // the packet where the peripheral expects its end (never one more).
  static constexpr uint8_t kFiller[1024] = {};
  const int32_t handle = State().portLinks[port].port;
  if (handle == 0) {
    owed = 0;
    return false;
  }
  while (owed != 0) {
    if (WritePacket(port, kFiller, std::min<uint16_t>(owed, sizeof(kFiller))) != 1) {
      owed = 0;
      return false;
    }
  }
  return true;
}

void SleepUntilInput(int32_t handle, uint32_t start, uint32_t timeout) {
  const uint32_t elapsed = platform::TickCount() - start;
  if (elapsed > timeout) return;
  // Sleep to one past the deadline, so that the caller's strict "exceeds" test holds when
  // the wait ends by its time-out. Capped so that the sum cannot wrap.
  const uint64_t rest = static_cast<uint64_t>(timeout - elapsed) + 1;
  (void)Port().waitForInput(handle, static_cast<uint32_t>(std::min<uint64_t>(rest, 0x7FFFFFFF)));
}

int ReadAvailable(int32_t handle, void* buffer, uint16_t n, uint16_t* count) {
  return ReadOnce(handle, static_cast<uint8_t*>(buffer), n, count);
}

int ReadExact(int32_t handle, void* buffer, uint16_t n, uint16_t* count, uint32_t timeout) {
  const uint32_t start = platform::TickCount();
  auto* at = static_cast<uint8_t*>(buffer);
  int result = kIoComplete;
  uint16_t total = 0;
  uint16_t remaining = n;
  bool timedOut = false;
  while (remaining > 0 && result == kIoComplete && !timedOut) {
    uint16_t got = 0;
    if (ReadOnce(handle, at + total, remaining, &got) == kIoPortFailed) result = kIoPortFailed;
    total = static_cast<uint16_t>(total + got);
    remaining = static_cast<uint16_t>(remaining - got);
    if (result != kIoComplete || remaining == 0) break;
    if (platform::TickCount() - start > timeout) {
      timedOut = true;
    } else if (got == 0) {
      // Nothing came: sleep until bytes arrive or the time-out passes, instead of asking
      // the library again at once.
      SleepUntilInput(handle, start, timeout);
    }
  }
  *count = total;
  return result;
}

int WritePacket(int port, const void* bytes, uint16_t n) {
  const int32_t handle = State().portLinks[port].port;
  uint16_t& owed = Process().segment->payloadOwed[port];
  const bool startsPacket = owed == 0 || writeStartsPacket;
  // Marked from before the call until its outcome is booked: a holder killed in the call
  // leaves the next one to find out what of the packet can be in doubt (CompleteCutPacket).
  uint32_t& inFlight = Process().segment->writeInFlight[port];
  inFlight = n | (writeStartsPacket ? kWriteStartsPacket : 0);
  uint32_t written = 0;
  if (Port().writeComm(handle, bytes, n, &written) == 0) (void)PortLastError(handle);
  owed = written >= owed ? 0 : static_cast<uint16_t>(owed - written);
  inFlight = 0;
  PortStats& stats = Process().segment->stats.ports[port];
  stats.bytesOut += written;
  if (startsPacket && written != 0) ++stats.packetsOut;
  if (Tracing(port)) {
    TraceBytes(port, kTraceToPeripheral, startsPacket ? kTraceStartsPacket : 0, bytes,
               std::min<uint32_t>(written, n));
  }
  // A library that reports failure after writing every byte has still written the packet.
  return written == n ? 1 : 0;
}

namespace {

// Packets up to this length go out in one port call, header and payload together.
constexpr uint16_t kJoinedPacketLimit = 8192;

// The first `n` bytes of a data packet of `totalLength`, starting with its header. The packet
// is open from before its first byte goes out until its payload has (each write takes what it
// wrote off), so a holder killed anywhere in between leaves the mark.
int WritePacketStart(int port, const uint8_t* bytes, uint16_t n, uint16_t totalLength) TAVMUX_REQUIRES(StateLock) {
  uint16_t& owed = Process().segment->payloadOwed[port];
  owed = std::max<uint16_t>(totalLength, wire::kHeaderSize);
  writeStartsPacket = true;
  const int written = WritePacket(port, bytes, n);
  writeStartsPacket = false;
  if (written != 1) {
    owed = 0;  // a port that failed here is given up by the caller
    return 0;
  }
  return 1;
}

void FillDataHeader(uint8_t* header, uint32_t channelId, uint8_t peerSocket, uint16_t totalLength,
                    uint8_t credit, uint8_t control) {
  header[wire::kHostSocketOffset] = static_cast<uint8_t>(ChannelHostSocket(channelId));
  header[wire::kPeerSocketOffset] = peerSocket;
  wire::WriteBig16(&header[wire::kLengthOffset], totalLength);
  header[wire::kCreditOffset] = credit;
  header[wire::kControlOffset] = control;
}

}  // namespace

int WriteDataHeader(uint32_t channelId, uint8_t peerSocket, uint16_t totalLength, uint8_t credit,
                    uint8_t control) {
  const int port = ChannelPort(channelId);
  if (port >= kPortCount) return 0;
  uint8_t header[wire::kHeaderSize];
  FillDataHeader(header, channelId, peerSocket, totalLength, credit, control);
  return WritePacketStart(port, header, sizeof(header), totalLength);
}

int WriteDataPacket(uint32_t channelId, uint8_t peerSocket, const void* payload, uint16_t n,
                    uint8_t credit) {
  const int port = ChannelPort(channelId);
  if (port >= kPortCount) return 0;
  const auto total = static_cast<uint16_t>(n + wire::kHeaderSize);
  if (total > kJoinedPacketLimit) {
    return WriteDataHeader(channelId, peerSocket, total, credit, 0) == 1 &&
                   (n == 0 || WritePacket(port, payload, n) == 1)
               ? 1
               : 0;
  }
  // One library call per packet instead of two: the copy of a payload this size costs less
  // than the second call.
  uint8_t packet[kJoinedPacketLimit];
  FillDataHeader(packet, channelId, peerSocket, total, credit, 0);
  if (n != 0) std::memcpy(packet + wire::kHeaderSize, payload, n);
  return WritePacketStart(port, packet, total, total);
}

int SendError(int port, uint8_t code) {
  const uint8_t packet[wire::kErrorLength] = {0, 0, 0, wire::kErrorLength, 0, 0, wire::kError, code};
  const int result = WritePacket(port, packet, sizeof(packet));
  State().portLinks[port].errorSent = 1;
  NoteFailureCause(port, kFailureErrorSent, code);
  return result;
}

ReceiveOutcome ReadHeader(int port, DecodedHeader* header) {
  const int32_t handle = State().portLinks[port].port;
  uint8_t bytes[wire::kHeaderSize] = {};
  uint16_t got = 0;
  readStartsPacket = true;
  const int first = ReadAvailable(handle, bytes, wire::kHeaderSize, &got);
  readStartsPacket = false;
  if (first == kIoDone && got == 0) return Nothing;

  int rest = kIoComplete;
  if (first == kIoDone && got < wire::kHeaderSize) {
    uint16_t more = 0;
    rest = ReadExact(handle, bytes + got, static_cast<uint16_t>(wire::kHeaderSize - got), &more,
                     Process().packetTimeout);
    got = static_cast<uint16_t>(got + more);
  }

  ReceiveOutcome outcome = Handled;
  if (got < wire::kHeaderSize) {
    SendError(port, wire::kErrorIncomplete);
    outcome = Failed;
  } else if (first == kIoPortFailed || rest == kIoPortFailed) {
    NoteFailureCause(port, kFailurePort, 0);
    outcome = Failed;
  }
  if (outcome == Failed) {
    platform::Beep(0);
    return Failed;
  }

  header->hostSocket = bytes[wire::kHostSocketOffset];
  header->peerSocket = bytes[wire::kPeerSocketOffset];
  header->length = wire::ReadBig16(&bytes[wire::kLengthOffset]);
  header->credit = bytes[wire::kCreditOffset];
  header->control = bytes[wire::kControlOffset];
  header->payloadLength = static_cast<uint16_t>(header->length - wire::kHeaderSize);
  ++Process().segment->stats.ports[port].packetsIn;
  return Handled;
}

}  // namespace tavmux
