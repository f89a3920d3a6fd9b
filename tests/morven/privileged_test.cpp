// A privileged process (here: root) takes no program from its environment that anybody but
// root could have put there: libmorven's daemon start ignores a TAVMUX_PORTD that another user
// could have written, and starts the daemon it does run with a minimal environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "support/sandbox.h"

namespace tavmux::test {
namespace {

constexpr uid_t kOtherUser = 61060;

struct ProgramCase {
  const char* name;
  uid_t owner;             // of the script
  mode_t mode;             // of the script
  mode_t directoryMode;    // of the directory that holds it
  bool throughLink;        // TAVMUX_PORTD names a link of root's to the script
  const char* says;        // why it is ignored; "" when it is run
};
void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class PrivilegedStartTest : public ::testing::TestWithParam<ProgramCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the check applies to privileged processes: run the tests as root";
    // Below the build tree, which root owns and nobody else can write (or, like /tmp, only
    // with the sticky bit set).
    std::string pattern = std::string(TAVMUX_BINARY_DIR) + "/privileged-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    unsetenv("TAVMUX_PORTD");
    unsetenv("TAVMUX_PORTS");
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("TAVMUX_SETTING");
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  }
  std::string base_;
};

TEST_P(PrivilegedStartTest, TavmuxPortdIsRunOnlyWhenRootAloneCanHaveMadeIt) {
  const ProgramCase& c = GetParam();
  Sandbox sandbox;
  const std::string directory = base_ + "/bin";
  ASSERT_EQ(mkdir(directory.c_str(), c.directoryMode), 0);
  ASSERT_EQ(chmod(directory.c_str(), c.directoryMode), 0);
  const std::string script = directory + "/tavmux-portd";
  const std::string marker = base_ + "/ran";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nenv > " << marker << "\necho 'tavmux-portd: the stand-in ran'\n";
  }
  ASSERT_EQ(chmod(script.c_str(), c.mode), 0);
  ASSERT_EQ(chown(script.c_str(), c.owner, c.owner), 0);
  std::string named = script;
  if (c.throughLink) {
    named = base_ + "/link";
    ASSERT_EQ(symlink(script.c_str(), named.c_str()), 0);
  }
  setenv("TAVMUX_PORTD", named.c_str(), 1);
  setenv("TAVMUX_PORTS", "LPT1=usb:/dev/fake/lp0", 1);
  setenv("LD_LIBRARY_PATH", "/nonexistent/lib", 1);
  setenv("TAVMUX_SETTING", "kept", 1);

  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  const std::string reason = VCOMM_LastOpenFailure();
  if (c.says[0] == '\0') {
    EXPECT_NE(reason.find("the stand-in ran"), std::string::npos) << reason;
    std::ifstream in(marker);
    std::stringstream environment;
    environment << in.rdbuf();
    const std::string seen = "\n" + environment.str();
    EXPECT_NE(seen.find("\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\nTAVMUX_SETTING=kept\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\nLD_LIBRARY_PATH="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\nTAVMUX_PORTD="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\nHOME="), std::string::npos) << seen;
  } else {
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the script ran as root";
    // Unless a daemon is installed, the open says why it did not run the one given.
    if (reason.find("cannot run the port daemon") != std::string::npos) {
      EXPECT_NE(reason.find("TAVMUX_PORTD=" + named + " ignored in a privileged process: "), std::string::npos)
          << reason;
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PrivilegedStartTest,
    ::testing::Values(
        ProgramCase{"RootsAlone", 0, 0755, 0755, false, ""},
        ProgramCase{"ALinkToRootsAlone", 0, 0755, 0755, true, ""},
        ProgramCase{"AnotherUsers", kOtherUser, 0755, 0755, false, "/bin/tavmux-portd belongs to uid 61060, not to root"},
        ProgramCase{"ALinkToAnotherUsers", kOtherUser, 0755, 0755, true, "/bin/tavmux-portd belongs to uid 61060"},
        ProgramCase{"RootsButWritableByOthers", 0, 0777, 0755, false,
                    "/bin/tavmux-portd is writable by other users than root"},
        ProgramCase{"InADirectoryOthersCanWrite", 0, 0755, 0777, false, "/bin is writable by other users than root"},
        ProgramCase{"InAStickyDirectoryOthersCanWrite", 0, 0755, 01777, false, ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
