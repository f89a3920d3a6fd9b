// What the engine counts as bytes, packets, resets and failures pass, for the snapshot
// export. Every field is written under the state lock at a point that already touches the
// same record, so keeping it costs a few additions; nothing in the engine ever reads it back.
//
// Guarded by: StateLock.
#pragma once

#include <cstdint>

#include "module/capacities.h"

namespace tavmux {

// Why a link failed last (the codes of tavmux/snapshot.h).
enum FailureReason : uint8_t {
  kFailureNone = 0,
  kFailureErrorSent = 1,   // detail: the Error code the host sent
  kFailurePeerError = 2,   // detail: the code of the peripheral's Error
  kFailurePort = 3,        // the port failed under a read
  kFailureBringUp = 4,     // detail: minus the bring-up's result
  kFailureHolderDied = 5,  // a process died in the middle of an exchange
  kFailureWrite = 6,       // a data packet could not be written
};

struct PortStats {
  uint64_t bytesOut;
  uint64_t bytesIn;
  uint64_t packetsOut;
  uint64_t packetsIn;
  uint32_t resets;
  uint32_t failures;
  uint32_t replyTimeouts;
  uint32_t lastFailureTick;
  int32_t lastFailureDetail;
  uint8_t lastFailure;       // FailureReason
  // The reason a failure now under way will be counted with, noted where it is found (an
  // Error sent, the peripheral's Error, a port failure) until the receive step gives up.
  uint8_t pendingReason;
  int32_t pendingDetail;
  uint32_t awaitSinceTick;   // when the command whose reply is awaited went out
  uint32_t linkUpTick;       // when the Init reply was accepted
};

struct ChannelStats {
  uint64_t bytesOut;
  uint64_t bytesIn;
  uint64_t packetsOut;
  uint64_t packetsIn;
  uint32_t creditGranted;    // stream: credit units granted to the peripheral since the open
  int32_t openerPid;
  uint64_t openerStart;      // the opener's start time, to tell a reused pid apart
  uint32_t openTick;
  uint32_t lastSendTick;
  uint32_t lastReceiveTick;
};

struct EngineStats {
  PortStats ports[kPortCount];
  ChannelStats stream[kStreamChannelCount];
  ChannelStats packet[kPacketChannelCount];
};

}  // namespace tavmux
