#include "host_core.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include <tavmux/applet.h>
#include <tavmux/mlc.h>

namespace tavmux::host {

namespace {

constexpr const char* kHostClass = "TavmuxHostClass";
// While a transfer waits for the peripheral, the peer's answer comes only through a poll:
// the pause between such polls grows from nothing to this cap, and starts again at every
// sign of progress. It starts in microseconds: a peripheral on a fast port answers well
// within a millisecond, and a pause of a whole one at every turn of credit would set the
// pace of the transfer.
constexpr uint64_t kBackoffCapUs = 50000;
constexpr uint64_t kBackoffFirstUs = 20;

Host* current = nullptr;  // the one host of this process, for the window procedure

intptr_t HostWindowProc(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Host* host = current;
  if (host == nullptr) return TavmuxDefaultWindowProc(window, message, wParam, lParam);
  switch (message) {
    case WM_MLC_POLL:
      switch (wParam) {
        case MLC_POLL_START:
          host->polling = true;
          host->pollNow = true;
          if (lParam > 0) host->idleInterval = static_cast<uint32_t>(lParam);
          break;
        case MLC_POLL_ACTIVE:
          host->active = true;
          host->pollNow = true;
          break;
        case MLC_POLL_IDLE:
          host->active = false;
          if (lParam > 0) host->idleInterval = static_cast<uint32_t>(lParam);
          break;
        case MLC_POLL_STOP:
          host->polling = false;
          host->active = false;
          break;
        default: break;
      }
      return 0;
    case TAVMUX_WM_TIMER:
      host->pollNow = true;
      return 0;
    case TAVMUX_WM_CLOSE:
      // The module asks when its last channel closed; this host may open more, and it
      // destroys the window itself when it stops.
      return 0;
    case kNoticeMessage:
      switch (static_cast<uint32_t>(lParam) & 0xFFFF) {
        case MLC_EVENT_DATA: host->notices.data = true; break;
        case MLC_EVENT_CREDIT: host->notices.credit = true; break;
        case MLC_EVENT_PACKET: host->notices.packet = true; break;
        case MLC_EVENT_RESET: host->notices.reset = true; break;
        default: break;
      }
      return 0;
    default:
      return TavmuxDefaultWindowProc(window, message, wParam, lParam);
  }
}

void Drain(Host& host) {
  TavmuxMessage message{};
  while (TavmuxPeekMessage(&message, 0, 1) != 0) {
    if (message.window == host.window) TavmuxDispatchMessage(&message);
  }
}

void Poll(Host& host) {
  MLCPollChannels();
  ++host.polls;
  host.pollNow = false;
  host.lastPollUs = NowUs();
  Drain(host);
}

}  // namespace

uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t NowMs() { return NowUs() / 1000u; }

const char* ModuleFailureReason() {
  if (TavmuxModuleReady() != 0) return "";
  const char* reason = TavmuxModuleFailure();
  return reason != nullptr && reason[0] != '\0' ? reason : "the module could not join its namespace";
}

bool StartHost(Host& host) {
  if (TavmuxModuleReady() == 0) {
    std::fprintf(stderr, "tavmux: the module is not ready: %s\n", ModuleFailureReason());
    return false;
  }
  current = &host;
  const uintptr_t instance = TavmuxInstanceOf(reinterpret_cast<const void*>(&HostWindowProc));
  if (TavmuxFindWindowClass(kHostClass, instance) == 0 &&
      TavmuxRegisterWindowClass(kHostClass, instance, &HostWindowProc, 0, 0) == 0) {
    std::fprintf(stderr, "tavmux: cannot register the host window class\n");
    current = nullptr;
    return false;
  }
  host.window = TavmuxCreateWindow(kHostClass, instance);
  if (host.window == 0) {
    std::fprintf(stderr, "tavmux: cannot make the host window\n");
    TavmuxUnregisterWindowClass(kHostClass, instance);
    current = nullptr;
    return false;
  }
  // Another host of the namespace may hold the setup; then its window gets the poll
  // messages and this host polls on its own while it has work.
  host.setupOwned = MLCSetup(host.window) == 1;
  host.transportBegun = AppletTransportBegin("MLC") == 0;
  host.lastPollUs = NowUs();
  return true;
}

void StopHost(Host& host) {
  if (host.transportBegun) AppletTransportEnd("MLC");
  host.transportBegun = false;
  if (host.setupOwned) MLCCleanup();
  host.setupOwned = false;
  if (host.window != 0) {
    Drain(host);
    TavmuxDestroyWindow(host.window);
    host.window = 0;
  }
  TavmuxUnregisterWindowClass(kHostClass,
                              TavmuxInstanceOf(reinterpret_cast<const void*>(&HostWindowProc)));
  if (current == &host) current = nullptr;
}

void RunHostTurn(Host& host, bool needPeer, uint32_t maxSleepMs, const HostWait& wait) {
  Drain(host);
  const uint64_t sinceLastUs = NowUs() - host.lastPollUs;
  const uint64_t sinceLast = sinceLastUs / 1000u;
  const bool idleDue = host.polling && sinceLast >= host.idleInterval;
  const bool peerDue = needPeer && sinceLastUs >= host.backoffUs;
  if (host.pollNow || host.active || idleDue || peerDue) {
    const Notices before = host.notices;
    Poll(host);
    const bool progress = host.notices.data != before.data || host.notices.credit != before.credit ||
                          host.notices.packet != before.packet || host.active;
    host.backoffUs = progress ? 0 : std::min(kBackoffCapUs, host.backoffUs * 2 + kBackoffFirstUs);
    return;
  }
  if (wait) {
    uint64_t pauseUs = uint64_t{maxSleepMs} * 1000u;
    if (host.polling) pauseUs = std::min<uint64_t>(pauseUs, uint64_t{host.idleInterval} * 1000u - sinceLastUs);
    if (needPeer) pauseUs = std::min<uint64_t>(pauseUs, host.backoffUs - sinceLastUs);
    wait(pauseUs);
    return;
  }
  if (needPeer && host.backoffUs - sinceLastUs < 1000u) {
    // Less than a millisecond to the next poll: too short for the message wait's unit.
    const timespec pause{0, static_cast<long>((host.backoffUs - sinceLastUs) * 1000u)};
    nanosleep(&pause, nullptr);
    return;
  }
  uint64_t sleep = maxSleepMs;
  if (host.polling) sleep = std::min<uint64_t>(sleep, host.idleInterval - sinceLast);
  if (needPeer) sleep = std::min<uint64_t>(sleep, (host.backoffUs - sinceLastUs) / 1000u);
  TavmuxWaitMessage(0, static_cast<uint32_t>(sleep));
}

}  // namespace tavmux::host
