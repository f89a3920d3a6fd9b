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
  int exitCode = -1;
  const std::vector<std::string> lines =
      RunUntilDone({BuiltProgram("tests/poll/exports_child"), TAVMUX_LIBRARY_PATH}, &exitCode);
  EXPECT_EQ(exitCode, 0);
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
