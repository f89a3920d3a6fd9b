// The test's side of a helper process driven by command lines on a FIFO (the helper runs
// RunCommandChild of support/command_child.h).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tavmux::test {

class CommandPeer {
 public:
  // Starts the helper `program` (a path under the build tree) with a FIFO in the sandbox's
  // directory and waits for its "ready".
  CommandPeer(const Sandbox& sandbox, const std::string& program)
      : fifoPath_(sandbox.Directory() + "/commands-" + std::to_string(++started_)) {
    EXPECT_EQ(mkfifo(fifoPath_.c_str(), 0600), 0);
    child_ = Spawn({BuiltProgram(program), fifoPath_});
    EXPECT_EQ(ReadLine(child_, 10000), "ready");
    fifo_ = open(fifoPath_.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fifo_, 0);
  }
  ~CommandPeer() { EXPECT_TRUE(Quit()); }
  CommandPeer(const CommandPeer&) = delete;
  CommandPeer& operator=(const CommandPeer&) = delete;

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The helper's next answer line ("" when none came within the time).
  std::string Answer(int timeoutMs = 10000) { return ReadLine(child_, timeoutMs); }
  // Runs one command and returns its answer.
  std::string Ask(const std::string& line, int timeoutMs = 10000) {
    Send(line);
    return Answer(timeoutMs);
  }
  // Leaves the module and exits; true when it exited cleanly.
  bool Quit() {
    if (fifo_ < 0) return true;
    Send("quit");
    close(fifo_);
    fifo_ = -1;
    const int code = WaitExit(child_, 10000);
    unlink(fifoPath_.c_str());
    return code == 0;
  }
  // Ends the helper with SIGKILL, as a crash would, and reaps it; Quit has nothing left to
  // do then.
  void KillNow() {
    if (fifo_ < 0) return;
    Kill(child_, SIGKILL);
    EXPECT_EQ(WaitExit(child_, 10000), -SIGKILL);
    close(fifo_);
    fifo_ = -1;
    unlink(fifoPath_.c_str());
  }
  Child& child() { return child_; }

 private:
  static inline int started_ = 0;
  std::string fifoPath_;
  Child child_;
  int fifo_ = -1;
};

}  // namespace tavmux::test
