// Every fixed capacity and fixed value of the module, in one place.
#pragma once

#include <cstdint>

namespace tavmux {

constexpr int kPortCount = 3;                 // LPT1, LPT2, LPT3 as indexes 0, 1, 2
constexpr int kSocketEntriesPerPort = 10;     // peripheral sockets configured per link life
constexpr int kHostSocketsPerPort = 20;       // channelMap slots: 10 stream, 10 packet
constexpr int kStreamSlots = 10;              // slots 0..9, host sockets 0x80..0x89
constexpr int kStreamChannelCount = 10;       // shared by all ports
constexpr int kPacketChannelCount = 10;       // shared by all ports
constexpr uint8_t kFirstHostSocket = 0x80;
constexpr uint8_t kFirstPacketHostSocket = 0x8A;
constexpr uint8_t kLastHostSocket = 0x93;

constexpr int kHoldersPerChannel = 8;       // processes recorded as holding one channel
constexpr int kTracerSlots = 8;               // tracers attached at once, all ports together

constexpr uint8_t kNoReplyAwaited = 255;
constexpr uint16_t kPollStart = 16;
constexpr uint16_t kPollStop = 17;
constexpr uint16_t kPollIdle = 18;
constexpr uint16_t kPollActive = 19;

// Timing defaults, in milliseconds.
constexpr uint32_t kDefaultPacketTimeout = 5000;
constexpr uint32_t kDefaultMinPollInterval = 10000;
constexpr uint32_t kDefaultMaxPollInterval = 10000;

constexpr const char* kPortNames[kPortCount] = {"LPT1", "LPT2", "LPT3"};

}  // namespace tavmux
