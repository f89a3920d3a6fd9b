// The host side of the module: a hidden host window, the channel notices it collects, and
// a message loop that polls the links as the module asks.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>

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
  TavmuxPollDescriptors fds{-1, -1};  // what the loop sleeps on
  Notices notices;
};

// The message number of the channel notices this host asks for.
constexpr uint16_t kNoticeMessage = 0x0400 + 20;

// Makes the host window, hands it to the module and begins the transport. False with a
// reason on stderr when the module cannot be used.
bool StartHost(Host& host);
// Ends the transport, undoes the setup and destroys the window.
void StopHost(Host& host);
// One turn of the loop: sleeps in poll on the module's descriptors, the interrupt's and the
// caller's own `extra` (their revents are filled in) until one is ready, the module wants a
// poll, or `maxSleepMs` passes (-1: no limit of the caller's); then lets the module handle
// what is ready (dispatching the notices into `notices`). A transfer calls it only when it
// cannot go on without the peripheral or its own descriptors. Returns what the module
// handled (TAVMUX_HANDLED_*).
int RunHostTurn(Host& host, int maxSleepMs, std::span<pollfd> extra = {});
// Turns until packets come off a port or a notice of `notices` is set, `maxSleepMs` has
// passed in all (-1: no limit), or an interrupt came.
void AwaitPeripheral(Host& host, int maxSleepMs);
// Milliseconds and microseconds of a monotonic clock.
uint64_t NowMs();
uint64_t NowUs();
// Why the module is not usable ("" when it is).
const char* ModuleFailureReason();

}  // namespace tavmux::host
