// trace: the MLC packets of one link, decoded as the module writes and reads them, and
// optionally written to a pcapng file that Wireshark reads with share/tavmux/mlc.lua.
#include <fcntl.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tavmux/snapshot.h>

#include "commands.h"
#include "decode.h"
#include "host_core.h"
#include "interrupt.h"

namespace tavmux::host {

namespace {

// pcapng: one section, one interface of link type USER0 carrying our own framing: one byte
// of direction (0 host to peripheral, 1 peripheral to host, 2 link event), then the MLC
// packet as it was on the wire (or, for an event, one byte of its kind).
constexpr uint16_t kLinkTypeUser0 = 147;
constexpr uint8_t kToPeripheral = 0;
constexpr uint8_t kFromPeripheral = 1;
constexpr uint8_t kLinkEvent = 2;

struct Capture {
  int fd = -1;
  bool failed = false;
};

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 2);
}

void WriteBlock(Capture& capture, uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> block;
  const uint32_t length = static_cast<uint32_t>(12 + body.size());
  Put32(block, type);
  Put32(block, length);
  block.insert(block.end(), body.begin(), body.end());
  Put32(block, length);
  size_t done = 0;
  while (done < block.size() && !capture.failed) {
    const ssize_t n = write(capture.fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) capture.failed = true;
    else done += static_cast<size_t>(n);
  }
}

void WriteHeaderBlocks(Capture& capture) {
  std::vector<uint8_t> section;
  Put32(section, 0x1A2B3C4D);  // byte-order magic: the file is in this machine's order
  Put16(section, 1);
  Put16(section, 0);
  Put32(section, 0xFFFFFFFF);  // section length unknown
  Put32(section, 0xFFFFFFFF);
  WriteBlock(capture, 0x0A0D0D0A, section);
  std::vector<uint8_t> interface;
  Put16(interface, kLinkTypeUser0);
  Put16(interface, 0);
  Put32(interface, 0);        // no snap length
  Put16(interface, 9);        // if_tsresol: nanoseconds
  Put16(interface, 1);
  interface.insert(interface.end(), {9, 0, 0, 0});
  Put16(interface, 0);        // end of options
  Put16(interface, 0);
  WriteBlock(capture, 1, interface);
}

void WritePacket(Capture& capture, uint64_t timeNs, uint8_t direction, const uint8_t* bytes, size_t n) {
  std::vector<uint8_t> body;
  Put32(body, 0);
  Put32(body, static_cast<uint32_t>(timeNs >> 32));
  Put32(body, static_cast<uint32_t>(timeNs));
  Put32(body, static_cast<uint32_t>(n + 1));
  Put32(body, static_cast<uint32_t>(n + 1));
  body.push_back(direction);
  body.insert(body.end(), bytes, bytes + n);
  while (body.size() % 4 != 0) body.push_back(0);
  WriteBlock(capture, 6, body);
}

std::string Clock(uint64_t ns) {
  const time_t seconds = static_cast<time_t>(ns / 1000000000u);
  tm parts{};
  localtime_r(&seconds, &parts);
  char text[48];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%06u ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(ns / 1000u % 1000000u));
  return text;
}

const char* EventText(uint8_t kind) {
  switch (kind) {
    case TAVMUX_TRACE_LINK_UP: return "-- link up: Init goes out";
    case TAVMUX_TRACE_LINK_RESET: return "-- link reset";
    case TAVMUX_TRACE_LINK_END: return "-- link ended (last channel closed)";
    default: return "-- link event";
  }
}

struct Tracing {
  const TraceOptions& options;
  Capture capture;
  decode::PacketStream toPeripheral;
  decode::PacketStream fromPeripheral;
  uint64_t packets = 0;

  void Line(uint64_t timeNs, const std::string& text) const {
    decode::WriteLine(1, (options.noTime ? std::string() : Clock(timeNs)) + text);
  }
};

void Record(Tracing& t, const TavmuxTraceRecord& record, const uint8_t* bytes) {
  const bool out = record.kind == TAVMUX_TRACE_TO_PERIPHERAL;
  if (!out && record.kind != TAVMUX_TRACE_FROM_PERIPHERAL) {
    t.toPeripheral.pending.clear();
    t.fromPeripheral.pending.clear();
    t.Line(record.timeNs, EventText(record.kind));
    if (t.capture.fd >= 0) WritePacket(t.capture, record.timeNs, kLinkEvent, &record.kind, 1);
    return;
  }
  // A record that starts a packet while bytes of an earlier one are still pending: those
  // were cut short on the wire (or lost); they are shown as they are.
  decode::PacketStream& stream = out ? t.toPeripheral : t.fromPeripheral;
  std::vector<std::vector<uint8_t>> packets;
  if ((record.flags & TAVMUX_TRACE_STARTS_PACKET) != 0 && !stream.pending.empty()) {
    packets.push_back(std::move(stream.pending));
    stream.pending.clear();
  }
  decode::SplitPackets(stream, bytes, record.length, &packets);
  for (const std::vector<uint8_t>& packet : packets) {
    t.Line(record.timeNs, (out ? "host> " : "dev>  ") + decode::DescribePacket(packet.data(), packet.size()));
    if (t.capture.fd >= 0) {
      WritePacket(t.capture, record.timeNs, out ? kToPeripheral : kFromPeripheral, packet.data(), packet.size());
    }
    ++t.packets;
  }
}

}  // namespace

int RunTrace(const TraceOptions& options) {
  if (TavmuxModuleReady() == 0) {
    std::fprintf(stderr, "tavmux: the module is not ready: %s\n", ModuleFailureReason());
    return EX_UNAVAILABLE;
  }
  Tracing t{options, {}, {}, {}, 0};
  if (!options.pcapng.empty()) {
    t.capture.fd = open(options.pcapng.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.capture.fd < 0) return Fail(EX_CANTCREAT, "cannot create " + options.pcapng + ": " + std::strerror(errno));
    WriteHeaderBlocks(t.capture);
  }
  const int32_t tracer = TavmuxTraceBegin(PortIndex(options.port));
  if (tracer <= 0) {
    if (t.capture.fd >= 0) close(t.capture.fd);
    return Fail(EX_TEMPFAIL, "cannot follow " + options.port + ": every tracer slot is taken");
  }
  CatchInterrupts();
  std::fprintf(stderr, "tracing %s (Ctrl-C ends)\n", options.port.c_str());
  std::vector<uint8_t> buffer(1 << 20);
  const uint64_t start = NowMs();
  uint64_t lost = 0;
  uint64_t lostShown = 0;
  while (!Interrupted()) {
    if (options.count != 0 && t.packets >= options.count) break;
    if (options.durationMs != 0 && NowMs() - start >= options.durationMs) break;
    const int32_t n = TavmuxTraceRead(tracer, buffer.data(), static_cast<uint32_t>(buffer.size()), 100, &lost);
    if (n < 0) break;
    if (lost != lostShown) {
      t.toPeripheral.pending.clear();
      t.fromPeripheral.pending.clear();
      decode::WriteLine(1, "-- " + std::to_string(lost - lostShown) + " bytes lost: the trace fell behind the link");
      lostShown = lost;
    }
    for (int32_t at = 0; at < n;) {
      TavmuxTraceRecord record{};
      std::memcpy(&record, buffer.data() + at, sizeof(record));
      Record(t, record, buffer.data() + at + sizeof(record));
      at += static_cast<int32_t>((sizeof(record) + record.length + 7) & ~size_t{7});
    }
  }
  TavmuxTraceEnd(tracer);
  if (t.capture.fd >= 0) {
    const bool failed = t.capture.failed || close(t.capture.fd) != 0;
    if (failed) return Fail(EX_IOERR, "writing " + options.pcapng + " failed");
  }
  std::fprintf(stderr, "%llu packets traced\n", static_cast<unsigned long long>(t.packets));
  // Ctrl-C is how a trace is meant to end.
  return EX_OK;
}

}  // namespace tavmux::host
