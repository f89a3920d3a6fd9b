// The one MLC packet decoder: the simulator, the port daemon and `tavmux trace` describe
// packets with it, so their traces of one exchange read alike line for line.
#include "decode.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "wire_codes.h"

namespace tavmux::decode {

namespace {

// The wire is big-endian: bytes 01 2c give 0x012c, which is 300. Both bytes must be readable.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// snprintf ignores surplus arguments, so one signature serves formats with up to five fields. All
// of them are unsigned, so a format may use only %u and %x forms. Text beyond 159 characters is
// cut.
std::string Format(const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0,
                   unsigned d = 0, unsigned e = 0) {
  char buffer[160];
  std::snprintf(buffer, sizeof(buffer), format, a, b, c, d, e);
  return buffer;
}

// A transaction payload of n bytes (n >= 1) decoded by its code.
std::string DescribeTransaction(const uint8_t* p, size_t n) {
  const uint8_t code = p[0];
  // A field beyond the payload reads as 0, and a two-byte field needs both its bytes: the 4-byte
  // OpenChannel payload 01 02 02 00 gives credit=0, because be(3) would reach byte 4.
  auto at = [&](size_t i) -> unsigned { return i < n ? p[i] : 0; };
  auto be = [&](size_t i) -> unsigned { return i + 1 < n ? Be16(p + i) : 0; };
  switch (code) {
    case kInit: return Format("Init rev=%u", at(1));
    case kInit | kReplyBit: return Format("InitReply result=%u rev=%u", at(1), at(2));
    case kOpenChannel:
      return Format("OpenChannel %02x/%02x credit=%u", at(1), at(2), be(3));
    case kOpenChannel | kReplyBit:
      return Format("OpenChannelReply result=%u credit=%u", at(1), be(2));
    case kCloseChannel: return Format("CloseChannel %02x/%02x", at(1), at(2));
    case kCloseChannel | kReplyBit: return Format("CloseChannelReply result=%u", at(1));
    case kCredit: return Format("Credit %02x/%02x credit=%u", at(1), at(2), be(3));
    case kCredit | kReplyBit: return Format("CreditReply result=%u", at(1));
    case kCreditRequest:
      return Format("CreditRequest %02x/%02x wanted=%u", at(1), at(2), be(3));
    case kCreditRequest | kReplyBit:
      return Format("CreditRequestReply result=%u credit=%u", at(1), be(2));
    case kDebit: return Format("Debit %02x/%02x amount=%u", at(1), at(2), be(3));
    // This answers kDebitRequest. The reply code of kDebit, 0x85, has no case and comes out of the
    // default as "reply code=0x85".
    case kDebitRequest | kReplyBit:
      return Format("DebitReply result=%u taken=%u", at(1), be(2));
    case kConfigSocket:
      return Format("ConfigSocket socket=%u h2p=%u p2h=%u status=%u", at(1), be(2), be(4), at(6));
    case kConfigSocket | kReplyBit:
      return Format("ConfigSocketReply result=%u h2p=%u p2h=%u status=%u", at(1), be(2), be(4),
                    at(6));
    case kExit: return "Exit";
    case kExit | kReplyBit: return Format("ExitReply result=%u", at(1));
    case kError: return Format("Error code=%u", at(1));
    default:
      if (code & kReplyBit) return Format("reply code=0x%02x result=%u", code, at(1));
      return Format("command code=0x%02x", code);
  }
}

}  // namespace

void WriteLine(int fd, const std::string& line) {
  std::string text = line;
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Interrupted before a byte was written, so the same rest is tried again. Any other error
    // drops the rest of the line without telling the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  // Room for a space, two digits and the terminator.
  char digits[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof(digits), i == 0 ? "%02x" : " %02x", bytes[i]);
    text += digits;
  }
  return text;
}

std::string DescribePacket(const uint8_t* bytes, size_t n) {
  if (n < kHeaderSize) return "partial header " + Hex(bytes, n);
  const unsigned length = Be16(bytes + 2);
  std::string text;
  // A zero first byte marks a transaction: 00 00 00 08 00 00 00 01 has length 8, header included,
  // and its payload 00 01 reads "Init rev=1".
  if (bytes[0] == 0) {
    // DescribeTransaction reads its first byte unchecked, so an empty payload has to be caught
    // here.
    if (n == kHeaderSize) {
      text = Format("transaction len=%u (no payload)", length);
    } else {
      text = DescribeTransaction(bytes + kHeaderSize, n - kHeaderSize);
    }
    if (length != n) text += Format(" [len=%u, %u bytes]", length, static_cast<unsigned>(n));
    if (bytes[1] != 0 || bytes[4] != 0 || bytes[5] != 0) {
      text += Format(" [header %02x %02x %02x]", bytes[1], bytes[4], bytes[5]);
    }
    return text;
  }
  text = Format("data %02x/%02x len=%u credit=%u", bytes[0], bytes[1], length, bytes[4]);
  if (bytes[5] != 0) text += Format(" control=%u", bytes[5]);
  if (length != n) text += Format(" [%u bytes]", static_cast<unsigned>(n));
  return text;
}

void SplitPackets(PacketStream& stream, const uint8_t* bytes, size_t n,
                  std::vector<std::vector<uint8_t>>* packets) {
  std::vector<uint8_t>& in = stream.pending;
  // Input may be cut anywhere, so an unfinished packet waits in pending for the next call: of 11
  // bytes that start with an 8-byte packet, 3 stay.
  in.insert(in.end(), bytes, bytes + n);
  size_t at = 0;
  while (in.size() - at >= kHeaderSize) {
    const size_t length = Be16(in.data() + at + 2);
    // A length of 0 would never move the position on, and 1 to 5 would land inside this same
    // header.
    if (length < kHeaderSize) {
      packets->emplace_back(in.begin() + static_cast<long>(at), in.end());
      at = in.size();
      break;
    }
    if (in.size() - at < length) break;
    packets->emplace_back(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + length));
    at += length;
  }
  in.erase(in.begin(), in.begin() + static_cast<long>(at));
}

}  // namespace tavmux::decode
