// The records every process of the namespace shares, and the per-process state.
//
// One SharedState exists per namespace. It sits in the shared segment "STATE" behind the
// state lock; every process maps it at attach. The layout keeps the field order and widths
// of the module's data model. Fields that would hold addresses of shared buffers hold
// buffer identities and offsets instead, since a raw pointer means nothing in another
// process: each process turns them into its own addresses through its table of views.
//
// Guarded by: StateLock (LockState/UnlockState), except where a field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/capacities.h"
#include "module/stats.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace tavmux {

using WindowHandle = platform::WindowHandle;  // 32-bit, 0 for none
using ChannelId = uint16_t;                  // port index × 256 + host socket
// Which channel, of all that have had a ChannelId, a record holds: issued at every open from
// one counter of the namespace, never 0. A ChannelId comes back at the next open after its
// channel closes; its generation does not (for 65535 opens).
using ChannelGeneration = uint16_t;
// Identity of a shared buffer: the number of its name, 0 for none.
using BufferId = uint32_t;

struct PeripheralSlot {
  // Written without the lock by the applet layer and enumeration (plain reads and writes).
  uint32_t offline;
  uint32_t offlineSince;
  char expectedModel[128];
  char model[128];
  uint32_t mlcCapable;
  uint32_t sharedOpen;
  uint16_t sharedChannelId;
  ChannelGeneration sharedGeneration;  // of the channel sharedChannelId named when it was set
};

struct SocketEntry {
  uint32_t inUse;
  uint16_t maxSendPayload;
  uint16_t maxRecvPayload;
  uint8_t socketId;
  uint8_t statusLevel;
};

struct PortLink {
  SocketEntry sockets[kSocketEntriesPerPort];
  int32_t channelMap[kHostSocketsPerPort];  // -1: host socket free
  uint32_t trelmarkPeripheral;
  uint32_t initialized;
  uint32_t errorSent;
  uint32_t resetting;
  int32_t pendingSocketEntry;
  int32_t port;  // port handle of the port I/O library; 0 when closed
  uint8_t peerRevision;
  uint8_t channelCount;
  uint8_t awaitedReply;  // kNoReplyAwaited when none
};

struct StreamChannel {
  uint32_t inUse;
  BufferId bufBase;    // the receive ring's buffer; 0 when there is none
  uint32_t writePtr;   // offset into the ring
  uint32_t readPtr;    // offset into the ring
  uint32_t bufEnd;     // offset one past the ring's end (= bufSize)
  uintptr_t callback;  // a real function address, called only in the opening process
  uint32_t open;
  int32_t socketEntry;
  uint32_t readerWaiting;
  int32_t creditRequests;
  uint32_t creditWaitStarted;
  uint32_t creditWaitSince;
  WindowHandle notifyWindow;
  WindowHandle waitWindow;
  WindowHandle callbackWindow;
  uint32_t notifyParam;
  ChannelId channelId;
  ChannelGeneration generation;
  uint16_t bufSize;
  uint16_t bytesAvailable;
  uint16_t bytesConsumed;
  uint16_t sendCredit;
  uint16_t notifyMessage;
  uint8_t peerSocket;
  uint8_t flags;  // bit 0: the receive ring exists
};

struct PacketChannel {
  uint32_t inUse;
  BufferId recvBuf[2];
  BufferId queueHead;  // staging buffer of the first queued packet, 0 when empty
  BufferId queueTail;
  uintptr_t callback;
  uint32_t open;
  int32_t socketEntry;
  int32_t nextRead;
  int32_t mappingSerial;
  WindowHandle notifyWindow;
  WindowHandle waitWindow;
  WindowHandle callbackWindow;
  uint32_t notifyParam;
  ChannelId channelId;
  ChannelGeneration generation;
  uint16_t sendCredit;
  uint16_t notifyMessage;
  uint16_t recvLen[2];
  // Credit towards the peripheral, which may send one packet per unit. Only what the free
  // receive buffers can take is granted: `grantedCredit` is what it holds and has not used;
  // the unit each written packet would give beyond that is `withheldCredit`, given by a
  // Credit command when a read frees a buffer.
  uint16_t grantedCredit;
  uint16_t withheldCredit;
  uint8_t peerSocket;
  uint8_t bufferCount;
  uint8_t queuedCount;
};

struct SharedState {
  int32_t transportUsers;  // without the lock (applet layer)
  int32_t releasePort;     // without the lock (enumeration)
  PeripheralSlot peripheralSlots[kPortCount];
  PortLink portLinks[kPortCount];
  StreamChannel streamChannels[kStreamChannelCount];
  PacketChannel packetChannels[kPacketChannelCount];
  WindowHandle hostWindow;  // without the lock (MLCSetup, MLCCleanup)
  uint32_t configLoaded;
  uint16_t openChannelCount;
  uint32_t setupDone;  // without the lock (MLCSetup, MLCCleanup)
  uint32_t replenishBusy;
  uint16_t pollState;  // kPollIdle or kPollActive
  ChannelGeneration lastGeneration;  // the generation the last open issued
};

// An exchange (ConfigSocket, OpenChannel, CloseChannel, Credit, CreditRequest) whose requester
// awaits the reply without holding the state lock, so that the other processes of the link go
// on meanwhile. While it is active nobody else starts an exchange on the port or polls it;
// whoever holds the lock and reads the port first takes the reply for the requester (as the
// requester would), and the requester finds it here. It stays active until the requester has
// finished with the reply, so that a requester that dies after its reply was taken still
// leaves its half-done open or close to be put right (ForgetDeadRequester).
// Guarded by the state lock, except `token`.
struct ExchangeInFlight {
  platform::ProcessLock token;  // held by the requester throughout: Busy while it lives
  uint32_t serial;              // counts the exchanges of the port
  uint32_t started;             // tick count when the request went out
  uint8_t active;               // 1 while the requester waits for the reply of `serial`
  uint8_t done;                 // 1 once that reply was taken, by anyone
  uint8_t result;               // then: 0 accepted, 1 refused or never came
  uint8_t waitSocket;           // the requester's host socket, for whoever takes its reply
  uint8_t command;              // the command whose reply is awaited
  uint32_t finished;            // bumped whenever an exchange ends (a word to sleep on)
};

struct TracerSlot {
  platform::ProcessStamp process;  // pid 0: free
  int32_t port;
  uint32_t serial;                 // makes the handle of a slot taken again differ
};

// The processes that hold a channel: its opener and each process that attached it. A channel
// whose holders have all died belongs to nobody and is closed by the next open. When more
// processes attach than there are places, the channel is never taken for abandoned.
struct ChannelHolders {
  platform::ProcessStamp processes[kHoldersPerChannel];  // pid 0: free place
  uint8_t overflow;
};

// In StateSegment::writeInFlight beside the call's length: the call begins a data packet.
constexpr uint32_t kWriteStartsPacket = 1u << 16;

// How far the orderly end of a port's link has come (StateSegment::linkEnding).
enum LinkEndStep : uint8_t {
  kLinkEndNone = 0,      // no end under way
  kLinkEndExit = 1,      // the Exit is going out or its reply is awaited
  kLinkEndIdleMode = 2,  // the Exit exchange is over; the idle mode, the zero byte and the close follow
};

// What the last poll that found every link idle saw, for the polls after it that take no
// lock: while no holder has taken the state lock since (`generation` still equals
// StateSegment::lockGeneration), the shared state is as that poll left it, and only the
// ports can have changed. Written under the state lock, read without it, atomically.
struct IdlePollProof {
  uint64_t generation;           // the lockGeneration of that poll; 0: none
  int32_t ports[kPortCount];     // the handles that poll read, 0 for a port it skipped
};

// The shared segment: the lock beside the record it guards, and what the next holder needs to
// put right after a holder that died.
struct StateSegment {
  platform::ProcessLock stateLock;
  // Bumped by every LockState, on the cache line that taking the lock writes anyway; read
  // without the lock (IdlePollProof). Accessed atomically.
  uint64_t lockGeneration;
  IdlePollProof idleProof;
  SharedState state;
  ExchangeInFlight exchanges[kPortCount];
  // Per port: payload bytes of a data packet whose header went out and whose payload has not
  // yet gone out in full. A port session outlives a process that dies, so a packet cut short
  // there would leave the peripheral taking the next packets as its payload.
  uint16_t payloadOwed[kPortCount];
  // Per port: the length of the port write call under way, from before the call until its
  // outcome is booked in payloadOwed (0: none). A port call hands its bytes on whole or not
  // at all, so a holder killed inside one leaves either outcome, and only this tells the
  // next holder which bytes of an open packet are in doubt.
  uint32_t writeInFlight[kPortCount];  // the length, and kWriteStartsPacket
  // Per port: how far the orderly end of the link has come (LinkEndStep), from before the
  // Exit goes out until the link is marked down. A holder killed in between leaves a link
  // that still looks up to everybody else.
  uint8_t linkEnding[kPortCount];
  // Per port: 1 + the slot of the channel being opened, from its allocation until its open
  // has ended (0: none). A reset meanwhile, by whichever process, closes that channel without
  // a notice to its owner: the open's result tells it (and an open that then starts once more
  // hands out a live channel, which a queued reset notice would call gone).
  uint8_t openingSlot[kPortCount];
  // Per port: the wait socket of the reply awaited under the lock (AwaitReply), so that the
  // next holder can take the reply of one that died waiting.
  uint8_t replyWaitSocket[kPortCount];
  // Per port: the count of packets written (stats) when the last request was marked awaited
  // (ExpectReply): still the same, the request never went out.
  uint64_t packetsBeforeRequest[kPortCount];
  // Counters for the snapshot export (module/stats.h).
  EngineStats stats;
  // Tracers (module/trace.h): one bit per port that at least one follows, read at every
  // port read and write; and who they are, so that a dead tracer's slot can be taken back.
  uint32_t traceMask;
  TracerSlot tracers[kTracerSlots];
  ChannelHolders streamHolders[kStreamChannelCount];
  ChannelHolders packetHolders[kPacketChannelCount];
};

// Per process: this process's handles of the shared buffers.
struct PacketBufferSet {
  platform::BufferHandle recvHandle[2];
  platform::BufferHandle stagingHandle;
  void* stagingView;
};
struct ProcessBuffers {
  platform::BufferHandle ringHandle[kStreamChannelCount];
  PacketBufferSet packetSets[kPacketChannelCount];
};

struct ProcessState {
  platform::ModuleInstance moduleInstance;
  uint32_t packetTimeout;
  uint32_t minPollInterval;
  uint32_t maxPollInterval;
  ProcessBuffers buffers;
  StateSegment* segment;  // this process's view of the shared segment; null when not attached
};

// ChannelId encoding. Only the low 16 bits of a wider value count.
constexpr ChannelId MakeChannelId(int port, int hostSocket) {
  return static_cast<ChannelId>((port << 8) | (hostSocket & 0xFF));
}
constexpr int ChannelPort(uint32_t id) { return static_cast<int>((id >> 8) & 0xFF); }
constexpr int ChannelHostSocket(uint32_t id) { return static_cast<int>(id & 0xFF); }
constexpr int ChannelSlot(uint32_t id) { return ChannelHostSocket(id) - kFirstHostSocket; }
constexpr bool IsStreamSlot(int slot) { return slot >= 0 && slot < kStreamSlots; }

// A channel reference: the ChannelId in the low 16 bits, its generation in the high 16. Every
// operation that takes a 32-bit ChannelId takes a reference: with a generation it names that
// one channel and nothing that has its id later; with generation 0 it names whichever channel
// has the id now. Whatever keeps naming a channel over time (a handle, the shared socket-1
// channel, a wait, a queued notice) keeps its reference.
constexpr uint32_t MakeChannelRef(ChannelId id, ChannelGeneration generation) {
  return static_cast<uint32_t>(generation) << 16 | id;
}
constexpr ChannelGeneration RefGeneration(uint32_t ref) {
  return static_cast<ChannelGeneration>(ref >> 16);
}
template <typename Channel>
constexpr uint32_t RefOf(const Channel& channel) {
  return MakeChannelRef(channel.channelId, channel.generation);
}

}  // namespace tavmux
