/*
 * Drives a child process by writing newline-ended commands into a FIFO and reading its answers
 * back one line at a time.
 */
#include "holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavmux::test {

Holder::Holder(const std::string& directory, const std::string& name) : fifo_(directory + "/" + name + ".fifo") {
  EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
  // Read-write, since on Linux a write-only open would block here: the child that reads the FIFO
  // starts only afterwards.
  fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  child_ = Spawn({BuiltProgram("tests/tools/channel_holder"), fifo_});
  EXPECT_EQ(ReadLine(child_, 20000), "ready");
}

Holder::~Holder() {
  if (child_.pid > 0) Quit();
  if (fd_ >= 0) close(fd_);
  unlink(fifo_.c_str());
}

void Holder::Send(const std::string& command) {
  const std::string line = command + "\n";
  EXPECT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void Holder::Expect(const std::string& command, const std::string& answer) {
  Send(command);
  EXPECT_EQ(ReadLine(child_, 20000), answer) << command;
}

void Holder::Quit() {
  Send("quit");
  // An empty result ends the wait as "done" does; any other leftover line is a failure.
  for (std::string line; !(line = ReadLine(child_, 20000)).empty() && line != "done";) {
    ADD_FAILURE() << "holder said: " << line;
  }
  EXPECT_EQ(WaitExit(child_, 20000), 0);
  // Keeps the destructor from quitting a second time.
  child_.pid = -1;
}

}  // namespace tavmux::test
