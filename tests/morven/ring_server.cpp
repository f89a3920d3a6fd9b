// A server for the transfer and fault tests of the virtual port's rings: the serving library
// with a peripheral that checks the host's bytes against kHostStream as they come and hands
// out kPeripheralStream in pieces of random size. It says what it saw in the device ID
// ("RX:n;BAD:offset;TX:n;") and prints one line per ended session:
//   "session ID received N bad OFFSET sent M" (OFFSET -1: every byte as expected).
//
//   ring_server --socket PATH [--produce BYTES] [--grace MS] [--no-rings]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ring_stream.h"
#include "vport_server.h"

namespace {

using namespace tavmux;

struct Peripheral {
  uint32_t id = 0;
  uint64_t received = 0;
  int64_t bad = -1;
  uint64_t sent = 0;
  uint8_t mode = 0;
  test::Pieces pieces{0};
};

uint64_t gProduce = 0;

void* Open(void*, uint32_t id) {
  auto* peripheral = new Peripheral;
  peripheral->id = id;
  peripheral->pieces.state = id * 7919u;
  return peripheral;
}

void End(void*, void* state, vport::SessionEnd why) {
  auto* peripheral = static_cast<Peripheral*>(state);
  std::printf("session %u received %llu bad %lld sent %llu (%s)\n", peripheral->id,
              static_cast<unsigned long long>(peripheral->received), static_cast<long long>(peripheral->bad),
              static_cast<unsigned long long>(peripheral->sent), vport::SessionEndName(why));
  std::fflush(stdout);
  delete peripheral;
}

void HostBytes(void*, void* state, const uint8_t* bytes, size_t n, int64_t) {
  auto& peripheral = *static_cast<Peripheral*>(state);
  if (peripheral.bad < 0) peripheral.bad = test::FirstMismatch(test::kHostStream, peripheral.received, bytes, n);
  peripheral.received += n;
}

size_t Take(void*, void* state, uint8_t* buffer, size_t room, int64_t, bool* keepApart) {
  auto& peripheral = *static_cast<Peripheral*>(state);
  *keepApart = false;
  if (peripheral.sent >= gProduce || room == 0) return 0;
  size_t n = test::NextPiece(peripheral.pieces, room);
  if (n > gProduce - peripheral.sent) n = static_cast<size_t>(gProduce - peripheral.sent);
  test::StreamBytes(test::kPeripheralStream, peripheral.sent, buffer, n);
  peripheral.sent += n;
  return n;
}

uint8_t SetMode(void*, void* state, uint8_t mode, int64_t) {
  static_cast<Peripheral*>(state)->mode = mode;
  return 0;
}

size_t DeviceId(void*, void* state, uint8_t* buffer, size_t room) {
  const auto& peripheral = *static_cast<Peripheral*>(state);
  const std::string text = "RX:" + std::to_string(peripheral.received) + ";BAD:" + std::to_string(peripheral.bad) +
                           ";TX:" + std::to_string(peripheral.sent) + ";";
  const size_t total = std::min(room, text.size() + 2);
  if (total < 2) return 0;
  buffer[0] = static_cast<uint8_t>(total >> 8);
  buffer[1] = static_cast<uint8_t>(total);
  std::memcpy(buffer + 2, text.data(), total - 2);
  return total;
}

// Nothing is timed: what is left to hand out goes as soon as the host makes room.
int64_t Tick(void*, void*, int64_t, bool*) { return -1; }

constexpr vport::PeripheralOps kOps = {Open, End, HostBytes, Take, SetMode, DeviceId, Tick};

void Listening(void*, const std::string& path) {
  std::printf("listening %s\n", path.c_str());
  std::fflush(stdout);
}

void LogLine(void*, const std::string& line) { std::fprintf(stderr, "ring_server: %s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  vport::ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--socket") {
      config.socketPath = value;
      ++i;
    } else if (arg == "--produce") {
      gProduce = std::strtoull(value, nullptr, 10);
      ++i;
    } else if (arg == "--grace") {
      config.graceMs = std::atoi(value);
      ++i;
    } else if (arg == "--no-rings") {
      config.rings = false;
    } else {
      std::fprintf(stderr, "ring_server: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  config.ops = &kOps;
  config.log = LogLine;
  config.listening = Listening;
  return static_cast<int>(vport::Serve(config));
}
