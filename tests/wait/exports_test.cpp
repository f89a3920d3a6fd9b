// The two window procedures as a host reaches them: by name, from the loaded library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tavmux::test {
namespace {

TEST(WindowProcedureExports, AHostDrivesBothProceduresThroughTheLoadedLibrary) {
  Sandbox sandbox;
  Child child = Spawn({BuiltProgram("tests/wait/wait_exports_child"), TAVMUX_LIBRARY_PATH});
  std::vector<std::string> lines;
  for (;;) {
    bool timedOut = false;
    std::string line = ReadLine(child, 10000, &timedOut);
    if (timedOut || line.empty() || line == "done") break;
    lines.push_back(line);
  }
  EXPECT_EQ(WaitExit(child, 10000), 0);
  // Only the reset whose address is code calls the owner, with the port from the message
  // number; the wait window's reset event sets its end flag.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"callback 2 259 42 0", "alive 0", "ended 1", "alive 0"}));
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

}  // namespace
}  // namespace tavmux::test
