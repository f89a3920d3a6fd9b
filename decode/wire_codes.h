// The MLC wire's packet header size and transaction codes, for the decoder and the
// simulated peripheral: both read and write the same packets, so they name the codes once.
#pragma once

#include <cstdint>

namespace tavmux::decode {

constexpr int kHeaderSize = 6;  // host socket, peripheral socket, length(2), credit, control
// A reply carries its command's code plus this bit.
constexpr uint8_t kReplyBit = 0x80;

// Transaction codes, as they are on the wire.
enum Code : uint8_t {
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

}  // namespace tavmux::decode
