// Feeds arbitrary peripheral bytes to the receive path of an initialised link.
//
// Input: byte 0 chooses the situation (which reply is awaited, which channel records
// exist, whether the port fails once its bytes run out, poll or reply wait); the rest is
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

void AddChannel(int slot, uint8_t peerSocket) {
  SharedState& state = State();
  PortLink& link = state.portLinks[0];
  if (IsStreamSlot(slot)) {
    StreamChannel& channel = state.streamChannels[0];
    channel.inUse = 1;
    channel.open = 1;
    channel.peerSocket = peerSocket;
    channel.socketEntry = 0;
    channel.channelId = MakeChannelId(0, kFirstHostSocket + slot);
    link.channelMap[slot] = 0;
  } else {
    PacketChannel& channel = state.packetChannels[0];
    channel.inUse = 1;
    channel.open = 1;
    channel.peerSocket = peerSocket;
    channel.socketEntry = 0;
    channel.nextRead = -1;
    channel.channelId = MakeChannelId(0, kFirstHostSocket + slot);
    link.channelMap[slot] = 0;
  }
  ++link.channelCount;
  ++state.openChannelCount;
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
  if (size < 1) return 0;
  const uint8_t situation = data[0];
  memory = MemoryPort{};
  memory.data = data + 1;
  memory.size = size - 1;
  memory.failAtEnd = (situation & 0x08) != 0;
  memory.now = 0xFFFFF000u;  // let the clock wrap during long waits

  LockState();
  ResetState();
  PortLink& link = State().portLinks[0];
  link.port = OpenComm("LPT1", -1);
  link.initialized = (situation & 0x80) != 0 ? 0 : 1;
  link.awaitedReply = kAwaited[situation & 0x07];
  link.pendingSocketEntry = 0;
  link.sockets[0] = SocketEntry{1, 2048, 1024, 2, 0};
  if ((situation & 0x10) != 0) AddChannel(0, 2);
  if ((situation & 0x20) != 0) AddChannel(10, 3);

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
    }
  }
  if (State().portLinks[0].port != 0 || State().portLinks[0].initialized != 0) LinkReset(0, false);
  // Records the reset could not release (a link that never came up) go by hand.
  ResetState();
  UnlockState();
  return 0;
}
