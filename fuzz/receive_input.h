// The layout of a receive_fuzz input, shared by the target and the seed maker.
//
//   byte 0       flags: kTrelmark, the piece size (bytes per port read; 0: as many as
//                asked and waiting), and kCallbacks
//   byte 1       the port call that fails first (1: the first call of the run; 0: none)
//   byte 2       how it fails: a FailKind in the low bits, and kFailSticky for a port
//                that died: every later call but an open fails too
//   byte 3       n, the number of operations (at most kMaxOperations)
//   bytes 4..    n operations, one byte each (MakeOperation)
//   the rest     what the peripheral sends, as segments: a length (one byte below 0x80,
//                else two: ((b0 & 0x7F) << 8) | b1) and that many bytes
//
// The peripheral speaks when spoken to: segment 0 is waiting on the port from the start,
// and each later one becomes readable when the host writes to the port (any write: a
// command, a data header, a payload, the zero byte of a mode switch) or when a poll
// operation lets time pass. So the drain of a bring-up throws away segment 0 and the one
// its zero byte released, and the segment released by the Init packet holds the reply.
#pragma once

#include <cstdint>

namespace tavmux::fuzz {

constexpr uint8_t kTrelmark = 0x01;        // the database names a "Trelmark" model
constexpr uint8_t kPieceShift = 1;         // flags >> 1 & 7: bytes per read (0: no limit)
constexpr uint8_t kPieceMask = 0x07;
// Channels opened without a notify window give the owner's function instead (the module
// makes a callback window for each), and the host runs its message loop after every
// operation.
constexpr uint8_t kCallbacks = 0x10;
constexpr int kMaxOperations = 24;
constexpr int kHeaderBytes = 4;

enum FailKind : uint8_t {
  kFailRead = 0,         // a read delivers what is waiting and reports VCOMM_ERROR_IO
  kFailReadGone = 1,     // a read reports VCOMM_ERROR_DISCONNECTED (the handle is dead)
  kFailWriteShort = 2,   // a write takes half the bytes and reports failure
  kFailEscape = 3,       // a mode switch is refused
  kFailOpen = 4,         // the open returns -1
  kFailWait = 5,         // a wait for input reports a port failure
  kFailAnyGone = 6,      // whatever the call, VCOMM_ERROR_BAD_HANDLE
  kFailWriteClaims = 7,  // a write takes every byte but reports failure
};
constexpr uint8_t kFailKindMask = 0x07;
constexpr uint8_t kFailSticky = 0x08;

// Operation byte: kind in the top three bits, argument in the low five.
enum OperationKind : uint8_t {
  kOpenStream = 0,   // arg: peer socket 1 + (arg & 3); ring choice (arg >> 2) & 3; arg & 16:
                     // status level 1 and a notify window
  kOpenPacket = 1,   // arg: peer socket 1 + (arg & 3); two receive buffers when arg & 4; a
                     // notify window when arg & 8; status level arg >> 4
  kWriteStream = 2,  // arg: channel arg & 1; length choice (arg >> 1) & 7; arg & 16 unused
  kWritePacket = 3,  // arg: channel arg & 1; length choice (arg >> 1) & 7; the wait flag arg & 16
  kReadStream = 4,   // arg: channel arg & 1; length choice (arg >> 1) & 7
  kReadPacket = 5,   // arg: channel arg & 1; length choice (arg >> 1) & 7; a size query arg & 16
  kPoll = 6,         // arg: 1 + (arg & 15) polls; arg & 16: time passes first (one segment)
  kClose = 7,        // arg & 1: every channel of the port; else the channel (arg >> 1) & 3
};

constexpr uint8_t MakeOperation(OperationKind kind, uint8_t arg) {
  return static_cast<uint8_t>(kind << 5 | (arg & 31));
}

// Ring sizes asked for at a stream open, and lengths of writes and reads.
constexpr uint16_t kRingChoices[4] = {0, 1, 2048, 5000};
constexpr uint16_t kLengthChoices[8] = {1, 10, 64, 1024, 1025, 2048, 2049, 0};

}  // namespace tavmux::fuzz
