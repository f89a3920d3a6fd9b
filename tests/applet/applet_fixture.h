// The module attached in a sandbox, with simulated peripherals on chosen ports, the real
// peripheral database behind a recording table, the port library behind a counting table,
// a host window, and a teardown that checks that no handle, channel, buffer, window or
// shared object is left behind.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/kestra.h>
#include <tavmux/mlc.h>

#include "applet/applet.h"
#include "applet/attach.h"
#include "channels/buffers.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "imports/peripheral_db.h"
#include "imports/port_io.h"
#include "mlc/mlc.h"
#include "module/module.h"
#include "platform/connection.h"
#include "platform/window.h"
#include "support/simulator.h"
#include "support/sandbox.h"

namespace tavmux::test {

// Calls of the database and opens of ports, in order, as "call arguments".
inline std::vector<std::string>& CallLog() {
  // A static local in an inline function is one object for the whole program, so wrappers and
  // tests in different source files share this log. It outlives each test, which is why SetUp
  // clears it.
  static std::vector<std::string> log;
  return log;
}
inline void Log(const std::string& line) { CallLog().push_back(line); }
inline std::vector<std::string> LoggedWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : CallLog()) {
    // Searching backwards from position 0 can match only at the start of the line, so "open "
    // finds "open LPT1" but not a line that merely contains it.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Plain lookups are forwarded without a log line; a test that compares the whole log doesn't see
// them.
inline uint32_t RecGetCount(uint32_t m) { return DBGetCount(m); }
inline uint32_t RecGetEntry(uint32_t m, uint32_t* c) { return DBGetEntry(m, c); }
inline uint32_t RecGetType(uint32_t e) { return DBGetConnectionTypeEx(e); }
// The line is written before the call, so a lookup that fails is logged too. The same holds for
// the other logging wrappers.
inline int32_t RecGetLocalPort(uint32_t e, char* name, uint32_t* size) {
  Log("DBGetLocalPort " + std::to_string(e));
  return DBGetLocalPort(e, name, size);
}
inline uint32_t RecGetByPort(const char* p) { return DBGetPeripheralByPort(p); }
inline int32_t RecGetNameEx(uint32_t e, uint32_t k, char* n) {
  Log("DBGetNameEx " + std::to_string(e) + " " + std::to_string(k));
  return DBGetNameEx(e, k, n);
}
// Model and port are joined into a string, so neither may be null here. A model with spaces stays
// unquoted in the log line.
inline uint32_t RecAdd(const char* model, const char* port, uint32_t m) {
  Log(std::string("DBAddEntryEx ") + model + " " + port + " " + std::to_string(m));
  return DBAddEntryEx(model, port, m);
}
inline int32_t RecSetDeviceId(uint32_t e, uint32_t v) {
  Log("DBSetDeviceID " + std::to_string(e) + " " + std::to_string(v));
  return DBSetDeviceID(e, v);
}
inline int32_t RecSetDeviceClass(uint32_t e, uint32_t v) {
  Log("DBSetDeviceClass " + std::to_string(e) + " " + std::to_string(v));
  return DBSetDeviceClass(e, v);
}
inline int32_t RecSetNameEx(uint32_t e, uint32_t k, const char* n) {
  Log("DBSetNameEx " + std::to_string(e) + " " + std::to_string(k) + " " + n);
  return DBSetNameEx(e, k, n);
}
// Initialised by position: the order must follow the members of PeripheralDb.
inline const PeripheralDb kRecordingDb = {RecGetCount,  RecGetEntry,     RecGetType,
                                          RecGetLocalPort, RecGetByPort, RecGetNameEx,
                                          RecAdd,       RecSetDeviceId,  RecSetDeviceClass,
                                          RecSetNameEx};

// Logged before the attempt, so opens that fail count as well; the options are not recorded.
inline int32_t CountingOpen(const char* name, int32_t options) {
  Log(std::string("open ") + name);
  return VCOMM_OpenComm(name, options);
}
inline const PortIo kCountingPort = {CountingOpen,    VCOMM_CloseComm,
                                     VCOMM_ReadComm,  VCOMM_WriteComm,
                                     VCOMM_EscapeCommFunction, VCOMM_GetLastError,
                                     VCOMM_WaitForInput};

// The tick count a test moves by hand.
inline uint32_t& FakeNow() {
  // Shared by all tests of the program, so SetUp puts it back to a fixed start value.
  static uint32_t now = 0;
  return now;
}
// SetUp doesn't install this function; a test that wants the hand-moved clock passes it to
// SetTickSource, and TearDown takes it out again.
inline uint32_t FakeTicks() { return FakeNow(); }

inline intptr_t AppletHostProc(platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
  return platform::DefaultWindowProc(w, m, wp, lp);
}

constexpr const char* kSimModel = "Trelmark Sim 1";
constexpr const char* kEnumerateOn =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet "
    "Manager\\Applets\\Transport\\MLC]\n\"Enumerate\"=dword:00000001\n";

class AppletFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and skips the test body, but GoogleTest still runs
  // TearDown, which then meets a partly built fixture.
  void SetUp() override {
    CallLog().clear();
    FakeNow() = 100000;
    // TearDown compares against this count, so handles already live before the test are not blamed
    // on it.
    handlesBefore_ = LiveChannelHandleCount();
    sandbox_.WriteRegistry(kEnumerateOn);
    // The instance is looked up from the address of a function in this program; the window classes
    // below are registered under it.
    instance_ = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&AppletHostProc));
    ASSERT_TRUE(ModuleAttach(instance_));
    SetPeripheralDb(&kRecordingDb);
    SetPortIo(&kCountingPort);
    ASSERT_TRUE(platform::RegisterWindowClass("AppletTestHost", instance_, AppletHostProc, 0, 0));
    host_ = platform::CreateHiddenWindow("AppletTestHost", instance_);
    ASSERT_NE(host_, 0u);
    ASSERT_EQ(SetupHost(host_), 1);
  }

  void TearDown() override {
    // Checked before the channels are closed below: a test must close its own handles.
    EXPECT_EQ(LiveChannelHandleCount(), handlesBefore_);
    // Socket-1 channels outlive their handles by design; what is left goes here.
    for (int port = 0; port < kPortCount; ++port) ChannelCloseAll(port);
    const SharedState& state = State();
    EXPECT_EQ(state.openChannelCount, 0);
    // The slots are checked besides the counter, so a slot left in use shows even when the count
    // is back to 0.
    for (const StreamChannel& c : state.streamChannels) EXPECT_EQ(c.inUse, 0u);
    for (const PacketChannel& c : state.packetChannels) EXPECT_EQ(c.inUse, 0u);
    for (const PortLink& link : state.portLinks) EXPECT_EQ(link.port, 0);
    CleanupHost();
    // Shared state has to be touched before ModuleDetach; the window is destroyed only after the
    // state has stopped naming it.
    State().hostWindow = 0;
    platform::DestroyWindow(host_);
    platform::UnregisterWindowClass("AppletTestHost", instance_);
    platform::UnregisterWindowClass(kCallbackWindowClass, instance_);
    EXPECT_EQ(platform::OwnedWindowCount(), 0);
    // These hooks outlast the fixture object, so they are reset here to keep one test's functions
    // out of the next.
    platform::SetTickSource(nullptr);
    platform::SetConnectionQuery(nullptr);
    SetPortIo(nullptr);
    SetPeripheralDb(nullptr);
    ModuleDetach();
    // What detach itself has to release can only be counted after it.
    EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
    EXPECT_EQ(MappedViewCount(), 0);
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    // The simulators go last, so they still run while channels close and the module detaches.
    for (Child& sim : sims_) {
      if (sim.pid > 0) {
        EXPECT_EQ(test::StopSim(sim), 0);
      }
    }
  }

  // Starts a simulator for LPT<port+1> and maps the port to it.
  void StartSim(int port, const std::vector<std::string>& args = {}) {
    // A port can be started again with other arguments: the old simulator ends before the new one
    // takes the same socket path.
    StopSim(port);
    const std::string socketPath =
        sandbox_.Directory() + "/lpt" + std::to_string(port + 1) + ".sock";
    ASSERT_TRUE(test::StartSim(sims_[port], {.socketPath = socketPath, .extra = args}));
    // Port 0 gives "sim:" plus the sandbox directory plus "/lpt1.sock". If the start fails, the
    // ASSERT returns before this and the map stays as it was.
    mapped_[port] = "sim:" + socketPath;
    MapPorts();
  }
  // Leaves the mapping alone, so the port still names the socket of the ended simulator; UnmapPort
  // does the reverse.
  void StopSim(int port) {
    if (sims_[port].pid > 0) {
      EXPECT_EQ(test::StopSim(sims_[port]), 0);
    }
  }
  // Takes the port out of the map: it no longer opens.
  void UnmapPort(int port) {
    mapped_[port].clear();
    MapPorts();
  }
  // Rebuilds the whole variable from mapped_, as NAME=target pairs split by commas, with unmapped
  // ports left out.
  void MapPorts() {
    std::string value;
    for (int port = 0; port < kPortCount; ++port) {
      if (mapped_[port].empty()) continue;
      if (!value.empty()) value += ",";
      value += std::string(kPortNames[port]) + "=" + mapped_[port];
    }
    if (value.empty()) {
      unsetenv("TAVMUX_PORTS");
    } else {
      // setenv copies the string, so the local may go; the 1 replaces an earlier value.
      setenv("TAVMUX_PORTS", value.c_str(), 1);
    }
  }

  // The text holds the key of kEnumerateOn but only the given values, so Enumerate must be passed
  // again if it is wanted. Each value is a full line ending in a newline.
  void WriteSwitches(const std::string& values) {
    sandbox_.WriteRegistry(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet "
        "Manager\\Applets\\Transport\\MLC]\n" + values);
  }

  // A database entry for the sim's peripheral on `portName`.
  static uint32_t AddPeripheral(const char* portName, uint32_t type = 0x20,
                                const char* model = kSimModel) {
    const uint32_t entry = KestraAdminAdd(portName, model, kPeripheralClassMask, type);
    EXPECT_NE(entry, 0u) << KestraLastError();
    return entry;
  }

  // Parameters for an open; each record gets a buffer size of its own (4096 asked).
  ChannelOpenParams Params(uint8_t kind) {
    ChannelOpenParams p{};
    p.result = 12345;
    p.kind = kind;
    sizes_[nextSize_ % sizes_.size()] = 4096;
    // Picks the slot just set, then advances. With 64 slots the 65th call reuses the first one, so
    // an older record's size changes with it.
    p.bufferSize = &sizes_[nextSize_++ % sizes_.size()];
    return p;
  }

  static ChannelHandle Fields(const ChannelHandle* handle) {
    // An unknown handle fails the test but still returns this record, with -1 in its first field.
    ChannelHandle copy{-1, 0, 0, 0, 0};
    EXPECT_TRUE(FindChannelHandle(handle, &copy));
    return copy;
  }

  static bool ChannelLive(ChannelId id) {
    LockState();
    // The answer is kept in a local so the lock is released before the caller asserts on it.
    const int valid = IsValidChannelId(id);
    UnlockState();
    return valid != 0;
  }

  // Declared first, so destroyed after the other members.
  Sandbox sandbox_;
  std::array<Child, kPortCount> sims_{};
  std::array<std::string, kPortCount> mapped_{};
  platform::ModuleInstance instance_ = 0;
  platform::WindowHandle host_ = 0;
  // Params hands out pointers into this array; its elements never move while the fixture lives.
  std::array<uint16_t, 64> sizes_{};
  std::size_t nextSize_ = 0;
  int handlesBefore_ = 0;
};

}  // namespace tavmux::test
