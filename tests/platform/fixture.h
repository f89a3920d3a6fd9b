// The fixture of the platform tests: a sandbox, the children a test starts, and a teardown
// that leaves nothing behind and checks that the namespace left no object behind.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applet/attach.h"
#include "module/module.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/sandbox.h"

namespace tavmux::test {

constexpr int kLineTimeoutMs = 10000;
constexpr int kExitTimeoutMs = 10000;

class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::ResetSyscalls();
    if (ModuleAttached()) ModuleDetach();
    if (platform::ProcessAttached()) platform::ProcessDetach();
    for (Child& child : children_) {
      if (child.pid > 0) {
        Kill(child, SIGKILL);
        WaitExit(child, kExitTimeoutMs);
      }
    }
    for (const std::string& path : cleanup_) ::unlink(path.c_str());
    EXPECT_EQ(platform::OpenBufferHandleCount(), 0) << "buffer handles left open";
    // Close what a failed test left, so that the next test starts clean.
    for (platform::BufferHandle handle = 1; handle <= 1024; ++handle) platform::CloseBuffer(handle);
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
  }

  // Starts the helper with these commands.
  Child& Start(const std::vector<std::string>& commands) {
    std::vector<std::string> argv{BuiltProgram("tests/platform/platform_child")};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return StartProgram(argv);
  }
  // Starts any program; killed and reaped at teardown if still running.
  Child& StartProgram(const std::vector<std::string>& argv) {
    children_.push_back(Spawn(argv));
    return children_.back();
  }
  // The next line of a child, failing the test when none comes in time.
  std::string Line(Child& child) {
    bool timedOut = false;
    std::string line = ReadLine(child, kLineTimeoutMs, &timedOut);
    EXPECT_FALSE(timedOut) << "no line from child " << child.pid;
    return line;
  }
  // Runs the helper to its end; its output lines.
  std::vector<std::string> Run(const std::vector<std::string>& commands) {
    Child& child = Start(commands);
    std::vector<std::string> lines;
    for (;;) {
      std::string line = ReadLine(child, kLineTimeoutMs);
      if (line.empty()) break;
      lines.push_back(line);
    }
    EXPECT_EQ(WaitExit(child, kExitTimeoutMs), 0);
    return lines;
  }
  // Path of object NAME of this test's namespace.
  std::string ShmPath(const std::string& name) const { return sandbox_.ObjectPath(name); }
  // The same, for an object the test plants as another user: removed at teardown, since
  // the namespace's own sweep rightly leaves other users' objects alone.
  std::string PlantedPath(const std::string& name) {
    cleanup_.push_back(ShmPath(name));
    return cleanup_.back();
  }
  std::vector<std::string> Objects() const { return sandbox_.SharedObjects(); }

  Sandbox sandbox_;

 private:
  std::deque<Child> children_;
  std::vector<std::string> cleanup_;
};

}  // namespace tavmux::test
