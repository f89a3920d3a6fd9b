// The host side of the module: a hidden host window, the channel notices it collects, and
// a message loop that polls the links as the module asks.
#pragma once

#include <cstdint>
#include <functional>

#include <tavmux/host.h>

namespace tavmux::host {

// What the channel notices of this process have reported since the flags were last cleared.
struct Notices {
  bool data = false;
  bool credit = false;
  bool packet = false;
  bool reset = false;
};

struct Host {
  TavmuxWindow window = 0;
  bool setupOwned = false;    // our MLCSetup took effect: the poll messages come to us
  bool transportBegun = false;
  bool polling = false;       // between MLC_POLL_START and MLC_POLL_STOP
  bool active = false;        // the last activity turn reported was MLC_POLL_ACTIVE
  bool pollNow = false;       // a prompt (WM_TIMER, start, active) not yet served
  uint32_t idleInterval = 10000;
  uint64_t lastPollUs = 0;    // when the last poll ended
  uint64_t backoffUs = 0;     // the pause between polls while a transfer waits for the peer
  uint64_t polls = 0;
  Notices notices;
};

// The message number of the channel notices this host asks for.
constexpr uint16_t kNoticeMessage = 0x0400 + 20;

// Makes the host window, hands it to the module and begins the transport. False with a
// reason on stderr when the module cannot be used.
bool StartHost(Host& host);
// Ends the transport, undoes the setup and destroys the window.
void StopHost(Host& host);
// One turn of the loop: dispatches what is queued, polls when a prompt, the activity turn
// or `needPeer` (a transfer waits for the peripheral) calls for it, and otherwise sleeps
// until a message comes or at most `maxSleepMs` passes. A host that has descriptors of its
// own to watch passes `wait`: it is called with the pause instead (in microseconds) and
// sleeps on those descriptors; messages that come meanwhile wait for the next turn.
using HostWait = std::function<void(uint64_t pauseUs)>;
void RunHostTurn(Host& host, bool needPeer, uint32_t maxSleepMs, const HostWait& wait = {});
// Milliseconds and microseconds of a monotonic clock.
uint64_t NowMs();
uint64_t NowUs();
// Why the module is not usable ("" when it is).
const char* ModuleFailureReason();

}  // namespace tavmux::host
