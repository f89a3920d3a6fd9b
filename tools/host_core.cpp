#include "host_core.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <tavmux/applet.h>
#include <tavmux/mlc.h>

#include "interrupt.h"

namespace tavmux::host {

namespace {

constexpr const char* kHostClass = "TavmuxHostClass";
constexpr std::size_t kMostExtra = 8;  // descriptors of a caller's own in one turn
constexpr uint64_t kLookBeforeSleepUs = 100;  // how long a wait for the peripheral looks before it sleeps
constexpr uint64_t kLookUnarmedUs = 15;       // of which the first part asks the module directly

Host* current = nullptr;  // the one host of this process, for the window procedure

intptr_t HostWindowProc(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Host* host = current;
  if (host == nullptr) return TavmuxDefaultWindowProc(window, message, wParam, lParam);
  switch (message) {
    case WM_MLC_POLL:
    case TAVMUX_WM_TIMER:
      // Prompts and intervals of polling: TavmuxHandleEvents, which dispatched them, polls
      // next, and the interval comes back as the time-out of TavmuxPrepareSleep.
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

// Whether the module's descriptors, armed by TavmuxPrepareSleep, say there is something to
// handle; looks without waiting.
bool DescriptorsReady(const Host& host) {
  std::array<pollfd, 2> fds{{{host.fds.portInput, POLLIN, 0}, {host.fds.messages, POLLIN, 0}}};
  return poll(fds.data(), fds.size(), 0) > 0;
}

void Drain(Host& host) {
  TavmuxMessage message{};
  while (TavmuxPeekMessage(&message, 0, 1) != 0) {
    if (message.window == host.window) TavmuxDispatchMessage(&message);
  }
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
  if (TavmuxGetPollDescriptors(&host.fds) == 0) {
    std::fprintf(stderr, "tavmux: cannot get the descriptors of the module's events: %s\n", std::strerror(errno));
    TavmuxDestroyWindow(host.window);
    host.window = 0;
    TavmuxUnregisterWindowClass(kHostClass, instance);
    current = nullptr;
    return false;
  }
  host.setupOwned = MLCSetup(host.window) == 1;
  host.transportBegun = AppletTransportBegin("MLC") == 0;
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

int RunHostTurn(Host& host, int maxSleepMs, std::span<pollfd> extra) {
  std::array<pollfd, 3 + kMostExtra> fds{};
  fds[0] = pollfd{host.fds.portInput, POLLIN, 0};
  fds[1] = pollfd{host.fds.messages, POLLIN, 0};
  fds[2] = pollfd{InterruptDescriptor(), POLLIN, 0};
  const std::size_t extraCount = std::min(extra.size(), kMostExtra);
  std::copy_n(extra.begin(), extraCount, fds.begin() + 3);
  int timeout = TavmuxPrepareSleep();
  if (maxSleepMs >= 0 && (timeout < 0 || timeout > maxSleepMs)) timeout = maxSleepMs;
  // Interrupted already: look at the caller's descriptors, but do not sleep.
  if (Interrupted()) timeout = 0;
  const int ready = poll(fds.data(), 3 + extraCount, timeout);
  for (std::size_t i = 0; i < extraCount; ++i) extra[i].revents = ready > 0 ? fds[3 + i].revents : 0;
  return TavmuxHandleEvents();
}

void AwaitPeripheral(Host& host, int maxSleepMs) {
  const Notices before = host.notices;
  // A read that found nothing prompted a poll: it is served by the first handling, and only
  // what comes after it ends the wait.
  auto arrived = [&](int handled) {
    const Notices& now = host.notices;
    return handled > 0 && ((handled & TAVMUX_HANDLED_PACKETS) != 0 || now.data != before.data ||
                           now.credit != before.credit || now.packet != before.packet || now.reset != before.reset);
  };
  // A peripheral that answers within kLookBeforeSleepUs is seen without a sleep and a
  // wake-up, which cost tens of microseconds each on a busy machine. For the first
  // kLookUnarmedUs the module itself is asked: an answer that comes that soon (credit from a
  // peripheral that is still awake) is taken at once, with no descriptor to arm and no
  // wake-up for the peripheral to write. After that the look is at the armed descriptors,
  // which takes none of the module's locks: hosts that share a link do not hold each other
  // up with looks that find nothing, and the module is called only when a descriptor says
  // there is something.
  // The clock is read only after a first handling has found nothing: a peripheral that
  // answers at once has its answer taken on every credit turn without one.
  if (arrived(TavmuxHandleEvents())) return;
  const uint64_t lookFromUs = NowUs();
  const uint64_t start = lookFromUs / 1000u;
  const uint64_t unarmedUntilUs = lookFromUs + kLookUnarmedUs;
  while (!Interrupted() && NowUs() < unarmedUntilUs) {
    if (arrived(TavmuxHandleEvents())) return;
  }
  const uint64_t lookUntilUs = lookFromUs + kLookBeforeSleepUs;
  bool armed = false;
  while (!Interrupted() && NowUs() < lookUntilUs) {
    if (!armed) {
      armed = true;
      if (TavmuxPrepareSleep() != 0) continue;
    } else if (!DescriptorsReady(host)) {
      continue;
    }
    armed = false;
    if (arrived(TavmuxHandleEvents())) return;
  }
  while (!Interrupted()) {
    int left = -1;
    if (maxSleepMs >= 0) {
      const uint64_t spent = NowMs() - start;
      if (spent >= static_cast<uint64_t>(maxSleepMs)) return;
      left = maxSleepMs - static_cast<int>(spent);
    }
    if (arrived(RunHostTurn(host, left))) return;
  }
}

}  // namespace tavmux::host
