// The seed inputs of receive_fuzz: each one a whole conversation that reaches one path of
// the link engine (layout in receive_input.h).
//
//   receive_seeds write DIR   writes every seed into DIR (fuzz/corpus/receive_fuzz)
//   receive_seeds check DIR   runs every seed found in DIR through the target and checks
//                             that the module wrote what reaching its path makes it write
//
// The check keeps the shipped seeds honest: a change of the engine or of the input layout
// that makes a seed miss its path fails it, instead of leaving the fuzzer to start blind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "receive_input.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace tavmux::fuzz {
void RecordHostWrites(bool on);
const std::vector<uint8_t>& HostWrites();
uint32_t ResetCallbacks();
}  // namespace tavmux::fuzz

namespace {

using namespace tavmux::fuzz;
using Bytes = std::vector<uint8_t>;

// What the peripheral says, segment by segment.
struct Conversation {
  uint8_t flags = 0;
  uint8_t failAt = 0;
  uint8_t failKind = 0;
  Bytes operations;
  std::vector<Bytes> segments;
};

Bytes Encode(const Conversation& c) {
  Bytes out = {c.flags, c.failAt, c.failKind, static_cast<uint8_t>(c.operations.size())};
  out.insert(out.end(), c.operations.begin(), c.operations.end());
  for (const Bytes& segment : c.segments) {
    if (segment.size() < 0x80) {
      out.push_back(static_cast<uint8_t>(segment.size()));
    } else {
      out.push_back(static_cast<uint8_t>(0x80 | segment.size() >> 8));
      out.push_back(static_cast<uint8_t>(segment.size()));
    }
    out.insert(out.end(), segment.begin(), segment.end());
  }
  return out;
}

// A transaction packet with this payload.
Bytes Transaction(std::initializer_list<uint8_t> payload) {
  const auto total = static_cast<uint16_t>(payload.size() + 6);
  Bytes packet = {0, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0};
  packet.insert(packet.end(), payload);
  return packet;
}

Bytes Data(uint8_t hostSocket, uint8_t peerSocket, uint8_t credit, const Bytes& payload) {
  const auto total = static_cast<uint16_t>(payload.size() + 6);
  Bytes packet = {hostSocket, peerSocket, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                  credit, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kStale = {0x13, 0x37, 0x00};            // waiting before the bring-up: drained
const Bytes kNothing = {};
const Bytes kInitReply = Transaction({0x80, 0x00, 0x03});
const Bytes kConfigReply = Transaction({0x87, 0x00, 0x08, 0x06, 0x04, 0x06, 0x00});
Bytes OpenReply(uint16_t credit) {
  return Transaction({0x81, 0x00, static_cast<uint8_t>(credit >> 8), static_cast<uint8_t>(credit)});
}
Bytes CreditRequestReply(uint16_t credit) {
  return Transaction({0x84, 0x00, static_cast<uint8_t>(credit >> 8), static_cast<uint8_t>(credit)});
}
const Bytes kCloseReply = Transaction({0x82, 0x00});
const Bytes kExitReply = Transaction({0x88});

// The host's side, as it must appear among its writes.
const Bytes kInit = {0, 0, 0, 8, 0, 0, 0x00, 0x03};
const Bytes kConfigSocket2 = {0, 0, 0, 13, 0, 0, 0x07, 0x02, 0x08, 0x06, 0x04, 0x06, 0x00};
const Bytes kStreamData = {0x80, 0x02, 0x00, 0x10, 0x00, 0x00};  // 10 bytes to socket 2, credit 0
const Bytes kPacketData = {0x8A, 0x03, 0x00, 0x10, 0x01, 0x00};  // 10 bytes to socket 3, credit 1

// The bring-up and a channel's open: stale bytes, the zero byte's (empty) segment, then the
// replies to Init, ConfigSocket and OpenChannel.
std::vector<Bytes> OpenSegments(uint16_t credit) {
  return {kStale, kNothing, kInitReply, kConfigReply, OpenReply(credit)};
}

constexpr uint8_t kStreamOpen = MakeOperation(kOpenStream, 1 | 2 << 2);    // socket 2, 2048-byte ring
constexpr uint8_t kPacketOpen = MakeOperation(kOpenPacket, 2 | 4);         // socket 3, two buffers
constexpr uint8_t kStreamOpenNotified = MakeOperation(kOpenStream, 1 | 2 << 2 | 16);  // and a notify window
constexpr uint8_t kStreamWrite10 = MakeOperation(kWriteStream, 1 << 1);    // 10 bytes
constexpr uint8_t kPacketWrite10 = MakeOperation(kWritePacket, 1 << 1);
constexpr uint8_t kStreamRead10 = MakeOperation(kReadStream, 1 << 1);
constexpr uint8_t kPacketRead64 = MakeOperation(kReadPacket, 2 << 1);
constexpr uint8_t kPollAfterTime = MakeOperation(kPoll, 16);               // one segment, one poll
constexpr uint8_t kPollTwice = MakeOperation(kPoll, 1);
constexpr uint8_t kCloseFirst = MakeOperation(kClose, 0);

// A channel opened without credit whose write asks with CreditRequest; the reply grants one.
Conversation CreditRequested(uint8_t open, uint8_t write) {
  Conversation c;
  c.operations = {open, write};
  c.segments = OpenSegments(0);
  c.segments.push_back(CreditRequestReply(1));
  return c;
}

// A stream channel written to, then the peripheral's Error: the link is reset, so the second
// write finds no channel.
Conversation ErrorAfterWrite(uint8_t flags, uint8_t open) {
  Conversation c;
  c.flags = flags;
  c.operations = {open, kStreamWrite10, kPollAfterTime, kStreamWrite10};
  c.segments = OpenSegments(2);
  c.segments.push_back(kNothing);
  c.segments.push_back(Transaction({0x7F, 0x01}));
  return c;
}

struct Seed {
  const char* name;
  Conversation conversation;
  // Byte strings the host must write, in this order (others may come between).
  std::vector<Bytes> expected;
  // How many times the first expected string must appear (0: not checked).
  int firstCount;
  // How many times the owner's function must hear of a reset.
  uint32_t resetCalls = 0;
};

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  {
    // Bring-up, ConfigSocket, OpenChannel with credit, a write that goes out, an orderly close.
    Conversation c;
    c.operations = {kStreamOpen, kStreamWrite10, kCloseFirst};
    c.segments = OpenSegments(2);
    c.segments.push_back(kNothing);  // after the data header
    c.segments.push_back(kNothing);  // after the payload
    c.segments.push_back(kCloseReply);
    c.segments.push_back(kExitReply);
    seeds.push_back({"stream-open-write-close", c, {kInit, kConfigSocket2, kStreamData}, 0});
  }
  {
    // The same on a Trelmark link: its idle mode and its drain after the switch to MLC.
    Conversation c;
    c.flags = kTrelmark;
    c.operations = {kStreamOpen, kStreamWrite10};
    c.segments = OpenSegments(1);
    seeds.push_back({"trelmark-open-write", c, {kInit, kConfigSocket2, kStreamData}, 0});
  }
  {
    // No credit at the open: the write asks with CreditRequest, whose reply grants one.
    const Bytes request = {0, 0, 0, 11, 0, 0, 0x04, 0x80, 0x02, 0xFF, 0xFF};
    seeds.push_back(
        {"stream-credit-request", CreditRequested(kStreamOpen, kStreamWrite10), {request, kStreamData}, 0});
  }
  {
    // A packet channel: its OpenChannel reply (credit in the low byte) during the open's wait.
    Conversation c;
    c.operations = {kPacketOpen, kPacketWrite10};
    c.segments = {kStale, kNothing, kInitReply,
                  Transaction({0x87, 0x00, 0x08, 0x06, 0x04, 0x06, 0x00}), OpenReply(0x0101)};
    const Bytes open = {0, 0, 0, 11, 0, 0, 0x01, 0x8A, 0x03, 0x00, 0x01};
    seeds.push_back({"packet-open-reply", c, {open, kPacketData}, 0});
  }
  {
    // A packet channel without credit: the write's CreditRequest reply arrives in its wait.
    const Bytes request = {0, 0, 0, 11, 0, 0, 0x04, 0x8A, 0x03, 0xFF, 0xFF};
    seeds.push_back(
        {"packet-credit-request", CreditRequested(kPacketOpen, kPacketWrite10), {request, kPacketData}, 0});
  }
  // The peripheral's Error resets the link: the owner's window is told, or, for an owner
  // that gave a function and no window, the function, once, through the callback window.
  seeds.push_back({"peripheral-error", ErrorAfterWrite(0, kStreamOpenNotified), {kStreamData}, 1});
  seeds.push_back({"callback-reset", ErrorAfterWrite(kCallbacks, kStreamOpen), {kStreamData}, 1, 1});
  {
    // A transaction packet without payload: the host answers with Error 0.
    Conversation c;
    c.operations = {kStreamOpen, kPollAfterTime};
    c.segments = OpenSegments(2);
    c.segments.push_back({0, 0, 0, 6, 0, 0});
    const Bytes error = {0, 0, 0, 8, 0, 0, 0x7F, 0x00};
    seeds.push_back({"host-error", c, {error}, 0});
  }
  {
    // The peripheral's own commands, each answered: Credit, Debit, CreditRequest and one the
    // host does not support.
    Conversation c;
    c.operations = {kStreamOpen, kPollAfterTime, kPollTwice, kPollTwice};
    c.segments = OpenSegments(2);
    c.segments.push_back(Join({Transaction({0x03, 0x80, 0x02, 0x00, 0x05}),
                               Transaction({0x05, 0x80, 0x02, 0x00, 0x03}), Transaction({0x04}),
                               Transaction({0x01, 0x80, 0x02})}));
    const Bytes creditReply = {0, 0, 0, 8, 0, 0, 0x83, 0x00};
    const Bytes debitReply = {0, 0, 0, 10, 0, 0, 0x86, 0x00, 0x00, 0x03};
    const Bytes requestReply = {0, 0, 0, 10, 0, 0, 0x84, 0x00, 0x00, 0x00};
    const Bytes unsupported = {0, 0, 0, 8, 0, 0, 0x81, 0xFF};
    seeds.push_back({"peripheral-commands", c, {creditReply, debitReply, requestReply, unsupported}, 0});
  }
  {
    // Stream data into the ring, read out, and the freed unit given back by the next poll.
    Conversation c;
    c.operations = {kStreamOpen, kPollAfterTime, kStreamRead10, kPollTwice};
    c.segments = OpenSegments(2);
    c.segments.push_back(Data(0x80, 0x02, 0x00, {'h', 'e', 'l', 'l', 'o'}));
    c.segments.push_back(Transaction({0x83, 0x00}));  // the Credit command's reply
    const Bytes credit = {0, 0, 0, 11, 0, 0, 0x03, 0x80, 0x02, 0x00, 0x01};
    seeds.push_back({"stream-arrival-replenish", c, {credit}, 0});
  }
  {
    // A packet arrives on a packet channel whose write was parked for want of credit; the
    // packet's credit byte lets the read send the parked one.
    Conversation c;
    c.operations = {kPacketOpen, kPacketWrite10, kPollAfterTime, kPacketRead64};
    c.segments = OpenSegments(0);
    c.segments.push_back(CreditRequestReply(0));
    c.segments.push_back(Data(0x8A, 0x03, 0x01, {'p', 'k', 't'}));
    seeds.push_back({"packet-arrival-queued", c, {kPacketData}, 1});
  }
  {
    // A header that comes in pieces of three bytes and a payload that never ends: Error 6.
    Conversation c;
    c.flags = 3 << kPieceShift;
    c.operations = {kStreamOpen, kPollAfterTime};
    c.segments = OpenSegments(2);
    c.segments.push_back({0x80, 0x02, 0x00, 0x20, 0x00, 0x00, 'x'});
    const Bytes error = {0, 0, 0, 8, 0, 0, 0x7F, 0x06};
    seeds.push_back({"pieces-incomplete", c, {kInit, error}, 0});
  }
  {
    // The port handle dies during the OpenChannel wait: the open starts once more on a
    // fresh link, whose bring-up and open then succeed.
    Conversation c;
    c.failAt = 32;
    c.failKind = kFailReadGone;
    c.operations = {kStreamOpen, kStreamWrite10};
    // The OpenChannel write's segment is empty: the read after it fails. Then come the
    // reset's Error packet, its orderly Exit and zero byte, and a fresh bring-up and open.
    c.segments = {kStale,   kNothing,   kInitReply,   kConfigReply, kNothing, kNothing,
                  kExitReply, kNothing, kNothing,     kInitReply,   kConfigReply, OpenReply(2)};
    seeds.push_back({"handle-gone-reopen", c, {kInit, kInit, kStreamData}, 0});
  }
  {
    // The zero byte of the idle mode cannot be written: the bring-up fails, the link is
    // reset and brought up again.
    Conversation c;
    c.failAt = 3;
    c.failKind = kFailWriteShort;
    c.operations = {kStreamOpen, kStreamWrite10};
    c.segments = {kStale, kNothing, kInitReply, kConfigReply, OpenReply(2)};
    seeds.push_back({"bring-up-write-fails", c, {kInit, kConfigSocket2, kStreamData}, 1});
  }
  return seeds;
}

// True when `expected` appear in `writes` in that order.
bool InOrder(const Bytes& writes, const std::vector<Bytes>& expected) {
  auto from = writes.begin();
  for (const Bytes& part : expected) {
    from = std::search(from, writes.end(), part.begin(), part.end());
    if (from == writes.end()) return false;
    from += static_cast<long>(part.size());
  }
  return true;
}

int Occurrences(const Bytes& writes, const Bytes& part) {
  int count = 0;
  for (auto at = writes.begin();; at += static_cast<long>(part.size())) {
    at = std::search(at, writes.end(), part.begin(), part.end());
    if (at == writes.end()) return count;
    ++count;
  }
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  char digits[4];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x ", byte);
    out += digits;
  }
  return out;
}

int Write(const std::string& directory) {
  for (const Seed& seed : Seeds()) {
    const Bytes bytes = Encode(seed.conversation);
    std::ofstream file(directory + "/" + seed.name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::fprintf(stderr, "receive_seeds: cannot write %s/%s\n", directory.c_str(), seed.name);
      return 1;
    }
  }
  return 0;
}

int Check(const std::string& directory) {
  int argc = 0;
  char** argv = nullptr;
  LLVMFuzzerInitialize(&argc, &argv);
  RecordHostWrites(true);
  int failures = 0;
  for (const Seed& seed : Seeds()) {
    std::ifstream file(directory + "/" + seed.name, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::fprintf(stderr, "%s: missing from %s\n", seed.name, directory.c_str());
      ++failures;
      continue;
    }
    if (bytes != Encode(seed.conversation)) {
      std::fprintf(stderr, "%s: differs from what receive_seeds makes (run: receive_seeds write %s)\n",
                   seed.name, directory.c_str());
      ++failures;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    const Bytes& writes = HostWrites();
    const bool ordered = InOrder(writes, seed.expected);
    const bool counted = (seed.firstCount == 0 || Occurrences(writes, seed.expected[0]) == seed.firstCount) &&
                         ResetCallbacks() == seed.resetCalls;
    std::printf("%-26s %s\n", seed.name, ordered && counted ? "reaches its path" : "MISSES its path");
    if (!ordered || !counted) {
      if (ResetCallbacks() != seed.resetCalls) {
        std::fprintf(stderr, "  the owner's function heard of %u resets\n", ResetCallbacks());
      }
      std::fprintf(stderr, "  the host wrote: %s\n", Hex(writes).c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "write") return Write(argv[2]);
  if (mode == "check") return Check(argv[2]);
  std::fprintf(stderr, "usage: receive_seeds write|check DIR\n");
  return 64;
}
