// What `tavmux status` and `tavmux top` make of the module's snapshot: the judgements a
// person needs ("credit stuck", "peer not answering"), units, and the JSON form.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <tavmux/snapshot.h>

#include "peripheral.h"

namespace tavmux::host {

// A send side without credit for this long while data waits counts as stuck.
constexpr uint32_t kCreditStuckMs = 1000;

// False, with the reason said on stderr, when the module cannot give one.
bool TakeSnapshot(TavmuxSnapshot& snapshot);

// A stream writer or queued packets wait, the channel has no send credit, and nothing has gone
// out for kCreditStuckMs.
bool CreditStuck(const TavmuxChannelView& channel);
// A command's reply has been awaited for longer than the packet time-out.
bool PeerNotAnswering(const TavmuxPortView& port, uint32_t packetTimeoutMs);

// "OpenChannel" for a command code; "command 0xNN" for others.
std::string CommandName(uint8_t code);
// The last failure in words, e.g. "sent Error 6 (packet incomplete)".
std::string FailureText(uint32_t reason, int32_t detail);
// "12.3 KiB", "512 B".
std::string Bytes(uint64_t n);
// "4.2 s", "850 ms", "3 min".
std::string Duration(uint32_t ms);
// The waits bits in words: "blocking, reader".
std::string WaitsText(uint8_t waits);

// The stable JSON form of one port and its channels (see tavmux(1)).
nlohmann::json PortJson(const TavmuxSnapshot& snapshot, int port);
// The whole snapshot, or one port of it (port index, -1 for all).
nlohmann::json SnapshotJson(const TavmuxSnapshot& snapshot, int port);
// A device ID as `id --json` and `status --json` give it.
nlohmann::json DeviceIdJson(const DeviceId& id);

}  // namespace tavmux::host
