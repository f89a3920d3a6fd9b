// status: the module's snapshot of each link and its channels, for people and for programs,
// with what the database knows of each port and whether its peripheral answers now.
#include <sysexits.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <tavmux/kestra.h>

#include "commands.h"
#include "snapshot_text.h"
#include "lock_watch.h"
#include "peripheral.h"

namespace tavmux::host {

namespace {

// Text from a peripheral or the port map, made safe for a terminal.
std::string Shown(const char* text) { return ForTerminal(text); }

// What is known of a port beside the module's view: its database entry, and whether the
// peripheral answers now.
struct PortCheck {
  // 0 stands for no database entry; databaseModel and connection then keep their defaults and the
  // JSON form gives null for the database.
  uint32_t entry = 0;
  std::string databaseModel;
  uint32_t connection = 0;
  bool asked = false;  // its device ID was asked
  bool answers = false;
  // Filled by ReadDeviceId, so it means something only when asked and answers are both true;
  // PrintPort and the JSON form test both before they use it.
  DeviceId id;
  std::string reason;  // why it does not answer
};

// A port whose link is up is not asked its device ID: on a real port the request would
// break into the link's transfer mode. The link itself tells whether it answers.
PortCheck Check(const TavmuxSnapshot& s, int index) {
  const TavmuxPortView& p = s.ports[index];
  PortCheck check;
  check.entry = DBGetPeripheralByPort(p.name);
  if (check.entry != 0) {
    char name[KESTRA_NAME_LENGTH] = {};
    // A zero return leaves databaseModel empty, so an entry without a readable model name still
    // shows, with model "".
    if (DBGetNameEx(check.entry, KESTRA_NAME_MODEL, name) != 0) check.databaseModel = name;
    check.connection = DBGetConnectionTypeEx(check.entry);
  }
  // The test is portOpen, not linkUp, so a port that is open while its Init is not yet accepted is
  // left alone too. Such a port counts as answering until an awaited reply is overdue.
  if (p.portOpen != 0) {
    check.answers = !PeerNotAnswering(p, s.packetTimeoutMs);
    if (!check.answers) check.reason = "the " + CommandName(p.awaitedReply) + " reply is overdue";
    return check;
  }
  check.asked = true;
  check.answers = ReadDeviceId(p.name, check.id, check.reason);
  return check;
}

std::string Sockets(const TavmuxChannelView& c) { return fmt::format("{:02x}/{:02x}", c.hostSocket, c.peerSocket); }

std::string RingText(const TavmuxChannelView& c) {
  // Packet channels count their ring in buffers, the others in bytes. The kind is tested first, so
  // a packet channel with a ring size of 0 reads "0/0 buffers" and not "no ring".
  if (c.kind == TAVMUX_KIND_PACKET) return fmt::format("{}/{} buffers", c.ringFill, c.ringSize);
  if (c.ringSize == 0) return "no ring";
  return Bytes(c.ringFill) + "/" + Bytes(c.ringSize);
}

void PrintPort(const TavmuxSnapshot& s, int index, const PortCheck& check) {
  const TavmuxPortView& p = s.ports[index];
  std::printf("%s  %s\n", p.name, p.backEnd[0] != '\0' ? Shown(p.backEnd).c_str() : "(not mapped)");
  if (check.entry != 0) {
    std::printf("  database    entry %u, model \"%s\", connection type 0x%02x\n", check.entry,
                ForTerminal(check.databaseModel).c_str(), check.connection);
  } else {
    std::printf("  database    no entry\n");
  }
  // A port that was not asked prints no device ID line at all, as check.id and check.reason then
  // say nothing about a device ID request.
  if (check.asked && check.answers) {
    std::printf("  device ID   %s (model %s, MLC %s)\n", ForTerminal(check.id.raw).c_str(),
                check.id.model.empty() ? "none" : ForTerminal(check.id.model).c_str(), check.id.mlc ? "yes" : "no");
  } else if (check.asked) {
    std::printf("  device ID   no answer: %s\n", ForTerminal(check.reason).c_str());
  }
  if (p.linkUp != 0) {
    std::printf("  link        up for %s, mode %u, peer revision %u%s\n", Duration(p.linkUpForMs).c_str(), p.mode,
                p.peerRevision, p.trelmark != 0 ? ", Trelmark pacing" : "");
  } else {
    std::printf("  link        down%s\n", p.portOpen != 0 ? " (port open, Init not accepted)" : "");
  }
  if (p.model[0] != '\0') {
    std::printf("  peripheral  %s%s\n", Shown(p.model).c_str(), p.mlcCapable != 0 ? " (MLC)" : " (no MLC)");
  } else if (!(check.asked && check.answers)) {
    // A device ID read just now is on the line above; the module learns one at a walk or an open.
    std::printf("  peripheral  no device ID read yet\n");
  }
  // The missing back end is tested before the offline flag, so an unmapped port is reported as not
  // mapped even when it is also marked offline.
  if (p.backEnd[0] == '\0') {
    std::printf("  state       not mapped: no back end is configured for this port\n");
  } else if (p.offline != 0) {
    std::printf("  state       OFFLINE for %s: a transfer failed; it comes back when \"%s\" answers its device ID\n",
                Duration(p.offlineForMs).c_str(), Shown(p.expectedModel).c_str());
  } else {
    std::printf("  state       online\n");
  }
  // An overdue reply takes the place of the plain "awaited" line. 255 in awaitedReply means that
  // no reply is awaited, and then neither line is printed.
  if (PeerNotAnswering(p, s.packetTimeoutMs)) {
    std::printf("  reply       PEER NOT ANSWERING: the %s reply has been awaited for %s\n",
                CommandName(p.awaitedReply).c_str(), Duration(p.awaitedForMs).c_str());
  } else if (p.awaitedReply != 255) {
    std::printf("  reply       %s reply awaited for %s\n", CommandName(p.awaitedReply).c_str(),
                Duration(p.awaitedForMs).c_str());
  }
  std::printf("  traffic     out %s in %llu packets, in %s in %llu packets\n", Bytes(p.bytesOut).c_str(),
              static_cast<unsigned long long>(p.packetsOut), Bytes(p.bytesIn).c_str(),
              static_cast<unsigned long long>(p.packetsIn));
  // Left without a newline, so that the last failure can follow on the same line; the newline
  // comes after that test.
  std::printf("  history     %u reset%s, %u failure%s, %u reply time-out%s", p.resets, p.resets == 1 ? "" : "s",
              p.failures, p.failures == 1 ? "" : "s", p.replyTimeouts, p.replyTimeouts == 1 ? "" : "s");
  if (p.lastFailure != TAVMUX_FAILURE_NONE) {
    std::printf("; last: %s, %s ago", FailureText(p.lastFailure, p.lastFailureDetail).c_str(),
                Duration(p.lastFailureAgoMs).c_str());
  }
  std::printf("\n");
  int shown = 0;
  for (const TavmuxChannelView& c : s.channels) {
    // The snapshot keeps the channels of all ports in one table, so free slots and the channels of
    // other ports are passed over here.
    if (c.inUse == 0 || c.port != index) continue;
    // The count is compared before it is raised, so the headings come once, above the first row,
    // and a port without channels gets none.
    if (shown++ == 0) {
      std::printf("  %-6s %-4s %-6s %-5s %-4s %-9s %-19s %-5s %-10s %-10s %s\n", "CHAN", "GEN", "KIND", "PAIR",
                  "OPEN", "CREDIT", "RING", "QUEUE", "OUT", "IN", "OPENER");
    }
    std::printf("  0x%04x %-4u %-6s %-5s %-4s %-9s %-19s %-5u %-10s %-10s %d (%s)\n", c.channelId, c.generation,
                c.kind == TAVMUX_KIND_STREAM ? "stream" : "packet", Sockets(c).c_str(), c.open != 0 ? "yes" : "no",
                fmt::format("{}/{}", c.sendCredit, c.peerCredit).c_str(), RingText(c).c_str(), c.queuedPackets,
                Bytes(c.bytesOut).c_str(), Bytes(c.bytesIn).c_str(), c.openerPid,
                c.openerAlive != 0 ? "running" : "gone");
    if (CreditStuck(c)) {
      std::printf("         CREDIT STUCK: no send credit, nothing sent for %s; the peripheral grants none\n",
                  Duration(c.lastSendAgoMs).c_str());
    }
    if (c.waits != 0) std::printf("         waiting: %s\n", WaitsText(c.waits).c_str());
  }
  if (shown == 0) std::printf("  channels    none open\n");
  else std::printf("  (CREDIT is packets the host may send / packets the peripheral may send)\n");
}

}  // namespace

// The last character gives the index: a name ending in "1" gives 0, one ending in "3" gives 2. An
// empty name gives -1, which callers take as all ports. Callers use the result as an array index,
// so a name must end in the digit of an existing port.
int PortIndex(const std::string& port) { return port.empty() ? -1 : port.back() - '1'; }

// Exit 0 when a port shown answers, else 69 (unavailable), as for list.
int RunStatus(const StatusOptions& options) {
  const LockWatch watch(SayLockWaitOnStderr);
  TavmuxSnapshot snapshot;
  if (!TakeSnapshot(snapshot)) return EX_UNAVAILABLE;
  const int only = PortIndex(options.port);
  // Sized for all ports even when one is wanted, so that a port's index is also its place here.
  // Ports passed over keep a default PortCheck, whose answers is false, and cannot affect the exit
  // code.
  std::vector<PortCheck> checks(TAVMUX_SNAPSHOT_PORTS);
  bool anyAnswers = false;
  for (int i = 0; i < TAVMUX_SNAPSHOT_PORTS; ++i) {
    if (only >= 0 && only != i) continue;
    checks[static_cast<size_t>(i)] = Check(snapshot, i);
    anyAnswers = anyAnswers || checks[static_cast<size_t>(i)].answers;
  }
  const int code = anyAnswers ? EX_OK : EX_UNAVAILABLE;
  if (options.json) {
    nlohmann::json out = SnapshotJson(snapshot, only);
    for (nlohmann::json& port : out["ports"]) {
      // The check is found through the port's name and not its place in the array: when only the
      // third port is shown, its index is 2 though it is the sole element.
      const PortCheck& check = checks[static_cast<size_t>(PortIndex(port["port"].get<std::string>()))];
      port["database"] = check.entry == 0 ? nlohmann::json(nullptr)
                                          : nlohmann::json{{"entry", check.entry},
                                                           {"model", check.databaseModel},
                                                           {"connection_type", check.connection}};
      port["answers"] = check.answers;
      // null covers both a port that was not asked and one that was asked in vain; "answers" and
      // "reason" tell the two apart from the link's own state.
      port["device_id"] = check.asked && check.answers ? DeviceIdJson(check.id) : nlohmann::json(nullptr);
      port["reason"] = check.answers ? nlohmann::json(nullptr) : nlohmann::json(check.reason);
    }
    PrintJson(out);
    return code;
  }
  for (int i = 0; i < TAVMUX_SNAPSHOT_PORTS; ++i) {
    if (only >= 0 && only != i) continue;
    // Puts an empty line between ports but not above the first one shown, which is port 0 for all
    // ports or the single port wanted.
    if (i != (only >= 0 ? only : 0)) std::printf("\n");
    PrintPort(snapshot, i, checks[static_cast<size_t>(i)]);
  }
  return code;
}

}  // namespace tavmux::host
