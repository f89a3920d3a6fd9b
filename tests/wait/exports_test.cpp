// The two window procedures as a host reaches them: by name, from the loaded library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tavmux::test {
namespace {

TEST(WindowProcedureExports, AHostDrivesBothProceduresThroughTheLoadedLibrary) {
  Sandbox sandbox;
  int exitCode = -1;
  const std::vector<std::string> lines =
      RunUntilDone({BuiltProgram("tests/wait/wait_exports_child"), TAVMUX_LIBRARY_PATH}, &exitCode);
  EXPECT_EQ(exitCode, 0);
  // Only the reset whose address is code calls the owner, with the port from the message
  // number; the wait window's reset event sets its end flag.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"callback 2 259 42 0", "alive 0", "ended 1", "alive 0"}));
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

}  // namespace
}  // namespace tavmux::test
