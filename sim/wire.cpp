// The simulated cable's pace (--wire). The serving loop is single-threaded and the wire is
// one wire, so a transfer simply waits, on the monotonic clock, until the wire is done with
// its bytes: nothing else crosses meanwhile, as on a real half-duplex link. It sleeps, however
// slow the rate; with --spin it watches the clock instead, because a sleep of this machine
// may end tens of microseconds late, time the wire would stand idle that neither the wire
// nor the host spent, as a peripheral in hardware never would.
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "sim.h"

namespace tavmux::sim {

namespace {

struct UnitEntry {
  const char* suffix;
  double factor;
};

constexpr UnitEntry kRateUnits[] = {
    {"GiB/s", 1073741824.0}, {"MiB/s", 1048576.0}, {"KiB/s", 1024.0}, {"GB/s", 1e9},
    {"MB/s", 1e6},           {"kB/s", 1e3},        {"KB/s", 1e3},     {"B/s", 1.0},
};

constexpr UnitEntry kTimeUnits[] = {{"ns", 1.0}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};

constexpr double kMaxRate = 1e12;      // 1 TB/s: beyond it the pace is below a nanosecond
constexpr double kMaxTurnaroundNs = 1e10;

// "<number><unit>" with one of the units; *value is the number times the unit's factor.
template <size_t N>
bool ParseQuantity(const std::string& text, const UnitEntry (&units)[N], double* value) {
  for (const UnitEntry& unit : units) {
    const std::string suffix = unit.suffix;
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string number = text.substr(0, text.size() - suffix.size());
    if (number.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    const double parsed = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
    *value = parsed * unit.factor;
    return true;
  }
  return false;
}

int64_t MonotonicNs(void*) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(void*, int64_t ns) {
  const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // A signal (the stop request) only cuts the sleep short; the loop sees it at its next turn.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool Paced(const Sim& sim) { return sim.options.wire.bytesPerSecond > 0; }

// Waits until n bytes in `direction` have crossed; returns the clock then, in ms.
int64_t Cross(Sim& sim, WireDirection direction, size_t n) {
  Wire& wire = sim.wire;
  const WireClock& clock = *wire.clock;
  const int64_t now = clock.nowNs(clock.context);
  const int64_t done = WireCross(sim.options.wire, wire, direction, n, now);
  if (done <= now) return now / 1000000;
  if (sim.options.spin) {
    while (clock.nowNs(clock.context) < done) {
    }
  } else {
    clock.sleepUntilNs(clock.context, done);
    ++wire.sleeps;
    wire.sleptNs += done - now;
  }
  return done / 1000000;
}

}  // namespace

const WireClock kMonotonicWireClock = {MonotonicNs, SleepUntilNs, nullptr};

bool ParseWirePace(const std::string& text, WirePace* pace) {
  const size_t comma = text.find(',');
  double rate = 0;
  double turnaround = 0;
  if (!ParseQuantity(text.substr(0, comma), kRateUnits, &rate) || rate <= 0 || rate > kMaxRate) return false;
  if (comma != std::string::npos &&
      (!ParseQuantity(text.substr(comma + 1), kTimeUnits, &turnaround) || turnaround > kMaxTurnaroundNs)) {
    return false;
  }
  pace->bytesPerSecond = rate;
  pace->turnaroundNs = std::llround(turnaround);
  return true;
}

int64_t WireCross(const WirePace& pace, Wire& wire, WireDirection direction, size_t n, int64_t nowNs) {
  if (pace.bytesPerSecond <= 0) return nowNs;
  int64_t start = std::max(nowNs, wire.freeAtNs);
  if (direction != wire.direction) {
    start += pace.turnaroundNs;
    wire.busyNs += pace.turnaroundNs;
    ++wire.turnarounds;
    wire.direction = direction;
  }
  const auto transfer = static_cast<int64_t>(std::llround(static_cast<double>(n) * 1e9 / pace.bytesPerSecond));
  wire.freeAtNs = start + transfer;
  wire.busyNs += transfer;
  wire.bytes[static_cast<size_t>(direction)] += n;
  return wire.freeAtNs;
}

void WireHostBytes(Sim& sim, Session& session, const uint8_t* bytes, size_t n, int64_t nowMs) {
  if (Paced(sim)) nowMs = Cross(sim, WireDirection::ToPeripheral, n);
  OnPortData(sim, session, bytes, n, nowMs);
}

size_t WireTakeForHost(Sim& sim, Session& session, uint8_t* buffer, size_t room, int64_t nowMs, bool* keepApart) {
  ReleaseChunks(sim, session, nowMs);
  *keepApart = sim.options.pieces > 0;
  const std::vector<uint8_t> bytes = TakeReady(session, room);
  if (!bytes.empty() && Paced(sim)) Cross(sim, WireDirection::ToHost, bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer);
  return bytes.size();
}

std::string DescribeWire(const Sim& sim) {
  const Wire& wire = sim.wire;
  return "wire: " + std::to_string(wire.bytes[0]) + " bytes to the peripheral, " + std::to_string(wire.bytes[1]) +
         " to the host, " + std::to_string(wire.turnarounds) + " turnarounds, busy " + std::to_string(wire.busyNs) +
         " ns; " + std::to_string(wire.sleeps) + " waits for it, " + std::to_string(wire.sleptNs) + " ns in all";
}

}  // namespace tavmux::sim
