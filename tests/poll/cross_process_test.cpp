// The host handshake across real processes: the shared setup seen and changed by a second
// process, and the poll notices reaching a host window that a thread of another process owns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "channels/channels.h"
#include "channels/poll.h"
#include "mlc/mlc_fixture.h"
#include "support/command_peer.h"

namespace tavmux::test {
namespace {

// The helper program, driven by lines on a FIFO.
class Peer : public CommandPeer {
 public:
  explicit Peer(const Sandbox& sandbox) : CommandPeer(sandbox, "tests/poll/poll_child") {}
};

std::string Hex(uint32_t value) {
  char out[16];
  std::snprintf(out, sizeof(out), "%x", value);
  return out;
}

// The second process takes the state lock too (its module detach does), so these tests hold
// it only while they call what needs it.
class CrossProcessTest : public MlcFixture {
 protected:
  void SetUp() override {
    MlcFixture::SetUp();
    UnlockState();
    locked_ = false;
  }
  void TearDown() override {
    if (ModuleAttached()) CleanupHost();
    MlcFixture::TearDown();
  }
};

TEST_F(CrossProcessTest, SecondProcessSeesTheSetupAndCannotTakeTheHostWindow) {
  State().hostWindow = 0;
  ASSERT_EQ(SetupHost(host_), 1);
  Peer peer(sandbox_);
  EXPECT_EQ(peer.Ask("state"), "state 1 " + Hex(host_) + " 19");
  // Its own setup returns 0 and leaves the window, but gives that process the wait-window
  // class its blocking calls need.
  EXPECT_EQ(peer.Ask("setup 7777"), "setup 0 1");
  EXPECT_EQ(State().hostWindow, host_);
  EXPECT_EQ(State().setupDone, 1u);
  // Its cleanup clears the shared setup for every process.
  EXPECT_EQ(peer.Ask("cleanup"), "cleanup 1");
  EXPECT_EQ(State().setupDone, 0u);
  EXPECT_EQ(State().hostWindow, 0u);
  // And a setup here takes effect again, also as the other process sees it.
  ASSERT_EQ(SetupHost(host_), 1);
  EXPECT_EQ(peer.Ask("state"), "state 1 " + Hex(host_) + " 19");
}

// The host process dies without its cleanup: its window is no window any more, so another
// process can become the host, and the poll notices reach that one's window.
TEST_F(CrossProcessTest, AHostKilledWithoutCleanupLeavesTheSetupToTheNextProcess) {
  State().hostWindow = 0;
  {
    Peer peer(sandbox_);
    const std::string answer = peer.Ask("window");
    unsigned long window = 0;
    ASSERT_EQ(std::sscanf(answer.c_str(), "window %lx", &window), 1) << answer;
    EXPECT_EQ(peer.Ask("setup " + Hex(static_cast<uint32_t>(window))), "setup 1 1");
    EXPECT_EQ(State().hostWindow, static_cast<WindowHandle>(window));
    // While that host lives, its setup holds.
    EXPECT_EQ(SetupHost(host_), 0);
    EXPECT_EQ(State().hostWindow, static_cast<WindowHandle>(window));
    peer.KillNow();
  }
  EXPECT_EQ(SetupHost(host_), 1);
  EXPECT_EQ(State().hostWindow, host_);
  EXPECT_EQ(State().setupDone, 1u);
  // A second setup while this host lives is refused as ever.
  EXPECT_EQ(SetupHost(MakeWindow()), 0);
  EXPECT_EQ(State().hostWindow, host_);

  LockState();
  State().pollState = kPollActive;
  (void)PollStep();  // nothing to poll after an active turn: the idle notice
  UnlockState();
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_IDLE, 10000}}));
}

TEST_F(CrossProcessTest, StartStopAndIdleNoticesReachAHostWindowOfAnotherProcess) {
  Peer peer(sandbox_);
  const std::string answer = peer.Ask("window");
  unsigned long window = 0;
  ASSERT_EQ(std::sscanf(answer.c_str(), "window %lx", &window), 1) << answer;
  ASSERT_NE(window, 0u);
  State().hostWindow = static_cast<WindowHandle>(window);

  LockState();
  locked_ = true;
  BringUp();
  const int slot = AllocateChannel(Link(), 1);  // the first channel anywhere
  ScriptLinkEnd(port_);
  ReleaseChannel(MakeChannelId(0, kFirstHostSocket + slot));  // the last one
  const ReceiveOutcome outcome = PollStep();  // nothing to poll after an active turn
  UnlockState();
  locked_ = false;
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(outcome, Nothing);
  EXPECT_EQ(peer.Ask("messages"), "messages 465:16:10000 465:17:0 465:18:10000");
  EXPECT_EQ(HostMessages(), std::vector<Posted>{}) << "nothing went to this process's window";
  State().hostWindow = host_;
}

}  // namespace
}  // namespace tavmux::test
