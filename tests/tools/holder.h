// The test's side of channel_holder: a host process that holds channels of LPT1 and moves
// data through them on command.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/sandbox.h"

namespace tavmux::test {

class Holder {
 public:
  // Starts the holder with its command FIFO in `directory`; fails the test unless it is ready.
  Holder(const std::string& directory, const std::string& name);
  ~Holder();  // quits it if the test did not
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t Pid() const { return child_.pid; }
  void Send(const std::string& command);
  // Sends the command and fails the test unless `answer` is the next line within 20 s.
  void Expect(const std::string& command, const std::string& answer);
  // Closes its channels, ends its host and waits for it to exit 0.
  void Quit();

 private:
  std::string fifo_;
  Child child_;
  int fd_ = -1;
};

}  // namespace tavmux::test
