// Feeds arbitrary peripheral bytes to the receive path of an initialised link.
//
// Input: byte 0 chooses the situation (which reply is awaited, which channel records
// exist, whether the port fails once its bytes run out, poll or reply wait); byte 1 the
// shape of the channels (ring size, receive buffers, payload size, credit, whether the
// caller reads between packets, so that the data paths store, wrap and refuse); the rest is
// what the peripheral sends. The port lives in memory: reads take the input, writes are
// accepted whole, and waits move a fake clock instead of sleeping, so every time-out passes
// at once. Each run ends with the link reset and the state put back as it started.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "channels/buffers.h"
#include "channels/transfer.h"
#include "imports/port_io.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "platform/platform.h"

namespace tavmux {
namespace {

constexpr int32_t kHandle = 3;

struct MemoryPort {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  bool failAtEnd = false;
  bool open = false;
  uint32_t lastError = 0;
  uint32_t now = 0;
};
MemoryPort memory;

uint32_t FakeTick() { return memory.now; }

int32_t OpenComm(const char*, int32_t) {
  memory.open = true;
  return kHandle;
}
int32_t CloseComm(int32_t) {
  memory.open = false;
  return 1;
}
int32_t ReadComm(int32_t port, void* buffer, uint32_t count, uint32_t* received) {
  *received = 0;
  if (port != kHandle || !memory.open) {
    memory.lastError = 1;
    return 0;
  }
  const std::size_t left = memory.size - memory.at;
  const std::size_t n = count < left ? count : left;
  if (n > 0) std::memcpy(buffer, memory.data + memory.at, n);
  memory.at += n;
  *received = static_cast<uint32_t>(n);
  memory.now += 1;  // every read costs a little time, so that no loop can run forever
  if (n == count) {
    memory.lastError = 0;
    return 1;
  }
  memory.lastError = memory.failAtEnd && memory.at == memory.size ? 5 : 512;
  return 0;
}
int32_t WriteComm(int32_t port, const void*, uint32_t count, uint32_t* written) {
  *written = port == kHandle && memory.open ? count : 0;
  return *written == count ? 1 : 0;
}
int32_t EscapeComm(int32_t port, uint32_t, void*, void*) { return port == kHandle ? 1 : 0; }
uint32_t LastError(int32_t) { return memory.lastError; }
int32_t WaitForInput(int32_t, uint32_t timeoutMs) {
  if (memory.at < memory.size) return 1;
  memory.now += timeoutMs;
  return 0;
}

constexpr PortIo kMemoryTable = {OpenComm, CloseComm, ReadComm, WriteComm,
                                 EscapeComm, LastError, WaitForInput};

constexpr std::array<uint8_t, 8> kAwaited = {255, 0, 1, 2, 3, 4, 7, 8};

void ResetState() {
  SharedState& state = State();
  for (PortLink& link : state.portLinks) {
    link = PortLink{};
    for (int32_t& entry : link.channelMap) entry = -1;
    link.awaitedReply = kNoReplyAwaited;
  }
  for (StreamChannel& channel : state.streamChannels) channel = StreamChannel{};
  for (PacketChannel& channel : state.packetChannels) channel = PacketChannel{};
  state.openChannelCount = 0;
  state.hostWindow = 0;
}

// What byte 1 chooses.
struct Shape {
  uint16_t ringUnits;      // 0: no ring
  uint8_t bufferCount;     // receive buffers of the packet channel
  uint16_t maxRecv;        // the socket's receive payload
  uint16_t sendCredit;     // credit both channels start with
  bool readBetween;        // the caller reads after every packet handled
};

Shape ShapeOf(uint8_t byte) {
  constexpr std::array<uint16_t, 4> kMaxRecv = {16, 100, 1024, 7};
  constexpr std::array<uint16_t, 4> kCredit = {0, 1, 0xFFFF, 0xFF00};
  return Shape{static_cast<uint16_t>(byte & 0x03), static_cast<uint8_t>((byte & 0x04) != 0 ? 2 : 1),
               kMaxRecv[(byte >> 3) & 0x03], kCredit[(byte >> 6) & 0x03], (byte & 0x20) != 0};
}

// The buffers made for this run, whose names go with it.
std::array<BufferId, 4> made{};

void MakeBuffer(platform::BufferHandle* slot, uint32_t size, uint8_t hostSocket, int32_t serial,
                BufferId* id, void** view = nullptr) TAVMUX_REQUIRES(StateLock) {
  BufferId madeId = 0;
  void* mapped = MakeSharedBuffer(slot, size, 0, hostSocket, serial, BufferMode::Create, &madeId);
  if (mapped == nullptr) return;
  for (BufferId& entry : made) {
    if (entry == 0) {
      entry = madeId;
      break;
    }
  }
  if (id != nullptr) *id = madeId;
  if (view != nullptr) *view = mapped;
}

void AddChannel(int slot, uint8_t peerSocket, const Shape& shape) TAVMUX_REQUIRES(StateLock) {
  SharedState& state = State();
  PortLink& link = state.portLinks[0];
  ProcessBuffers& buffers = Process().buffers;
  const auto hostSocket = static_cast<uint8_t>(kFirstHostSocket + slot);
  if (IsStreamSlot(slot)) {
    StreamChannel& channel = state.streamChannels[0];
    channel.inUse = 1;
    channel.open = 1;
    channel.peerSocket = peerSocket;
    channel.socketEntry = 0;
    channel.sendCredit = shape.sendCredit;
    channel.channelId = MakeChannelId(0, hostSocket);
    if (shape.ringUnits != 0) {
      const auto size = static_cast<uint16_t>(shape.ringUnits * shape.maxRecv);
      MakeBuffer(&buffers.ringHandle[0], size, hostSocket, kRingSerial, &channel.bufBase);
      if (channel.bufBase != 0) {
        channel.bufSize = size;
        channel.bufEnd = size;
        channel.flags = 1;
      }
    }
    link.channelMap[slot] = 0;
  } else {
    PacketChannel& channel = state.packetChannels[0];
    PacketBufferSet& set = buffers.packetSets[0];
    channel.inUse = 1;
    channel.open = 1;
    channel.peerSocket = peerSocket;
    channel.socketEntry = 0;
    channel.nextRead = -1;
    channel.sendCredit = shape.sendCredit;
    channel.channelId = MakeChannelId(0, hostSocket);
    channel.bufferCount = shape.bufferCount;
    MakeBuffer(&set.recvHandle[0], shape.maxRecv, hostSocket, kRecvSerial0, &channel.recvBuf[0]);
    if (shape.bufferCount == 2) {
      MakeBuffer(&set.recvHandle[1], shape.maxRecv, hostSocket, kRecvSerial1, &channel.recvBuf[1]);
    }
    MakeBuffer(&set.stagingHandle, link.sockets[0].maxSendPayload + 8u, hostSocket,
               kFirstStagingSerial, nullptr, &set.stagingView);
    channel.mappingSerial = kFirstStagingSerial + 1;
    // A packet waits in the queue, for a Credit command or a read to send.
    const uint8_t parked[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    (void)QueuePacket(channel, parked, sizeof(parked));
    link.channelMap[slot] = 0;
  }
  ++link.channelCount;
  ++state.openChannelCount;
}

// What a caller would do between two packets: take bytes and packets out.
void ReadBetween(int step) TAVMUX_REQUIRES(StateLock) {
  static uint8_t buffer[2048];
  const PortLink& link = State().portLinks[0];
  if (link.channelMap[0] == 0 && IsValidChannelId(0x80) != 0) {
    (void)StreamRead(0x80, buffer, (step * 37) % 50 + 1, 0, 0);
  }
  if (link.channelMap[10] == 0 && IsValidChannelId(0x8A) != 0) {
    (void)PacketRead(0x8A, buffer, static_cast<uint16_t>(step % 3 == 0 ? 8 : sizeof(buffer)), 0, 0);
  }
}

// Lets go of this run's buffers whatever the reset could release (after the lock: the view
// table is this process's own).
void DropBuffers() {
  CloseProcessBuffers();
  for (BufferId& id : made) {
    if (id != 0) platform::RemoveBufferName(BufferName(id).c_str());
    id = 0;
  }
}

}  // namespace
}  // namespace tavmux

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[64];
  std::snprintf(name, sizeof(name), "fuzz%d", static_cast<int>(getpid()));
  setenv("TAVMUX_NAMESPACE", name, 1);
  setenv("TAVMUX_REGISTRY", "/nonexistent/registry.reg", 1);
  tavmux::platform::ResetNamespaceForTests();
  if (!tavmux::ModuleAttach(0)) {
    std::fprintf(stderr, "receive_fuzz: the module cannot attach\n");
    std::abort();
  }
  // Leave the namespace clean when the fuzzer exits.
  std::atexit([] { tavmux::ModuleDetach(); });
  tavmux::SetPortIo(&tavmux::kMemoryTable);
  tavmux::platform::SetTickSource(tavmux::FakeTick);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavmux;
  if (size < 2) return 0;
  const uint8_t situation = data[0];
  const Shape shape = ShapeOf(data[1]);
  memory = MemoryPort{};
  memory.data = data + 2;
  memory.size = size - 2;
  memory.failAtEnd = (situation & 0x08) != 0;
  memory.now = 0xFFFFF000u;  // let the clock wrap during long waits

  LockState();
  ResetState();
  PortLink& link = State().portLinks[0];
  link.port = OpenComm("LPT1", -1);
  link.initialized = (situation & 0x80) != 0 ? 0 : 1;
  link.awaitedReply = kAwaited[situation & 0x07];
  link.pendingSocketEntry = 0;
  link.sockets[0] = SocketEntry{1, 2048, shape.maxRecv, 2, 0};
  if ((situation & 0x10) != 0) AddChannel(0, 2, shape);
  if ((situation & 0x20) != 0) AddChannel(10, 3, shape);

  uint8_t waitSocket = 0;
  if ((situation & 0x10) != 0 && (link.awaitedReply == 1 || link.awaitedReply == 2 ||
                                  link.awaitedReply == 3 || link.awaitedReply == 4)) {
    waitSocket = 0x80;
  }
  if ((situation & 0x40) != 0 && link.awaitedReply != kNoReplyAwaited) {
    (void)AwaitReply(0, waitSocket, static_cast<uint8_t>(link.awaitedReply | 0x80));
  } else {
    // Polls until the port is empty or the link is gone; each step takes at least one
    // byte or reports Nothing.
    for (int step = 0; step < 4096 && State().portLinks[0].port != 0; ++step) {
      uint8_t code = 0;
      const ReceiveOutcome outcome = ReceivePacket(0, &code, 0);
      if (outcome == Nothing || outcome == Failed) break;
      if (shape.readBetween) ReadBetween(step);
    }
  }
  if (State().portLinks[0].port != 0 || State().portLinks[0].initialized != 0) LinkReset(0, false);
  // Records and buffers the reset could not release (a link that never came up) go by hand.
  ResetState();
  UnlockState();
  DropBuffers();
  return 0;
}
