// The virtual port: how libmorven's "sim:" back-end and tavmux-sim talk over a local
// (AF_UNIX, SOCK_STREAM) socket.
//
// Both directions carry frames: kind (1 byte), length (2 bytes, big-endian), payload.
//
// The port is pull-based, so that a port open is usable from every process of its user: the
// peripheral side keeps all port state (mode, link, the bytes it has for the host) in a
// session, and every connection that joined the session sees the same port. The host asks,
// the peripheral answers; nothing is ever sent unasked except kGone. Every request gets
// exactly one answer, in order, and a call counts as done only when its answer came, so
// calls made one after the other over different connections take effect in that order.
//
//   request (host)          payload              answer (peripheral)   payload
//   kOpen                   none                 kOpened               4-byte token, 1..kMaxToken
//   kJoin                   4-byte token         kJoined               none
//   kData                   bytes (1..65535)     kWritten              none
//   kRead                   2-byte count         kData                 0..count bytes waiting
//   kWait                   4-byte ms            kWaitDone             1 byte: 1 bytes wait, 0 time-out
//   kSetMode                1 byte, the mode     kModeAck              1 byte: 0 accepted, else refused
//   kDeviceIdRequest        none                 kDeviceIdAnswer       the answer as a port delivers it
//                                                                      (2-byte big-endian length, then
//                                                                      the text), at most 255 bytes
//   kClose                  none                 kClosed               none
//
// A server may refuse a connection or an open past its limits (too many sessions or
// connections of the user): it answers kRefused, whose payload is the reason as text, and
// hangs up. It also hangs up on a connection that sends more requests than it answers
// meanwhile, or leaves its answers unread, past a bound (kMaxBacklog).
//
// Integers are big-endian. A connection starts unbound: it must kOpen a new session or
// kJoin an existing one before anything else. Any request on a connection whose session is
// gone (closed through any connection, or never there) is answered with kGone instead, and
// when a session is closed every other connection of it gets one unasked kGone and is
// hung up. kWait answers as soon as bytes are waiting, or when its time has passed.
//
// Open flags: kOpen may carry one byte of flags, kJoin one after its token.
//   kOpenKeep (kOpen only): the session outlives its last connection by the server's grace
//     period, so that another process of the user can still join it; without it the session
//     ends when its last connection goes. Either way kClose ends it at once.
//   kOpenRings: the data path is a pair of shared-memory rings (vport/vport_ring.h). The
//     answer (kOpened: token, a 1-byte ring version and the connection's 1-byte host slot;
//     kJoined: the version and the slot) then carries three descriptors (SCM_RIGHTS): the
//     ring object, the server's wake-up eventfd, and this connection's own eventfd, which
//     the server writes when bytes came for a host that armed its slot (vport_ring.h). In such
//     a session kData, kRead and kWait are not used: bytes go through the rings, and every
//     request on the socket first takes what the host put in them, so that calls keep their
//     order. A server without rings answers as if no flag was given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavmux::vport {

// Requests.
constexpr uint8_t kOpen = 'O';
constexpr uint8_t kJoin = 'J';
constexpr uint8_t kData = 'D';  // also the answer to kRead
constexpr uint8_t kRead = 'R';
constexpr uint8_t kWait = 'T';
constexpr uint8_t kSetMode = 'M';
constexpr uint8_t kDeviceIdRequest = 'Q';
constexpr uint8_t kClose = 'C';
// Answers.
constexpr uint8_t kOpened = 'o';
constexpr uint8_t kJoined = 'j';
constexpr uint8_t kWritten = 'W';
constexpr uint8_t kWaitDone = 'Y';
constexpr uint8_t kModeAck = 'K';
constexpr uint8_t kDeviceIdAnswer = 'A';
constexpr uint8_t kClosed = 'c';
constexpr uint8_t kGone = 'X';
constexpr uint8_t kRefused = 'N';  // to kOpen, or unasked to a connection past the limit

// Open flags.
constexpr uint8_t kOpenRings = 1;
constexpr uint8_t kOpenKeep = 2;

constexpr int kFrameHeaderSize = 3;
constexpr uint32_t kMaxFramePayload = 65535;
constexpr uint32_t kMaxDeviceIdAnswer = 255;
// Bytes of frames one side may hold for the other, unanswered or unread, before it gives up
// on the connection: a peer that keeps to one request at a time never comes near it.
constexpr size_t kMaxBacklog = 4 * (kFrameHeaderSize + kMaxFramePayload);
// What one server keeps for its user at once (it serves its own user only): sessions, each
// with its rings, and connections.
constexpr size_t kMaxSessions = 128;
constexpr size_t kMaxConnections = 512;
// Session tokens fit in 29 bits, so that a libmorven handle (token * 4 + port index) stays a
// positive 32-bit value.
constexpr uint32_t kMaxToken = (1u << 29) - 1;

}  // namespace tavmux::vport
