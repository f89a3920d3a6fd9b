// The MLC wire format: the packet header, the transaction-channel codes, the Error codes.
// All multi-byte values on the wire are big-endian.
#pragma once

#include <cstdint>

namespace tavmux::wire {

constexpr uint16_t kHeaderSize = 6;
// The largest payload whose packet length the 16-bit length field carries.
constexpr uint16_t kMaxDataPayload = 0xFFFF - kHeaderSize;
constexpr uint16_t kMaxTransactionPayload = 64;

// Header byte offsets.
constexpr int kHostSocketOffset = 0;
constexpr int kPeerSocketOffset = 1;
constexpr int kLengthOffset = 2;  // 2 bytes, total length including the header
constexpr int kCreditOffset = 4;
constexpr int kControlOffset = 5;

struct PacketHeader {
  uint8_t bytes[kHeaderSize];
};
static_assert(sizeof(PacketHeader) == 6, "the header is 6 bytes on the wire");

// Transaction-channel commands; a reply carries the command code plus 0x80.
enum Command : uint8_t {
  kInit = 0x00,
  kOpenChannel = 0x01,
  kCloseChannel = 0x02,
  kCredit = 0x03,
  kCreditRequest = 0x04,
  kDebit = 0x05,
  kDebitRequest = 0x06,
  kConfigSocket = 0x07,
  kExit = 0x08,
  kError = 0x7F,
};
constexpr uint8_t kReplyBit = 0x80;
constexpr uint8_t kLastReplyCode = 0x88;
constexpr uint8_t kDebitReplyCode = 0x86;  // the host answers Debit with 0x86, not 0x85

// Total packet lengths of the host's commands.
constexpr uint16_t kInitLength = 8;
constexpr uint16_t kOpenChannelLength = 11;
constexpr uint16_t kCloseChannelLength = 9;
constexpr uint16_t kCreditLength = 11;
constexpr uint16_t kCreditRequestLength = 11;
constexpr uint16_t kConfigSocketLength = 13;
constexpr uint16_t kExitLength = 7;
constexpr uint16_t kErrorLength = 8;

// Fixed proposals of ConfigSocket (header included) and the Init revision.
constexpr uint16_t kProposedHostToPeripheral = 0x0806;
constexpr uint16_t kProposedPeripheralToHost = 0x0406;
constexpr uint8_t kInitRevision = 0x03;

// Result byte of the host's replies.
constexpr uint8_t kResultDone = 0;
constexpr uint8_t kResultNoChannel = 1;
constexpr uint8_t kResultWrongPeerSocket = 3;
constexpr uint8_t kResultNotSupported = 0xFF;

// Error codes the host sends.
enum ErrorCode : uint8_t {
  kErrorBadLength = 0,       // empty transaction payload, or a length its code does not allow
  kErrorNoRoom = 1,          // a data packet its channel has no room for
  kErrorUnexpectedReply = 2, // not the awaited reply, a reply code above 0x88, no wait socket
  kErrorCreditOverflow = 3,  // credit would pass 65535
  kErrorNotInitialized = 4,  // a reply or Credit/Debit before the link is initialised
  kErrorTooLong = 5,         // payload over 64 (transaction) or over maxRecvPayload (data)
  kErrorIncomplete = 6,      // header or payload incomplete: port failure or time-out
  kErrorNoSuchChannel = 7,   // a data packet for a socket pair of no open channel
};

// Port modes of escape 17.
constexpr uint8_t kModeIdle = 0;
constexpr uint8_t kModeMlc = 77;
constexpr uint8_t kModeTrelmarkIdle = 78;

inline uint16_t ReadBig16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void WriteBig16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace tavmux::wire
