// What the daemon's tests share: a sandbox whose runtime directory is its own, libmorven
// pointed at the fake daemon, and ways to find the daemon a port open started and to see it go.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "daemon.h"
#include "mlc_host.h"
#include "support/sandbox.h"

namespace tavmux::test {

constexpr const char* kUsbNode = "/dev/fake/lp0";
constexpr const char* kParportNode = "/dev/fake/parport0";
constexpr const char* kFakeDeviceId = "MFG:TAVMUX;CMD:MLC;MDL:FakePrinter;SN:FAKE0001;";

// The pid of the process serving `socketPath`, or -1.
inline pid_t ServerPid(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  pid_t pid = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
  }
  close(fd);
  return pid;
}

// Whether the process is gone (a zombie counts as gone: nobody may reap it here).
inline bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

inline bool WaitGone(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PortdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TAVMUX_PORTD", "TAVMUX_FAKE_NODES", "TAVMUX_FAKE_SIM",
                             "TAVMUX_FAKE_FAULTS", "TAVMUX_FAKE_LOG", "TAVMUX_FAKE_COUNTS", "TAVMUX_FAKE_TRACE"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value == nullptr ? std::string("\x01") : value);
    }
    setenv("XDG_RUNTIME_DIR", sandbox.Directory().c_str(), 1);
    setenv("TAVMUX_PORTD", TAVMUX_FAKE_PORTD_PATH, 1);
    setenv("TAVMUX_FAKE_NODES", (std::string(kUsbNode) + "," + kParportNode).c_str(), 1);
    setenv("TAVMUX_FAKE_SIM", (std::string("--device-id ") + kFakeDeviceId).c_str(), 1);
    unsetenv("TAVMUX_FAKE_FAULTS");
    unsetenv("TAVMUX_FAKE_COUNTS");
    unsetenv("TAVMUX_FAKE_TRACE");
    setenv("TAVMUX_FAKE_LOG", (sandbox.Directory() + "/peripheral.log").c_str(), 1);
  }

  void TearDown() override {
    if (host.handle > 0) VCOMM_CloseComm(host.handle);
    host.handle = 0;
    // Every daemon a test started goes by itself once its last session is over.
    for (pid_t pid : daemons_) {
      const bool gone = WaitGone(pid, 10000);
      EXPECT_TRUE(gone) << "daemon " << pid << " did not exit after its last session";
      if (!gone) kill(pid, SIGKILL);
    }
    for (const auto& [name, value] : saved_) {
      if (value == "\x01") {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }

  // Maps LPT1 to `device` ("usb:/dev/fake/lp0").
  void MapPort(const std::string& device) {
    device_ = device;
    setenv("TAVMUX_PORTS", ("LPT1=" + device).c_str(), 1);
  }
  void SetFaults(const std::string& faults) { setenv("TAVMUX_FAKE_FAULTS", faults.c_str(), 1); }
  void SetPeripheral(const std::string& options) { setenv("TAVMUX_FAKE_SIM", options.c_str(), 1); }

  std::string SocketPath() const {
    std::string reason;
    return morven::DaemonSocketPath(morven::DaemonDirectory(&reason), device_);
  }

  // Opens LPT1 and remembers the daemon behind it.
  void Open() {
    host.handle = VCOMM_OpenComm("LPT1", -1);
    ASSERT_GT(host.handle, 0) << VCOMM_LastOpenFailure();
    const pid_t pid = ServerPid(SocketPath());
    ASSERT_GT(pid, 0);
    Remember(pid);
  }
  void Remember(pid_t pid) {
    for (pid_t known : daemons_) {
      if (known == pid) return;
    }
    daemons_.push_back(pid);
  }
  std::string PeripheralLog() const {
    std::ifstream in(sandbox.Directory() + "/peripheral.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Sandbox sandbox;
  MlcHost host;
  std::string device_;
  std::vector<pid_t> daemons_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace tavmux::test
