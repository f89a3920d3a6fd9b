// The daemon's trace: every packet both ways, decoded by the one decoder the simulator uses too,
// with a wall-clock timestamp; and the log, which also goes there when tracing.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "portd.h"

namespace tavmux::portd {

namespace {

std::string Timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03ld ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

}  // namespace

void TraceLine(const Daemon& daemon, const std::string& line) {
  if (daemon.traceFd >= 0) decode::WriteLine(daemon.traceFd, Timestamp() + line);
}

void LogLine(const Daemon& daemon, const std::string& line) {
  decode::WriteLine(2, "tavmux-portd: " + line);
  TraceLine(daemon, "portd: " + line);
}

void TraceBytes(Daemon& daemon, bool toDevice, const uint8_t* bytes, size_t n) {
  if (daemon.traceFd < 0 || n == 0) return;
  const char* who = toDevice ? "host> " : "dev>  ";
  if (daemon.device.mode != 77) {
    TraceLine(daemon, std::string(who) + std::to_string(n) + " bytes in mode " +
                          std::to_string(daemon.device.mode) + ": " + decode::Hex(bytes, std::min<size_t>(n, 16)) +
                          (n > 16 ? " ..." : ""));
    return;
  }
  std::vector<std::vector<uint8_t>> packets;
  decode::SplitPackets(toDevice ? daemon.toDevice : daemon.toHost, bytes, n, &packets);
  for (const std::vector<uint8_t>& packet : packets) {
    TraceLine(daemon, std::string(who) + decode::DescribePacket(packet.data(), packet.size()));
  }
}

}  // namespace tavmux::portd
