// The virtual port: how libmorven's "sim:" back-end and tavmux-sim talk over a local
// (AF_UNIX, SOCK_STREAM) socket.
//
// Both directions carry frames: kind (1 byte), length (2 bytes, big-endian), payload.
// Data bytes travel in kData frames; a frame boundary means nothing to the port, which
// delivers data bytes as one stream. The two escapes travel out of band:
//
//   host -> peripheral   kData     payload: bytes written to the port (1..65535)
//                        kSetMode  payload: 1 byte, the mode
//                        kDeviceIdRequest  payload: none
//   peripheral -> host   kData     payload: bytes the peripheral sends
//                        kModeAck  payload: 1 byte, 0 accepted, else refused
//                        kDeviceIdAnswer   payload: the answer as a port delivers it
//                                  (2-byte big-endian length, then the text), at most 255
//
// Every kSetMode gets one kModeAck and every kDeviceIdRequest one kDeviceIdAnswer, in
// order; data frames may come before, between and after them.
#pragma once

#include <cstdint>

namespace tavmux::vport {

constexpr uint8_t kData = 'D';
constexpr uint8_t kSetMode = 'M';
constexpr uint8_t kDeviceIdRequest = 'Q';
constexpr uint8_t kModeAck = 'K';
constexpr uint8_t kDeviceIdAnswer = 'A';

constexpr int kFrameHeaderSize = 3;
constexpr uint32_t kMaxFramePayload = 65535;
constexpr uint32_t kMaxDeviceIdAnswer = 255;

}  // namespace tavmux::vport
