/*
 * Turns the module's snapshot of ports and channels into JSON and into short texts for people.
 * TakeSnapshot has to succeed first; the other functions only read what they are given and keep no
 * state. SnapshotJson builds one object per port through PortJson, which gathers the channels that
 * carry that port's index. CreditStuck and PeerNotAnswering draw conclusions the snapshot does not
 * hold as fields, and the JSON includes them beside the raw numbers. DeviceIdJson stands apart and
 * works on a parsed device ID.
 */
#include "snapshot_text.h"

#include <cstdio>
#include <ctime>

#include <tavmux/host.h>

#include "commands.h"
#include "host_core.h"

namespace tavmux::host {

namespace {

// The value of awaitedReply when no reply is due. It has to be tested before awaitedForMs or the
// command name means anything.
constexpr uint8_t kNoReply = 255;

// FailureText uses these words only for errors this side sent; a code from the peripheral is shown
// as a bare number.
const char* ErrorCodeText(int32_t code) {
  switch (code) {
    case 0: return "bad length";
    case 1: return "no room for data";
    case 2: return "unexpected reply";
    case 3: return "credit overflow";
    case 4: return "not initialised";
    case 5: return "too long";
    case 6: return "packet incomplete";
    case 7: return "no such channel";
    default: return "unknown code";
  }
}

// Fixed keys for programs that read the JSON, apart from the wording in FailureText, which can
// change without breaking them. A new failure reason needs a case in both, or it shows as "none".
const char* FailureKey(uint32_t reason) {
  switch (reason) {
    case TAVMUX_FAILURE_ERROR_SENT: return "error_sent";
    case TAVMUX_FAILURE_PEER_ERROR: return "peer_error";
    case TAVMUX_FAILURE_PORT: return "port_failed";
    case TAVMUX_FAILURE_BRING_UP: return "bring_up";
    case TAVMUX_FAILURE_HOLDER_DIED: return "holder_died";
    case TAVMUX_FAILURE_WRITE: return "write_failed";
    default: return "none";
  }
}

// Formats nanoseconds since the Unix epoch as UTC with milliseconds: 1500000000 gives
// 1970-01-01T00:00:01.500Z. The fraction is cut, not rounded, so it cannot carry into the seconds.
std::string Iso8601(uint64_t ns) {
  const time_t seconds = static_cast<time_t>(ns / 1000000000u);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(ns / 1000000u % 1000u));
  return text;
}

nlohmann::json ChannelJson(const TavmuxChannelView& c) {
  // Made an array explicitly so that a channel without waits shows [] and not null.
  nlohmann::json waits = nlohmann::json::array();
  if (c.waits & TAVMUX_WAIT_BLOCKING) waits.push_back("blocking");
  if (c.waits & TAVMUX_WAIT_READER) waits.push_back("reader");
  if (c.waits & TAVMUX_WAIT_CREDIT_TIMED) waits.push_back("credit");
  return nlohmann::json{
      {"channel_id", c.channelId},
      {"generation", c.generation},
      {"kind", c.kind == TAVMUX_KIND_STREAM ? "stream" : "packet"},
      {"host_socket", c.hostSocket},
      {"peer_socket", c.peerSocket},
      {"open", c.open != 0},
      {"send_credit", c.sendCredit},
      {"peer_credit", c.peerCredit},
      {"credit_stuck", CreditStuck(c)},
      {"credit_wait_ms", c.creditWaitForMs},
      {"credit_requests", c.creditRequests},
      {"ring", {{"size", c.ringSize}, {"fill", c.ringFill}}},
      {"queued_packets", c.queuedPackets},
      {"max_send_payload", c.maxSendPayload},
      {"max_recv_payload", c.maxRecvPayload},
      {"bytes_out", c.bytesOut},
      {"bytes_in", c.bytesIn},
      {"packets_out", c.packetsOut},
      {"packets_in", c.packetsIn},
      {"opener", {{"pid", c.openerPid}, {"alive", c.openerAlive != 0}}},
      {"waits", waits},
      {"open_for_ms", c.openForMs},
      {"last_send_ago_ms", c.lastSendAgoMs},
      {"last_receive_ago_ms", c.lastReceiveAgoMs},
  };
}

}  // namespace

bool TakeSnapshot(TavmuxSnapshot& snapshot) {
  // Cleared first, so nothing of an earlier snapshot remains when a caller reuses the struct.
  // `size` must be set after the clearing and before the call, since it tells the module how large
  // a struct it was handed.
  snapshot = TavmuxSnapshot{};
  snapshot.size = sizeof(snapshot);
  // Nonzero means success here. On failure the reason has already been printed, so a caller need
  // only stop.
  if (TavmuxTakeSnapshot(&snapshot) != 0) return true;
  Say(std::string("the module is not ready: ") + ModuleFailureReason());
  return false;
}

// Having no credit is not enough, as an idle channel may have none: something must also be waiting
// to go out. For a packet channel that is a queued packet, for a stream a credit request or a
// writer in a timed wait. The last send must lie at least kCreditStuckMs back; exactly that long
// counts.
bool CreditStuck(const TavmuxChannelView& c) {
  if (c.inUse == 0 || c.sendCredit != 0 || c.lastSendAgoMs < kCreditStuckMs) return false;
  if (c.kind == TAVMUX_KIND_PACKET) return c.queuedPackets != 0;
  return c.creditRequests != 0 || (c.waits & TAVMUX_WAIT_CREDIT_TIMED) != 0;
}

bool PeerNotAnswering(const TavmuxPortView& port, uint32_t packetTimeoutMs) {
  // The limit itself is still in time: with a timeout of 5000 ms, 5000 is not late and 5001 is.
  return port.portOpen != 0 && port.awaitedReply != kNoReply && port.awaitedForMs > packetTimeoutMs;
}

std::string CommandName(uint8_t code) {
  switch (code) {
    case 0x00: return "Init";
    case 0x01: return "OpenChannel";
    case 0x02: return "CloseChannel";
    case 0x03: return "Credit";
    case 0x04: return "CreditRequest";
    case 0x07: return "ConfigSocket";
    case 0x08: return "Exit";
    default: {
      char text[24];
      // Codes without a name keep their number, so 0x05 reads "command 0x05".
      std::snprintf(text, sizeof(text), "command 0x%02x", code);
      return text;
    }
  }
}

// What `detail` means depends on the reason. It is the error code for an Error sent or received,
// where a negative value from the peripheral stands for no code, and a negative number for a
// failed bring-up, shown with its sign turned: -3 reads "(3)". The other reasons ignore it.
std::string FailureText(uint32_t reason, int32_t detail) {
  switch (reason) {
    case TAVMUX_FAILURE_ERROR_SENT:
      return "sent Error " + std::to_string(detail) + " (" + ErrorCodeText(detail) + ")";
    case TAVMUX_FAILURE_PEER_ERROR:
      return detail < 0 ? std::string("the peripheral sent Error")
                        : "the peripheral sent Error " + std::to_string(detail);
    case TAVMUX_FAILURE_PORT: return "the port failed";
    case TAVMUX_FAILURE_BRING_UP: return "the link did not come up (" + std::to_string(-detail) + ")";
    case TAVMUX_FAILURE_HOLDER_DIED: return "a process died in the middle of an exchange";
    case TAVMUX_FAILURE_WRITE: return "a data packet could not be written";
    default: return "none";
  }
}

std::string Bytes(uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(n);
  int unit = 0;
  // Divides until the value is below 1024 or the unit is TiB: 1536 becomes "1.5 KiB". Rounding
  // comes after the choice of unit, so 1048575 reads "1024.0 KiB".
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    // Printed from the integer, since plain bytes need no fraction.
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(n));
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  }
  return text;
}

// The unit grows coarser with the time: 1500 gives "1.5 s", 150000 gives "2 min" and 7200000 gives
// "2 h". Minutes and hours are cut to whole numbers, so 7199999 is still "119 min".
std::string Duration(uint32_t ms) {
  char text[32];
  if (ms < 1000) {
    std::snprintf(text, sizeof(text), "%u ms", ms);
  } else if (ms < 120000) {
    std::snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
  } else if (ms < 7200000) {
    std::snprintf(text, sizeof(text), "%u min", ms / 60000);
  } else {
    std::snprintf(text, sizeof(text), "%u h", ms / 3600000);
  }
  return text;
}

std::string WaitsText(uint8_t waits) {
  std::string text;
  // Puts a comma before each word but the first: the reader and credit bits together give "reader,
  // writer timing its credit wait".
  auto add = [&](const char* word) { text += text.empty() ? word : std::string(", ") + word; };
  if (waits & TAVMUX_WAIT_BLOCKING) add("blocking call");
  if (waits & TAVMUX_WAIT_READER) add("reader");
  if (waits & TAVMUX_WAIT_CREDIT_TIMED) add("writer timing its credit wait");
  return text.empty() ? "none" : text;
}

// `index` is not checked and must lie from 0 to TAVMUX_SNAPSHOT_PORTS - 1.
nlohmann::json PortJson(const TavmuxSnapshot& s, int index) {
  const TavmuxPortView& p = s.ports[index];
  nlohmann::json channels = nlohmann::json::array();
  for (const TavmuxChannelView& c : s.channels) {
    // The channel table covers all ports and has free slots, whose other fields mean nothing;
    // hence both tests.
    if (c.inUse != 0 && c.port == index) channels.push_back(ChannelJson(c));
  }
  // This and the two objects below stay null when there is nothing to tell, so a reader of the
  // JSON tests for null and not for special numbers such as 255.
  nlohmann::json awaited = nullptr;
  if (p.awaitedReply != kNoReply) {
    awaited = {{"code", p.awaitedReply}, {"command", CommandName(p.awaitedReply)}, {"for_ms", p.awaitedForMs}};
  }
  nlohmann::json offline = nullptr;
  if (p.offline != 0) offline = {{"for_ms", p.offlineForMs}, {"expected_model", p.expectedModel}};
  nlohmann::json failure = nullptr;
  if (p.lastFailure != TAVMUX_FAILURE_NONE) {
    failure = {{"reason", FailureKey(p.lastFailure)},
               {"detail", p.lastFailureDetail},
               {"text", FailureText(p.lastFailure, p.lastFailureDetail)},
               {"ago_ms", p.lastFailureAgoMs}};
  }
  return nlohmann::json{
      {"port", p.name},
      {"back_end", p.backEnd[0] != '\0' ? nlohmann::json(p.backEnd) : nlohmann::json(nullptr)},
      {"port_open", p.portOpen != 0},
      {"link_up", p.linkUp != 0},
      {"mode", p.mode},
      {"trelmark", p.trelmark != 0},
      {"peer_revision", p.peerRevision},
      {"link_up_for_ms", p.linkUpForMs},
      {"awaited_reply", awaited},
      {"peer_not_answering", PeerNotAnswering(p, s.packetTimeoutMs)},
      {"peripheral", {{"model", p.model}, {"mlc", p.mlcCapable != 0}}},
      {"offline", offline},
      {"resets", p.resets},
      {"failures", p.failures},
      {"reply_timeouts", p.replyTimeouts},
      {"last_failure", failure},
      {"bytes_out", p.bytesOut},
      {"bytes_in", p.bytesIn},
      {"packets_out", p.packetsOut},
      {"packets_in", p.packetsIn},
      {"channels", channels},
  };
}

nlohmann::json SnapshotJson(const TavmuxSnapshot& s, int port) {
  nlohmann::json ports = nlohmann::json::array();
  for (int i = 0; i < TAVMUX_SNAPSHOT_PORTS; ++i) {
    // A negative `port` selects them all, otherwise it is the index of one. The result is a list
    // either way, so readers need not tell the two cases apart.
    if (port < 0 || port == i) ports.push_back(PortJson(s, i));
  }
  return nlohmann::json{{"version", s.version},
                        {"taken_at", Iso8601(s.takenAtNs)},
                        {"open_channels", s.openChannels},
                        {"packet_timeout_ms", s.packetTimeoutMs},
                        {"ports", ports}};
}

nlohmann::json DeviceIdJson(const DeviceId& id) {
  nlohmann::json fields = nlohmann::json::array();
  // A list of key and value pairs, not one JSON object, because a device ID can repeat a key and
  // the order of its fields is kept.
  for (const auto& [key, value] : id.fields) fields.push_back({{"key", key}, {"value", value}});
  return nlohmann::json{{"raw", id.raw},
                        {"fields", fields},
                        {"manufacturer", id.manufacturer},
                        {"model", id.model},
                        {"mlc", id.mlc}};
}

}  // namespace tavmux::host
