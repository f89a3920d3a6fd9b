// spin_send PORT FILE [SOCKET]: sends FILE through a stream channel to SOCKET (default 2) of
// the peripheral on PORT using the module's exports only, as an outside host would, and never sleeps: whenever
// the credit is spent it polls again at once. It is the yardstick `tavmux send` is measured
// against: what a host through the same exports reaches when waiting costs it nothing.
// Exits 0 when every byte was accepted by the module and the channel closed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <tavmux/applet.h>
#include <tavmux/kestra.h>

#include "find_peripheral.h"

namespace {

constexpr uint8_t kStreamKind = 1;
constexpr uint32_t kPrintSocket = 2;
constexpr int32_t kLargestTransfer = 0xFFFF;

bool SendAll(ChannelHandle* handle, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    int32_t length = static_cast<int32_t>(size < static_cast<size_t>(kLargestTransfer) ? size : kLargestTransfer);
    TransferOptions options{0, 0, 0};
    if (AppletWriteChannel(handle, bytes, &length, &options) != 0) {
      std::fprintf(stderr, "spin_send: write failed (%d)\n", options.result);
      return false;
    }
    if (length > 0) {
      bytes += length;
      size -= static_cast<size_t>(length);
    } else {
      AppletPollChannels(handle);  // the credit comes in with a poll: ask at once
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: spin_send PORT FILE [SOCKET]\n");
    return 2;
  }
  const int input = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (input < 0 || AppletTransportBegin("MLC") != 0) {
    std::fprintf(stderr, "spin_send: cannot open %s or begin the transport\n", argv[2]);
    return 1;
  }
  const uint32_t socket = argc == 4 ? static_cast<uint32_t>(std::atoi(argv[3])) : kPrintSocket;
  const uint32_t peripheral = FindPeripheral(argv[1]);
  ChannelOpenParams params{};
  params.kind = kStreamKind;
  ChannelHandle* handle = nullptr;
  if (peripheral == 0 || AppletOpenChannel(peripheral, socket, 0, &params, &handle) != 0 || handle == nullptr) {
    std::fprintf(stderr, "spin_send: no channel to %s (%d)\n", argv[1], params.result);
    AppletTransportEnd("MLC");
    return 1;
  }
  std::vector<uint8_t> buffer(256u << 10);
  bool ok = true;
  for (ssize_t got = 0; ok && (got = read(input, buffer.data(), buffer.size())) > 0;) {
    ok = SendAll(handle, buffer.data(), static_cast<size_t>(got));
  }
  close(input);
  ok = AppletCloseChannel(handle) == 0 && ok;
  AppletTransportEnd("MLC");
  return ok ? 0 : 1;
}
