// The user's private runtime directory of the virtual port (its sockets): made 0700 when
// missing, refused with a reason naming it when anyone else could reach it; and tavmux-sim's
// default socket in it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "morven_test_util.h"
#include "platform/platform.h"
#include "support/simulator.h"
#include "support/sandbox.h"
#include "vport_server.h"

namespace tavmux::test {
namespace {

// Sets XDG_RUNTIME_DIR for one test and puts back what was there.
class RuntimeDirEnvironment {
 public:
  explicit RuntimeDirEnvironment(const std::string& value) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
  }
  ~RuntimeDirEnvironment() {
    if (had_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(RuntimeDirectory, IsMadeForThisUserAloneWhenMissing) {
  Sandbox sandbox;
  RuntimeDirEnvironment environment(sandbox.Directory());
  std::string directory, error;
  ASSERT_TRUE(vport::RuntimeDirectory(&directory, &error)) << error;
  EXPECT_EQ(directory, sandbox.Directory() + "/tavmux");
  struct stat st{};
  ASSERT_EQ(lstat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Found again as it is.
  std::string again;
  ASSERT_TRUE(vport::RuntimeDirectory(&again, &error)) << error;
  EXPECT_EQ(again, directory);
  std::string socket;
  ASSERT_TRUE(vport::DefaultSocketPath("sim", &socket, &error)) << error;
  EXPECT_EQ(socket, directory + "/sim.sock");
}

struct Planted {
  const char* name;
  const char* make;   // what is there first: "mode:OCTAL", "symlink", "file", "owner:UID"
  const char* reason;
};

class PlantedRuntimeDirectory : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedRuntimeDirectory, IsRefusedWithAReasonNamingIt) {
  const Planted& p = GetParam();
  const std::string make = p.make;
  if (make.rfind("owner:", 0) == 0 && geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  Sandbox sandbox;
  RuntimeDirEnvironment environment(sandbox.Directory());
  const std::string path = sandbox.Directory() + "/tavmux";
  if (make.rfind("mode:", 0) == 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(std::strtol(make.c_str() + 5, nullptr, 8))), 0);
  } else if (make == "symlink") {
    const std::string target = sandbox.Directory() + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  } else if (make == "file") {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  } else if (make.rfind("owner:", 0) == 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    const auto uid = static_cast<uid_t>(std::strtol(make.c_str() + 6, nullptr, 10));
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  std::string directory, error;
  EXPECT_FALSE(vport::RuntimeDirectory(&directory, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find(p.reason), std::string::npos) << error;
  std::string socket;
  EXPECT_FALSE(vport::DefaultSocketPath("sim", &socket, &error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedRuntimeDirectory,
    ::testing::Values(Planted{"open_to_others", "mode:0755", "has mode 0755; it must be open to its owner only"},
                      Planted{"group_writable", "mode:0770", "has mode 0770; it must be open to its owner only"},
                      Planted{"a_symlink", "symlink", "is a symbolic link"},
                      Planted{"a_file", "file", "is not a directory"},
                      Planted{"another_user", "owner:65534", "belongs to uid 65534, not to this user"}),
    [](const ::testing::TestParamInfo<Planted>& param) { return std::string(param.param.name); });

// The module's rule, the same in every program: a relative XDG_RUNTIME_DIR is no runtime
// directory, and the fallback is used; a parent that others can write (not sticky) is refused.
TEST(RuntimeDirectory, FollowsTheModulesRule) {
  Sandbox sandbox;
  const std::string shared = sandbox.Directory() + "/shm";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  platform::SetFallbackRootsForTests((sandbox.Directory() + "/run").c_str(), shared.c_str());
  {
    RuntimeDirEnvironment environment("relative/dir");
    std::string directory, error;
    EXPECT_TRUE(vport::RuntimeDirectory(&directory, &error)) << error;
    // Root makes its own directory under the run root; anyone else without one gets theirs
    // under the shared base.
    EXPECT_EQ(directory, geteuid() == 0 ? sandbox.Directory() + "/run/root"
                                        : shared + "/tavmux-" + std::to_string(geteuid()));
  }
  const std::string open = sandbox.Directory() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  {
    RuntimeDirEnvironment environment(open);
    std::string directory, error;
    EXPECT_FALSE(vport::RuntimeDirectory(&directory, &error));
    EXPECT_NE(error.find(open + " (mode 0777) is writable by other users and not sticky"), std::string::npos)
        << error;
  }
  platform::SetFallbackRootsForTests(nullptr, nullptr);
}

// Without --socket, tavmux-sim serves sim.sock in the runtime directory, and the port works
// there.
TEST(RuntimeDirectory, TheSimulatorServesItsDefaultSocketThere) {
  Sandbox sandbox;
  const std::string expected = sandbox.Directory() + "/tavmux/sim.sock";
  Child sim;
  std::string said;
  test::StartSim(sim, {.environment = {"XDG_RUNTIME_DIR=" + sandbox.Directory()}}, &said);
  ASSERT_EQ(said, "listening " + expected);
  struct stat st{};
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + expected).c_str(), 1);
  const int32_t handle = VCOMM_OpenComm("LPT1", -1);
  ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  std::array<uint8_t, 256> id{};
  uint32_t count = 255;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, id.data()), 1);
  EXPECT_GT(count, 2u);
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  EXPECT_EQ(test::StopSim(sim), 0);
  EXPECT_NE(lstat(expected.c_str(), &st), 0);  // removed at exit
}

// A runtime directory that is refused does not take down a port whose socket lies
// elsewhere: its rings are memory files that need no directory.
TEST(RuntimeDirectory, WhenItIsRefusedTheSimulatorStillServesASocketElsewhere) {
  Sandbox sandbox;
  const std::string planted = sandbox.Directory() + "/tavmux";
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
  const std::string socketPath = sandbox.Directory() + "/sim.sock";
  Child sim;
  ASSERT_TRUE(test::StartSim(sim, {.socketPath = socketPath,
                             .environment = {"XDG_RUNTIME_DIR=" + sandbox.Directory()},
                             .mapAs = "LPT1"}));
  const int32_t handle = VCOMM_OpenComm("LPT1", -1);
  ASSERT_GT(handle, 0) << VCOMM_LastOpenFailure();
  uint8_t mode = VCOMM_MODE_MLC;
  EXPECT_EQ(VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr), 1);
  // Init, and its reply through the socket path.
  const std::string init("\x00\x00\x00\x08\x00\x00\x00\x03", 8);
  uint32_t written = 0;
  EXPECT_EQ(VCOMM_WriteComm(handle, init.data(), static_cast<uint32_t>(init.size()), &written), 1);
  EXPECT_EQ(ReadWithin(handle, 9, 5000).size(), 9u);
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  struct stat st{};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // left as it was
  EXPECT_EQ(test::StopSim(sim), 0);
}

}  // namespace
}  // namespace tavmux::test
