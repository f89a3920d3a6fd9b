// A host that reaches the module through its exports only (linked against libtavmux.so,
// public headers only): set-up with a host window, begin, enumerate, a stream channel on
// peripheral socket 2 and a packet channel on socket 1, 1 MiB written and its echo read
// back byte for byte, a packet and its echo, polls as the module's notices ask, close,
// end, clean-up. Prints what went wrong and exits 1, or exits 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tavmux/applet.h>
#include <tavmux/host.h>
#include <tavmux/kestra.h>
#include <tavmux/mlc.h>

namespace {

constexpr uint32_t kClassMask = 0x40000020;
constexpr uint16_t kNoticeMessage = 0x0500;
constexpr int32_t kTotal = 1 << 20;

int failures = 0;
void Fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  std::fflush(stdout);
  ++failures;
}
#define CHECK(condition) \
  do {                   \
    if (!(condition)) Fail(#condition); \
  } while (0)

struct HostState {
  bool polling = false;  // between the start notice and the stop notice
  int starts = 0;
  int stops = 0;
  int closes = 0;
  int dataNotices = 0;
  int packetNotices = 0;
} host;

intptr_t HostProc(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_MLC_POLL) {
    if (wParam == MLC_POLL_START) {
      host.polling = true;
      ++host.starts;
    } else if (wParam == MLC_POLL_STOP) {
      host.polling = false;
      ++host.stops;
    }
    return 0;
  }
  if (message == kNoticeMessage) {
    const uint32_t event = static_cast<uint32_t>(lParam) & 0xFFFF;
    if (event == MLC_EVENT_DATA) ++host.dataNotices;
    if (event == MLC_EVENT_PACKET) ++host.packetNotices;
    return 0;
  }
  if (message == TAVMUX_WM_CLOSE) {
    ++host.closes;
    return 0;  // the host keeps its window until it is done
  }
  return TavmuxDefaultWindowProc(window, message, wParam, lParam);
}

// Dispatches what has come for the host window; polls while the module asks for it.
void Pump(TavmuxWindow window) {
  TavmuxMessage message;
  while (TavmuxPeekMessage(&message, window, 1)) TavmuxDispatchMessage(&message);
  if (host.polling) MLCPollChannels();
}

uint8_t PatternByte(int32_t at) { return static_cast<uint8_t>((at * 7 + at / 251) & 0xFF); }

uint32_t reports = 0;
uint32_t CountReport(uint32_t) {
  ++reports;
  return 1;
}

// Opens a channel whose notices go to the host window; null when it does not open.
ChannelHandle* Open(uint32_t peripheral, uint32_t socket, uint8_t kind, uint16_t size,
                    TavmuxWindow window) {
  static uint16_t sizes[2];
  static int next = 0;
  uint16_t* bufferSize = &sizes[next++ % 2];
  *bufferSize = size;
  ChannelOpenParams params{};
  params.kind = kind;
  params.bufferSize = bufferSize;
  params.notifyWindow = window;
  params.notifyMessage = kNoticeMessage;
  ChannelHandle* handle = nullptr;
  CHECK(AppletOpenChannel(peripheral, socket, 0, &params, &handle) == 0);
  CHECK(params.result == 1);
  return handle;
}

}  // namespace

int main() {
  CHECK(TavmuxModuleReady() == 1);
  const uintptr_t instance = TavmuxInstanceOf(reinterpret_cast<const void*>(&HostProc));
  CHECK(TavmuxRegisterWindowClass("AppletHostWindow", instance, HostProc, 0, 0) == 1);
  const TavmuxWindow window = TavmuxCreateWindow("AppletHostWindow", instance);
  CHECK(window != 0);
  CHECK(MLCSetup(window) == 1);
  CHECK(AppletTransportBegin("MLC") == 0);

  CHECK(AppletEnumPeripherals(kClassMask, CountReport, nullptr, 0) == 0);
  CHECK(reports == 1);
  const uint32_t peripheral = DBGetPeripheralByPort("LPT2");
  CHECK(peripheral != 0);

  ChannelHandle* stream = Open(peripheral, 2, 1, 8192, window);
  ChannelHandle* packet = Open(peripheral, 1, 2, 1024, window);
  if (stream == nullptr || packet == nullptr) return 1;

  // 1 MiB out and its echo back, with the writes cut by credit and the reads by the ring.
  std::vector<uint8_t> out(kTotal);
  for (int32_t i = 0; i < kTotal; ++i) out[static_cast<size_t>(i)] = PatternByte(i);
  std::vector<uint8_t> back(kTotal);
  int32_t written = 0;
  int32_t read = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read < kTotal && std::chrono::steady_clock::now() < deadline) {
    Pump(window);
    if (written < kTotal) {
      int32_t length = std::min<int32_t>(kTotal - written, 16384);
      TransferOptions options{0, 0, 0};
      if (AppletWriteChannel(stream, out.data() + written, &length, &options) != 0) {
        Fail("stream write: " + std::to_string(options.result));
        break;
      }
      written += length;
    }
    // Lengths are 16-bit counts: a host asks for at most 65535 bytes per read.
    int32_t length = std::min<int32_t>(kTotal - read, 16384);
    TransferOptions options{0, 0, 0};
    if (AppletReadChannel(stream, back.data() + read, &length, &options) != 0) {
      Fail("stream read: " + std::to_string(options.result));
      break;
    }
    read += length;
    if (length == 0) TavmuxWaitMessage(window, 1);
  }
  CHECK(written == kTotal);
  CHECK(read == kTotal);
  CHECK(out == back);
  CHECK(host.dataNotices > 0);

  const char ping[] = "a packet for socket 1";
  int32_t length = sizeof(ping);
  CHECK(AppletWriteChannel(packet, ping, &length, nullptr) == 0);
  CHECK(length == static_cast<int32_t>(sizeof(ping)));
  char answer[1024] = {};
  length = 0;
  while (length == 0 && std::chrono::steady_clock::now() < deadline) {
    Pump(window);
    length = sizeof(answer);
    TransferOptions options{0, 0, 0};
    CHECK(AppletReadChannel(packet, answer, &length, &options) == 0);
    if (length == 0) TavmuxWaitMessage(window, 1);
  }
  CHECK(length == static_cast<int32_t>(sizeof(ping)));
  CHECK(std::strcmp(answer, ping) == 0);

  CHECK(AppletCloseChannel(stream) == 0);
  CHECK(AppletCloseChannel(packet) == 0);  // socket 1 stays open and shared
  CHECK(AppletTransportEnd("MLC") == 0);   // the last end closes it
  Pump(window);
  CHECK(host.packetNotices > 0);  // the notice of the echo may come in the last pump
  CHECK(host.starts == 1);
  CHECK(host.stops == 1);
  CHECK(host.closes == 1);
  CHECK(!host.polling);
  CHECK(MLCCleanup() == 1);
  CHECK(TavmuxDestroyWindow(window) == 1);
  CHECK(TavmuxUnregisterWindowClass("AppletHostWindow", instance) == 1);
  std::printf("done %d\n", failures);
  return failures == 0 ? 0 : 1;
}
