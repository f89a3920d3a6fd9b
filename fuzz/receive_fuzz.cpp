// Drives the link engine the way its callers do, against a peripheral that sends whatever
// the input says and a port that fails where the input says (layout in receive_input.h).
//
// A run opens stream and packet channels (bring-up with its idle-mode drain and Init,
// ConfigSocket, OpenChannel), writes (CreditRequest when credit is out), reads, polls and
// closes, every step through the module's own locked entries; every reply wait meanwhile
// takes in whatever the peripheral sent. The port lives in memory and the clock is fake:
// waits move the clock instead of sleeping, so every time-out passes at once. The channel
// buffers live in memory too (memory_objects.h), so a run makes no system call for them.
//
// Every run ends with the port's channels closed and the link reset, and then checks that
// nothing is left: no channel record, no port handle, no buffer object, handle or view.
// A run that leaves anything aborts, as a crash does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <tavmux/mlc.h>

#include "applet/attach.h"
#include "channels/buffers.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "imports/peripheral_db.h"
#include "imports/port_io.h"
#include "memory_objects.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "receive_input.h"

namespace tavmux::fuzz {
namespace {

constexpr std::size_t kReadableCapacity = 1 << 16;
constexpr int32_t kFirstHandle = 3;

struct MemoryPort {
  // The peripheral's segments (receive_input.h), and the bytes released so far.
  const uint8_t* segments = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::size_t readStart = 0;
  std::size_t readEnd = 0;
  uint8_t piece = 0;
  bool quiet = false;  // the run is over: nothing more comes
  // The failure the input chose.
  uint32_t calls = 0;
  uint8_t failAt = 0;
  uint8_t failKind = 0;
  bool fired = false;
  // Handles: one open at a time, each open a new number, in this run and the ones after it
  // (the module remembers a handle that went; a number given again would carry that over).
  int32_t nextHandle = kFirstHandle;
  int32_t openHandle = 0;
  uint32_t opens = 0;
  uint32_t closes = 0;
  uint32_t strayCloses = 0;  // closes of a handle that was not open
  uint32_t lastError = 0;
  uint32_t now = 0;
  bool record = false;  // keep what the host writes (the seed check)
};
MemoryPort memory;
uint8_t readable[kReadableCapacity];
std::vector<uint8_t> hostWrites;

uint32_t FakeTick() { return memory.now; }

// A call on a handle that is not the open one fails as the library fails it.
bool NotOpen(int32_t port) {
  if (port != 0 && port == memory.openHandle) return false;
  memory.lastError = VCOMM_ERROR_BAD_HANDLE;
  return true;
}

std::size_t Waiting() { return memory.readEnd - memory.readStart; }

// Makes the next segment readable.
void ReleaseSegment() {
  if (memory.quiet || memory.at >= memory.size) return;
  std::size_t length = memory.segments[memory.at++];
  if ((length & 0x80) != 0) {
    length = (length & 0x7F) << 8;
    if (memory.at < memory.size) length |= memory.segments[memory.at++];
  }
  length = std::min(length, memory.size - memory.at);
  if (memory.readStart > 0) {
    std::memmove(readable, readable + memory.readStart, Waiting());
    memory.readEnd -= memory.readStart;
    memory.readStart = 0;
  }
  length = std::min(length, kReadableCapacity - memory.readEnd);
  std::memcpy(readable + memory.readEnd, memory.segments + memory.at, length);
  memory.readEnd += length;
  memory.at += length;
}

enum class Call { Open, Read, Write, Escape, Wait };

bool KindMatches(Call call) {
  switch (memory.failKind & kFailKindMask) {
    case kFailRead:
    case kFailReadGone: return call == Call::Read;
    case kFailWriteShort:
    case kFailWriteClaims: return call == Call::Write;
    case kFailEscape: return call == Call::Escape;
    case kFailOpen: return call == Call::Open;
    case kFailWait: return call == Call::Wait;
    default: return call != Call::Open;  // kFailAnyGone
  }
}

// Counts the call; true when it is the one the input makes fail. A sticky failure is a
// port that died: from the first failing call on, every call but an open fails.
bool Fails(Call call) {
  ++memory.calls;
  if (memory.failAt == 0 || memory.calls < memory.failAt) return false;
  if (memory.fired) return (memory.failKind & kFailSticky) != 0 && call != Call::Open;
  if (!KindMatches(call)) return false;
  memory.fired = true;
  return true;
}

uint32_t FailureError() {
  switch (memory.failKind & kFailKindMask) {
    case kFailReadGone: return VCOMM_ERROR_DISCONNECTED;
    case kFailAnyGone: return VCOMM_ERROR_BAD_HANDLE;
    case kFailEscape: return VCOMM_ERROR_REFUSED;
    default: return VCOMM_ERROR_IO;
  }
}

int32_t OpenComm(const char*, int32_t) {
  if (Fails(Call::Open)) return -1;
  ++memory.opens;
  if (memory.openHandle != 0) ++memory.strayCloses;  // the old one would leak
  memory.openHandle = memory.nextHandle++;
  return memory.openHandle;
}

int32_t CloseComm(int32_t port) {
  if (NotOpen(port)) {
    ++memory.strayCloses;
    return 0;
  }
  memory.openHandle = 0;
  ++memory.closes;
  return 1;
}

int32_t ReadComm(int32_t port, void* buffer, uint32_t count, uint32_t* received) {
  *received = 0;
  memory.now += 1;  // every read costs a little time, so that no loop can run forever
  if (NotOpen(port)) return 0;
  const bool fails = Fails(Call::Read);
  // A read that fails with VCOMM_ERROR_IO still delivers what was waiting; the others none.
  if (fails && (memory.failKind & kFailKindMask) != kFailRead) {
    memory.lastError = FailureError();
    return 0;
  }
  std::size_t n = std::min<std::size_t>(count, Waiting());
  if (memory.piece != 0) n = std::min<std::size_t>(n, memory.piece);
  if (n > 0) std::memcpy(buffer, readable + memory.readStart, n);
  memory.readStart += n;
  *received = static_cast<uint32_t>(n);
  if (fails) {
    memory.lastError = FailureError();
    return 0;
  }
  memory.lastError = n == count ? VCOMM_ERROR_NONE : VCOMM_ERROR_SHORT_READ;
  return n == count ? 1 : 0;
}

int32_t WriteComm(int32_t port, const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  if (NotOpen(port)) return 0;
  uint32_t taken = count;
  bool ok = true;
  if (Fails(Call::Write)) {
    const uint8_t kind = memory.failKind & kFailKindMask;
    taken = kind == kFailWriteShort ? count / 2 : kind == kFailWriteClaims ? count : 0;
    memory.lastError = FailureError();
    ok = false;
  }
  if (memory.record) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    hostWrites.insert(hostWrites.end(), bytes, bytes + taken);
  }
  *written = taken;
  if (taken > 0) ReleaseSegment();  // the peripheral answers what it was sent
  return ok ? 1 : 0;
}

int32_t EscapeComm(int32_t port, uint32_t, void*, void*) {
  if (NotOpen(port)) return 0;
  if (Fails(Call::Escape)) {
    memory.lastError = FailureError();
    return 0;
  }
  return 1;
}

uint32_t LastError(int32_t) { return memory.lastError; }

int32_t WaitForInput(int32_t, uint32_t timeoutMs) {
  if (Fails(Call::Wait)) {
    memory.lastError = FailureError();
    return -1;
  }
  if (Waiting() > 0) return 1;
  memory.now += timeoutMs;
  return 0;
}

constexpr PortIo kMemoryPort = {OpenComm, CloseComm, ReadComm, WriteComm,
                                EscapeComm, LastError, WaitForInput};

// The database knows one peripheral; its model decides the Trelmark handling.
bool trelmarkModel = false;

int32_t GetNameEx(uint32_t, uint32_t, char* name) {
  std::strcpy(name, trelmarkModel ? "Trelmark Fuzz 5" : "Fuzz Printer 5");
  return 1;
}
uint32_t NoCount(uint32_t) { return 0; }
uint32_t NoEntry(uint32_t, uint32_t*) { return 0; }
uint32_t NoType(uint32_t) { return 0; }
int32_t NoLocalPort(uint32_t, char*, uint32_t*) { return 0; }
uint32_t NoPeripheral(const char*) { return 0; }
uint32_t NoAdd(const char*, const char*, uint32_t) { return 0; }
int32_t NoSet(uint32_t, uint32_t) { return 0; }
int32_t NoSetName(uint32_t, uint32_t, const char*) { return 0; }

constexpr PeripheralDb kDatabase = {NoCount, NoEntry, NoType, NoLocalPort, NoPeripheral,
                                    GetNameEx, NoAdd, NoSet, NoSet, NoSetName};

// The shared record as the first load makes it, with the timing settings already read.
SharedState initialState;

// The window that channels opened with a notify window, and the host window, report to.
// Its messages are taken off the queue after every operation.
constexpr const char* kNoticeClass = "FuzzNoticeClass";
WindowHandle noticeWindow = 0;

intptr_t NoticeProc(WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

// With kCallbacks: every message of the thread is handled, as a host's message loop does,
// so callback windows call the owner's function and those a link reset closed go.
bool withCallbacks = false;

void DropNotices() {
  platform::Message message = {};
  while (platform::PeekMessage(&message, withCallbacks ? 0 : noticeWindow, true)) {
    if (withCallbacks) platform::DispatchMessage(message);
  }
}

// The owner's function of channels opened with a callback; their owner's value is the
// number of the open in the run. The module calls it only from the message loop, never with
// the state lock held: taking the lock here would hang the run. A channel hears of the reset
// that closed it once, and only once it is closed.
int windowsAtStart = 0;         // the notice window
uint32_t callbackOpens = 0;     // opens with the function in this run
uint32_t resetCallbacks = 0;    // calls that said the link was reset
std::array<uint32_t, kMaxOperations> callbackChannel{};  // per open: its channel reference, 0 when it failed
std::array<bool, kMaxOperations> heardReset{};

void OwnerCallback(uint32_t port, uint32_t event, uint32_t open, uint32_t) {
  const uint32_t kind = event & 0xFFFF;
  if (port != 0 || kind < MLC_EVENT_DATA || kind > MLC_EVENT_RESET || open >= callbackOpens) {
    std::fprintf(stderr, "receive_fuzz: the owner's function was called for port %u, event 0x%x, open %u of %u\n",
                 port, event, open, callbackOpens);
    std::abort();
  }
  LockState();
  const bool live = callbackChannel[open] != 0 && IsValidChannelId(callbackChannel[open]) != 0;
  UnlockState();
  if (kind != MLC_EVENT_RESET) return;
  if (heardReset[open] || live) {
    std::fprintf(stderr, "receive_fuzz: open %u (channel 0x%x) heard of a reset %s\n", open, callbackChannel[open],
                 live ? "while it is open" : "twice");
    std::abort();
  }
  heardReset[open] = true;
  ++resetCallbacks;
}

uint8_t pattern[5000];
uint8_t sink[5000];

// The channels the run opened, newest last.
struct Opened {
  std::array<uint16_t, 4> ids{};
  int count = 0;
};

void Remember(Opened& opened, uint16_t id) {
  if (opened.count == static_cast<int>(opened.ids.size())) {
    for (std::size_t i = 1; i < opened.ids.size(); ++i) opened.ids[i - 1] = opened.ids[i];
    --opened.count;
  }
  opened.ids[static_cast<std::size_t>(opened.count++)] = id;
}

uint16_t Pick(const Opened& opened, uint8_t which) {
  if (opened.count == 0) return 0;
  return opened.ids[static_cast<std::size_t>(which % opened.count)];
}

void Run(uint8_t operation, Opened& streams, Opened& packets) {
  const uint8_t arg = operation & 31;
  const uint16_t length = kLengthChoices[(arg >> 1) & 7];
  switch (static_cast<OperationKind>(operation >> 5)) {
    case kOpenStream:
    case kOpenPacket: {
      const bool stream = (operation >> 5) == kOpenStream;
      uint16_t size = stream ? kRingChoices[(arg >> 2) & 3] : static_cast<uint16_t>((arg >> 2) & 1);
      uint16_t id = 0;
      uint8_t level = static_cast<uint8_t>(arg >> 4);
      const WindowHandle notify = (arg & (stream ? 16 : 8)) != 0 ? noticeWindow : 0;
      const uintptr_t callback = withCallbacks && notify == 0 ? reinterpret_cast<uintptr_t>(&OwnerCallback) : 0;
      const uint32_t ownerValue = callback != 0 ? callbackOpens : arg;
      uint32_t channel = 0;
      const bool opened = ChannelOpen(1, 0, 1u + (arg & 3), stream ? 1 : 2, &size, &id, notify, 0x500, ownerValue,
                                      callback, &level, &channel) == 1;
      if (opened) Remember(stream ? streams : packets, id);
      if (callback != 0) callbackChannel[callbackOpens++] = opened ? channel : 0;
      break;
    }
    case kWriteStream:
      (void)ChannelWrite(Pick(streams, arg & 1), pattern, length, 0, 0);
      break;
    case kWritePacket:
      (void)ChannelWrite(Pick(packets, arg & 1), pattern, length, (arg & 16) != 0 ? 1 : 0, 0);
      break;
    case kReadStream:
      (void)ChannelRead(Pick(streams, arg & 1), sink, length, 0, 0);
      break;
    case kReadPacket:
      (void)ChannelRead(Pick(packets, arg & 1), (arg & 16) != 0 ? nullptr : sink, length, 0, 0);
      break;
    case kPoll:
      if ((arg & 16) != 0) ReleaseSegment();
      for (int i = 0; i <= (arg & 15); ++i) (void)PollChannels();
      break;
    case kClose:
      if ((arg & 1) != 0) {
        (void)ChannelCloseAll(0);
      } else {
        const uint8_t which = (arg >> 1) & 3;
        const uint16_t id = which < streams.count ? Pick(streams, which) : Pick(packets, which);
        (void)ChannelClose(id);
      }
      break;
  }
}

[[noreturn]] void LeftBehind(const char* what) {
  std::fprintf(stderr, "receive_fuzz: a run left %s behind\n", what);
  std::abort();
}

// What every run must leave: nothing.
void CheckNothingLeft() TAVMUX_REQUIRES(StateLock) {
  const SharedState& state = State();
  const PortLink& link = state.portLinks[0];
  if (state.openChannelCount != 0 || link.channelCount != 0) LeftBehind("an open channel count");
  for (int32_t entry : link.channelMap) {
    if (entry != -1) LeftBehind("a channel map entry");
  }
  for (const StreamChannel& channel : state.streamChannels) {
    if (channel.inUse != 0) LeftBehind("a stream channel record");
  }
  for (const PacketChannel& channel : state.packetChannels) {
    if (channel.inUse != 0) LeftBehind("a packet channel record");
  }
  if (link.port != 0 || memory.openHandle != 0 || memory.opens != memory.closes) LeftBehind("a port handle");
  if (memory.strayCloses != 0) LeftBehind("a close of a handle that was not open (or an open over one)");
  if (NamedBufferObjects() != 0) LeftBehind("a buffer object");
  if (OpenObjectDescriptors() != 0) LeftBehind("an object descriptor");
  if (platform::OpenBufferHandleCount() != 0) LeftBehind("a buffer handle");
  if (MappedViewCount() != 0) LeftBehind("a buffer view");
}

// A buffer made and retired through the store at start-up: if the platform has come to use
// a system call the store does not take over, this fails here rather than making every
// run's opens fail quietly.
void CheckStore() {
  LockState();
  platform::BufferHandle handle = 0;
  BufferId id = 0;
  void* view = MakeSharedBuffer(&handle, 64, 0, kFirstHostSocket, kRingSerial, BufferMode::Create, &id);
  const bool made = view != nullptr && NamedBufferObjects() == 1;
  if (view != nullptr) {
    std::memset(view, 0x5A, 64);
    CloseBufferHandle(&handle);
    (void)platform::RemoveBufferName(BufferName(id).c_str());
  }
  UnlockState();
  if (!made || NamedBufferObjects() != 0 || OpenObjectDescriptors() != 0) {
    std::fprintf(stderr, "receive_fuzz: channel buffers cannot be kept in memory\n");
    std::abort();
  }
}

}  // namespace

// For the seed check: what the host wrote in the last run, and how many times the owner's
// function heard of a reset.
void RecordHostWrites(bool on) { memory.record = on; }
const std::vector<uint8_t>& HostWrites() { return hostWrites; }
uint32_t ResetCallbacks() { return resetCallbacks; }

}  // namespace tavmux::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tavmux;
  char name[64];
  std::snprintf(name, sizeof(name), "fuzz%d", static_cast<int>(getpid()));
  setenv("TAVMUX_NAMESPACE", name, 1);
  setenv("TAVMUX_REGISTRY", "/nonexistent/registry.reg", 1);
  platform::ResetNamespaceForTests();
  if (!ModuleAttach(0)) {
    std::fprintf(stderr, "receive_fuzz: the module cannot attach\n");
    std::abort();
  }
  fuzz::InstallMemoryObjects(name);
  // Leave the namespace clean when the fuzzer exits: the real calls first, then the detach.
  std::atexit([] {
    fuzz::RemoveMemoryObjects();
    ModuleDetach();
  });
  SetPortIo(&fuzz::kMemoryPort);
  SetPeripheralDb(&fuzz::kDatabase);
  platform::SetTickSource(fuzz::FakeTick);
  for (std::size_t i = 0; i < sizeof(fuzz::pattern); ++i) fuzz::pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  fuzz::CheckStore();
  if (!platform::RegisterWindowClass(fuzz::kNoticeClass, 0, fuzz::NoticeProc, 0, 0) ||
      (fuzz::noticeWindow = platform::CreateHiddenWindow(fuzz::kNoticeClass, 0)) == 0) {
    std::fprintf(stderr, "receive_fuzz: cannot make the notice window\n");
    std::abort();
  }
  LockState();
  State().hostWindow = fuzz::noticeWindow;
  State().configLoaded = 1;  // no registry read in any run
  fuzz::initialState = State();
  UnlockState();
  fuzz::windowsAtStart = platform::OwnedWindowCount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavmux;
  using namespace tavmux::fuzz;
  if (size < kHeaderBytes) return 0;
  const uint8_t flags = data[0];
  const int operations = std::min<int>(data[3], kMaxOperations);
  if (size < static_cast<std::size_t>(kHeaderBytes + operations)) return 0;

  const bool record = memory.record;
  const int32_t nextHandle = memory.nextHandle < (1 << 30) ? memory.nextHandle : kFirstHandle;
  memory = MemoryPort{};
  memory.record = record;
  memory.nextHandle = nextHandle;
  hostWrites.clear();
  memory.segments = data + kHeaderBytes + operations;
  memory.size = size - kHeaderBytes - static_cast<std::size_t>(operations);
  memory.piece = (flags >> kPieceShift) & kPieceMask;
  memory.failAt = data[1];
  memory.failKind = data[2];
  memory.now = 0xFFFFF000u;  // let the clock wrap during long waits
  trelmarkModel = (flags & kTrelmark) != 0;
  withCallbacks = (flags & kCallbacks) != 0;
  callbackOpens = resetCallbacks = 0;
  callbackChannel = {};
  heardReset = {};
  ReleaseSegment();  // what waits on the port before the host does anything

  Opened streams;
  Opened packets;
  for (int i = 0; i < operations; ++i) {
    Run(data[kHeaderBytes + i], streams, packets);
    DropNotices();  // as a host takes its messages between two calls
  }

  memory.quiet = true;
  memory.readStart = memory.readEnd = 0;
  (void)ChannelCloseAll(0);
  LockState();
  const PortLink& link = State().portLinks[0];
  // A link left up without channels (an open that failed after the bring-up) stays up by
  // design; it goes now.
  if (link.port != 0 || link.initialized != 0) LinkReset(0, false);
  CheckNothingLeft();
  State() = initialState;
  Process().segment->payloadOwed[0] = 0;
  UnlockState();
  DropNotices();
  // No callback window outlives the run.
  if (platform::OwnedWindowCount() != windowsAtStart) LeftBehind("a window");
  return 0;
}
