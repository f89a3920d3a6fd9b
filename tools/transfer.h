// Channels of a host: open one to a peripheral socket, stream bytes into it, read a stream
// or packets out of it, all driven by the host loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tavmux/applet.h>

#include "host_core.h"

namespace tavmux::host {

constexpr int kStreamKind = 1;
constexpr int kPacketKind = 2;
constexpr uint32_t kPrintSocket = 2;   // where a print job goes
constexpr uint32_t kLastSocket = 255;  // peripheral sockets are one byte

// The outcome of a host operation: a sysexits code (0 when done) and what to tell the user.
struct Outcome {
  int code = 0;
  std::string message;
};

struct Channel {
  ChannelHandle* handle = nullptr;
  std::string port;
  uint32_t socket = 0;
  int kind = kStreamKind;
};

// A channel that will be read gets receive buffers: a ring of the largest size for a
// stream, a second packet buffer (and credit for the peripheral) for packets.
Outcome OpenChannel(Host& host, const std::string& port, uint32_t socket, int kind, bool forReading,
                    Channel& channel);
void CloseChannel(Channel& channel);

// Progress of a transfer, told at most every few hundred milliseconds and once at the end.
struct Progress {
  uint64_t bytes = 0;
  uint64_t total = 0;  // 0 when unknown
  uint64_t packets = 0;  // whole packets read from a packet channel
  uint64_t startMs = 0;
  uint64_t startUs = 0;  // when set, the start on the fine clock (NowUs), taken before startMs
  uint64_t lastUs = 0;   // when the last bytes moved (NowUs); 0 before any
};
using ProgressSink = std::function<void(const Progress&, bool last)>;

// One write that does not wait: as much of `data` as the channel's credit lets out now goes
// into it, `written` bytes.
Outcome WriteNow(Channel& channel, const unsigned char* data, std::size_t size, std::size_t& written);
// One read that does not wait: at most `size` of the bytes (or one packet) the channel holds
// now, `got` bytes.
Outcome ReadNow(Channel& channel, unsigned char* buffer, std::size_t size, std::size_t& got);

// Writes everything `input` yields (read from a file descriptor until its end) into a
// stream channel.
Outcome SendStream(Host& host, Channel& channel, int input, uint64_t total, Progress& progress,
                   const ProgressSink& sink);
// Writes one buffer into a stream channel.
Outcome SendBytes(Host& host, Channel& channel, const void* data, std::size_t size,
                  Progress& progress, const ProgressSink& sink);

struct ReceiveLimits {
  uint64_t count = 0;       // bytes (stream) or packets (packet channel); 0: no limit
  uint32_t timeoutMs = 0;   // longest pause without data; 0: no limit
};
// Reads from the channel and hands each piece (a stream's bytes, or one whole packet) to
// `deliver`, which returns false when it cannot take it.
Outcome Receive(Host& host, Channel& channel, const ReceiveLimits& limits, Progress& progress,
                const std::function<bool(const unsigned char*, std::size_t)>& deliver);

// Text of a negative result of the module's channel operations.
std::string ResultText(int32_t result);

}  // namespace tavmux::host
