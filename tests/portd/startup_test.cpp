// libmorven's on-demand start of tavmux-portd: one daemon per device with a private socket,
// found again by later opens, one daemon from racing starts, a dead daemon's socket replaced,
// another user's socket or directory refused, and the daemon gone after its last session.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "portd_fixture.h"

namespace tavmux::test {
namespace {

namespace fs = std::filesystem;

TEST_F(PortdTest, AnOpenStartsOneDaemonWithAPrivateSocketAndTheNextOpenFindsIt) {
  MapPort("usb:/dev/fake/lp0");
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string socketPath = SocketPath();
  EXPECT_EQ(fs::path(socketPath).parent_path(), fs::path(sandbox.Directory()) / "tavmux");
  struct stat st{};
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat((sandbox.Directory() + "/tavmux").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const pid_t first = ServerPid(socketPath);
  EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
  host.handle = 0;
  // Within the daemon's idle time, the next open finds it.
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(ServerPid(socketPath), first);
  // A second device gets a daemon of its own.
  setenv("TAVMUX_PORTS", "LPT1=usb:/dev/fake/lp0,LPT2=parport:/dev/fake/parport0", 1);
  const int32_t second = VCOMM_OpenComm("LPT2", -1);
  ASSERT_GT(second, 0) << VCOMM_LastOpenFailure();
  std::string reason;
  const pid_t other = ServerPid(morven::DaemonSocketPath(morven::DaemonDirectory(&reason), "parport:/dev/fake/parport0"));
  EXPECT_GT(other, 0);
  EXPECT_NE(other, first);
  Remember(other);
  EXPECT_EQ(VCOMM_CloseComm(second), 1);
}

// Processes that open at the same moment all end up on one daemon.
TEST_F(PortdTest, RacingStartsEndWithOneDaemon) {
  MapPort("parport:/dev/fake/parport0");
  constexpr int kRacers = 4;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> racers;
  for (int i = 0; i < kRacers; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 0) _exit(3);  // all start when the pipe closes
      const int32_t handle = VCOMM_OpenComm("LPT1", -1);
      const pid_t served = handle > 0 ? ServerPid(SocketPath()) : -1;
      const ssize_t sent = write(report[1], &served, sizeof(served));
      if (handle > 0) VCOMM_CloseComm(handle);
      _exit(sent == sizeof(served) ? 0 : 4);
    }
    racers.push_back(child);
  }
  close(report[1]);
  close(go[0]);
  close(go[1]);
  std::vector<pid_t> seen;
  pid_t served = 0;
  while (read(report[0], &served, sizeof(served)) == sizeof(served)) seen.push_back(served);
  close(report[0]);
  for (pid_t racer : racers) {
    int status = 0;
    ASSERT_EQ(waitpid(racer, &status, 0), racer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRacers));
  for (pid_t pid : seen) {
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, seen[0]);
  }
  if (seen[0] > 0) Remember(seen[0]);
}

// A socket path that is bound with no one listening stands for a dead daemon: it is replaced.
void MakeDeadSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

TEST_F(PortdTest, TheSocketOfADeadDaemonIsReplaced) {
  MapPort("usb:/dev/fake/lp0");
  std::string reason;
  ASSERT_FALSE(morven::DaemonDirectory(&reason).empty()) << reason;
  ASSERT_NO_FATAL_FAILURE(MakeDeadSocket(SocketPath()));
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

TEST_F(PortdTest, ASocketOrDirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  MapPort("usb:/dev/fake/lp0");
  std::string reason;
  const std::string directory = morven::DaemonDirectory(&reason);
  ASSERT_FALSE(directory.empty()) << reason;
  ASSERT_NO_FATAL_FAILURE(MakeDeadSocket(SocketPath()));
  ASSERT_EQ(lchown(SocketPath().c_str(), 4242, 4242), 0);
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  EXPECT_NE(std::string(VCOMM_LastOpenFailure()).find("belongs to another user"), std::string::npos)
      << VCOMM_LastOpenFailure();
  struct stat st{};
  ASSERT_EQ(lstat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u) << "another user's socket was replaced";
  unlink(SocketPath().c_str());

  ASSERT_EQ(chown(directory.c_str(), 4242, 4242), 0);
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  EXPECT_NE(std::string(VCOMM_LastOpenFailure()).find("belongs to uid 4242, not to this user"), std::string::npos)
      << VCOMM_LastOpenFailure();
  ASSERT_EQ(chown(directory.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  EXPECT_LE(VCOMM_OpenComm("LPT1", -1), 0);
  EXPECT_NE(std::string(VCOMM_LastOpenFailure()).find("has mode 0755; it must be open to its owner only"), std::string::npos)
      << VCOMM_LastOpenFailure();
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
}

TEST_F(PortdTest, TheDaemonExitsAFewSecondsAfterItsLastSession) {
  MapPort("usb:/dev/fake/lp0");
  ASSERT_NO_FATAL_FAILURE(Open());
  const pid_t daemon = ServerPid(SocketPath());
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
  EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
  host.handle = 0;
  EXPECT_TRUE(WaitGone(daemon, 10000));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketPath()))) << "socket left behind";
}

// A session whose last user died in mode 77 leaves the device in its idle mode, and the next
// bring-up starts clean.
TEST_F(PortdTest, ASessionLeftInMlcModeReturnsTheDeviceToItsIdleMode) {
  SetPeripheral(std::string("--device-id ") + kFakeDeviceId + " --trace");
  MapPort("parport:/dev/fake/parport0");
  Child holder = Spawn({TAVMUX_PORT_CHILD_PATH, "open", "mode:0", "write:00", "mode:77",
                        "write:000000080000" "0003", "wait:2000", "read:9", "hold"});
  EXPECT_EQ(ReadLine(holder, 10000).rfind("handle ", 0), 0u);
  for (int i = 0; i < 6; ++i) ReadLine(holder, 10000);
  EXPECT_EQ(ReadLine(holder, 10000), "holding");
  const pid_t daemon = ServerPid(SocketPath());
  ASSERT_GT(daemon, 0);
  Remember(daemon);
  Kill(holder, SIGKILL);
  WaitExit(holder, 5000);
  // The session goes with its last connection (or after the grace for a kept open).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (PeripheralLog().find("link reset (left mode 77)") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(PeripheralLog().find("link reset (left mode 77)"), std::string::npos) << PeripheralLog();
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(ServerPid(SocketPath()), daemon);
  ASSERT_TRUE(BringUp(host)) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
}

}  // namespace
}  // namespace tavmux::test
