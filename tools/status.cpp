// status: the module's snapshot of each link and its channels, for people and for programs.
#include <sysexits.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "commands.h"
#include "cups_uri.h"
#include "introspect.h"

namespace tavmux::host {

namespace {

// Text from a peripheral or the port map, made safe for a terminal line.
std::string Shown(const char* text) { return OneLine(text, 200); }

std::string Sockets(const TavmuxChannelView& c) { return fmt::format("{:02x}/{:02x}", c.hostSocket, c.peerSocket); }

std::string RingText(const TavmuxChannelView& c) {
  if (c.kind == TAVMUX_KIND_PACKET) return fmt::format("{}/{} buffers", c.ringFill, c.ringSize);
  if (c.ringSize == 0) return "no ring";
  return Bytes(c.ringFill) + "/" + Bytes(c.ringSize);
}

void PrintPort(const TavmuxSnapshot& s, int index) {
  const TavmuxPortView& p = s.ports[index];
  std::printf("%s  %s\n", p.name, p.backEnd[0] != '\0' ? Shown(p.backEnd).c_str() : "(not mapped)");
  if (p.linkUp != 0) {
    std::printf("  link        up for %s, mode %u, peer revision %u%s\n", Duration(p.linkUpForMs).c_str(), p.mode,
                p.peerRevision, p.trelmark != 0 ? ", Trelmark pacing" : "");
  } else {
    std::printf("  link        down%s\n", p.portOpen != 0 ? " (port open, Init not accepted)" : "");
  }
  if (p.model[0] != '\0') {
    std::printf("  peripheral  %s%s\n", Shown(p.model).c_str(), p.mlcCapable != 0 ? " (MLC)" : " (no MLC)");
  } else {
    std::printf("  peripheral  no device ID read yet\n");
  }
  if (p.offline != 0) {
    std::printf("  state       OFFLINE for %s: a transfer failed; it comes back when \"%s\" answers its device ID\n",
                Duration(p.offlineForMs).c_str(), Shown(p.expectedModel).c_str());
  } else {
    std::printf("  state       online\n");
  }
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
  std::printf("  history     %u reset%s, %u failure%s, %u reply time-out%s", p.resets, p.resets == 1 ? "" : "s",
              p.failures, p.failures == 1 ? "" : "s", p.replyTimeouts, p.replyTimeouts == 1 ? "" : "s");
  if (p.lastFailure != TAVMUX_FAILURE_NONE) {
    std::printf("; last: %s, %s ago", FailureText(p.lastFailure, p.lastFailureDetail).c_str(),
                Duration(p.lastFailureAgoMs).c_str());
  }
  std::printf("\n");
  int shown = 0;
  for (const TavmuxChannelView& c : s.channels) {
    if (c.inUse == 0 || c.port != index) continue;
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

int PortIndex(const std::string& port) { return port.empty() ? -1 : port.back() - '1'; }

int RunStatus(const StatusOptions& options) {
  TavmuxSnapshot snapshot;
  if (!TakeSnapshot(snapshot)) return EX_UNAVAILABLE;
  const int only = PortIndex(options.port);
  if (options.json) {
    std::printf("%s\n", JsonText(SnapshotJson(snapshot, only)).c_str());
    return EX_OK;
  }
  for (int i = 0; i < TAVMUX_SNAPSHOT_PORTS; ++i) {
    if (only >= 0 && only != i) continue;
    if (i != (only >= 0 ? only : 0)) std::printf("\n");
    PrintPort(snapshot, i);
  }
  return EX_OK;
}

}  // namespace tavmux::host
