// A second process on the channels of a link the test process opened. It joins the module,
// prints "ready", and runs one command per line read from the FIFO named by argv[1],
// printing one answer line each (ids and seeds in hexadecimal):
//   attach ID               -> "attach RESULT"
//   close ID                -> "close RESULT"
//   write ID LENGTH SEED    -> "write SENT": LENGTH bytes of the test pattern from SEED on a
//                              stream channel, polling while the credit is spent
//   queue ID LENGTH SEED    -> "queue RESULT": the pattern parked in this process's staging
//                              buffer, as a write without credit parks it
//   read ID                 -> "read LENGTH HASH": the next packet, polling until one is held
//   echo ID COUNT AHEAD     -> "echo ANSWERED": COUNT packets of kEchoLength bytes of the
//                              pattern from seed 0, 1, ... to an echoing socket, at most
//                              AHEAD of them unanswered; ANSWERED counts the answers that came
//                              back, in order, byte for byte, before the first that did not
//                              (or a negative code of a failed call)
//   quit                    -> leaves the module and exits
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "data_pattern.h"
#include "module/module.h"
#include "support/command_child.h"

namespace {

using namespace tavmux;
using tavmux::test::Answer;

bool Expired(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start > std::chrono::seconds(30);
}

int32_t WriteAll(uint32_t id, uint32_t length, uint32_t seed) {
  const std::vector<uint8_t> bytes = test::PatternBytes(length, seed);
  uint32_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (sent < length && !Expired(start)) {
    const auto chunk = static_cast<int32_t>(std::min<uint32_t>(length - sent, 65535));
    const int32_t n = ChannelWrite(id, bytes.data() + sent, chunk, 0, 0);
    if (n < 0) return n;
    sent += static_cast<uint32_t>(n);
    if (n < chunk) PollChannels();
  }
  return static_cast<int32_t>(sent);
}

std::string ReadPacket(uint32_t id) {
  std::vector<uint8_t> buffer(65535);
  const auto start = std::chrono::steady_clock::now();
  int32_t n = -15;
  while (n == -15 && !Expired(start)) {
    PollChannels();
    n = ChannelRead(id, buffer.data(), 65535, 0, 0);
  }
  const uint64_t hash = n > 0 ? test::Fnv(buffer.data(), static_cast<std::size_t>(n)) : 0;
  return "read " + std::to_string(n) + " " + std::to_string(hash);
}

constexpr uint32_t kEchoLength = 1024;

// Writes may run ahead of the channel's credit: a write that parks its packet counts as
// sent, and one refused with 0 (this process's packet is still parked) is tried again.
int32_t EchoPackets(uint32_t id, uint32_t count, uint32_t ahead) {
  std::vector<uint8_t> back(65535);
  uint32_t written = 0;
  uint32_t answered = 0;
  const auto start = std::chrono::steady_clock::now();
  while (answered < count && !Expired(start)) {
    if (written < count && written - answered < ahead) {
      const std::vector<uint8_t> request = test::PatternBytes(kEchoLength, written);
      const int32_t n = ChannelWrite(id, request.data(), kEchoLength, 0, 0);
      if (n < 0) return n;
      if (n == static_cast<int32_t>(kEchoLength)) ++written;
    }
    PollChannels();
    const int32_t n = ChannelRead(id, back.data(), 65535, 0, 0);
    if (n == -15) continue;
    if (n < 0) return n;
    const std::vector<uint8_t> expected = test::PatternBytes(kEchoLength, answered);
    if (n != static_cast<int32_t>(kEchoLength) || !std::equal(expected.begin(), expected.end(), back.begin())) {
      break;
    }
    ++answered;
  }
  return static_cast<int32_t>(answered);
}

void Run(const std::string& line) {
  char command[32] = {};
  unsigned long id = 0;
  unsigned long length = 0;
  unsigned long seed = 0;
  const int fields = std::sscanf(line.c_str(), "%31s %lx %lx %lx", command, &id, &length, &seed);
  const auto channel = static_cast<uint32_t>(id);
  const std::string name = command;
  if (fields >= 2 && name == "attach") {
    Answer("attach " + std::to_string(ChannelAttach(channel)));
  } else if (fields >= 2 && name == "close") {
    Answer("close " + std::to_string(ChannelClose(channel)));
  } else if (fields == 4 && name == "write") {
    Answer("write " + std::to_string(WriteAll(channel, static_cast<uint32_t>(length),
                                              static_cast<uint32_t>(seed))));
  } else if (fields == 4 && name == "queue") {
    const std::vector<uint8_t> bytes =
        test::PatternBytes(static_cast<uint32_t>(length), static_cast<uint32_t>(seed));
    LockState();
    int32_t result = -10;
    if (IsValidChannelId(channel) != 0 && !IsStreamSlot(ChannelSlot(channel))) {
      const int index = State().portLinks[ChannelPort(channel)].channelMap[ChannelSlot(channel)];
      result = QueuePacket(State().packetChannels[index], bytes.data(),
                           static_cast<uint16_t>(length));
    }
    UnlockState();
    Answer("queue " + std::to_string(result));
  } else if (fields == 4 && name == "echo") {
    Answer("echo " + std::to_string(EchoPackets(channel, static_cast<uint32_t>(length),
                                                static_cast<uint32_t>(seed))));
  } else if (fields >= 2 && name == "read") {
    Answer(ReadPacket(channel));
  } else {
    Answer("unknown " + line);
  }
}

}  // namespace

int main(int argc, char** argv) { return tavmux::test::RunCommandChild(argc, argv, Run); }
