// A second process for the window tests. It joins the namespace of its environment and
// plays one role, reporting on standard output, one line per fact:
//
//   serve N      a worker thread makes a window ("window H"), takes N posted messages
//                and checks their order in its procedure ("received N ordered O"),
//                then ends; the main thread reports "after-thread iswindow I" and exits.
//   hold         the main thread makes a window ("window H") and sleeps until killed
//                (at most 20 s).
//   post H N     posts N numbered kMsgUser messages to window H, retrying while the
//                queue is full, and reports "posted N".
//   peek-foreign H  tries to take H's message from this process's queue ("peeked P").
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/window.h"

namespace platform = tavmux::platform;

namespace {

constexpr const char* kClassName = "ChildWindowClass";
constexpr platform::ModuleInstance kInstance = 0x1000;

std::atomic<uint64_t> received{0};
std::atomic<bool> ordered{true};
std::thread::id windowThread;
std::atomic<bool> wrongThread{false};

intptr_t CountingProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (std::this_thread::get_id() != windowThread) wrongThread = true;
  if (message == platform::kMsgUser) {
    if (wParam != received.load() || lParam != -static_cast<intptr_t>(wParam)) ordered = false;
    ++received;
    return 0;
  }
  return platform::DefaultWindowProc(window, message, wParam, lParam);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool RegisterClass() {
  return platform::RegisterWindowClass(kClassName, kInstance, CountingProc, 8, 0);
}

platform::WindowHandle MakeWindow() {
  return platform::CreateHiddenWindow(kClassName, kInstance);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!platform::ProcessAttach()) {
    Say(std::string("attach failed ") + platform::ErrorText(platform::LastError()));
    return 3;
  }
  if (!platform::AttachWindowSystem()) {
    Say("window system failed");
    platform::ProcessDetach();
    return 3;
  }
  int code = 0;
  const std::string role = argv[1];
  if (role == "serve" && argc == 3) {
    if (!RegisterClass()) return 4;
    platform::WindowHandle window = 0;
    std::thread worker([&window, count = std::strtoull(argv[2], nullptr, 10)] {
      windowThread = std::this_thread::get_id();
      window = MakeWindow();
      Say("window " + std::to_string(window));
      if (window == 0) return;
      while (received.load() < count && platform::WaitMessage(window, 20000)) {
        platform::Message message{};
        while (platform::PeekMessage(&message, window, true)) platform::DispatchMessage(message);
      }
      Say("received " + std::to_string(received.load()) + " ordered " +
          std::to_string(ordered.load() && !wrongThread.load() ? 1 : 0));
    });
    worker.join();
    Say("after-thread iswindow " + std::to_string(platform::IsWindow(window) ? 1 : 0) + " owned " +
        std::to_string(platform::OwnedWindowCount()));
    platform::UnregisterWindowClass(kClassName, kInstance);
  } else if (role == "hold") {
    if (!RegisterClass()) return 4;
    windowThread = std::this_thread::get_id();
    Say("window " + std::to_string(MakeWindow()));
    for (int i = 0; i < 200; ++i) usleep(100 * 1000);
    code = 5;  // not killed in time
  } else if (role == "post" && argc == 4) {
    const auto window = static_cast<platform::WindowHandle>(std::strtoul(argv[2], nullptr, 10));
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    uint64_t posted = 0;
    for (int retries = 0; posted < count && retries < 20000;) {
      if (platform::PostMessage(window, platform::kMsgUser, posted, -static_cast<intptr_t>(posted))) {
        ++posted;
      } else if (platform::LastError() == platform::Error::Full) {
        ++retries;
        usleep(1000);  // the receiver drains meanwhile
      } else {
        break;
      }
    }
    Say("posted " + std::to_string(posted));
  } else if (role == "peek-foreign" && argc == 3) {
    const auto window = static_cast<platform::WindowHandle>(std::strtoul(argv[2], nullptr, 10));
    platform::Message message{};
    Say("peeked " + std::to_string(platform::PeekMessage(&message, window, true) ? 1 : 0) + " dispatched " +
        std::to_string(platform::DispatchMessage({window, platform::kMsgUser, 0, 0})));
  } else {
    code = 2;
  }
  platform::DetachWindowSystem();
  platform::ProcessDetach();
  return code;
}
