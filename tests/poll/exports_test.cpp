// The host handshake through libtavmux.so's exports, in a host process that links nothing of
// the module.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tavmux::test {
namespace {

TEST(MlcExports, SetupPollAndCleanupThroughTheLoadedLibrary) {
  Sandbox sandbox;
  Child child = Spawn({BuiltProgram("tests/poll/exports_child"), TAVMUX_LIBRARY_PATH});
  std::vector<std::string> lines;
  for (;;) {
    bool timedOut = false;
    std::string line = ReadLine(child, 10000, &timedOut);
    if (timedOut || line.empty() || line == "done") break;
    lines.push_back(line);
  }
  EXPECT_EQ(WaitExit(child, 10000), 0);
  const std::vector<std::string> expected = {
      "setup 1",
      "setup-again 0",
      "poll 1",
      // No channel anywhere: the first poll finds nothing after the initial active turn.
      "first 0x465 18 10000",
      "second-got 0",  // the second setup did not take the host window
      "poll-again 1",
      "first-got-again 0",  // an idle turn after an idle turn posts nothing
      "cleanup 1",
      "setup-after-cleanup 1",
      "cleanup-again 1",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavmux::test
