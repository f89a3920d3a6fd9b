// Two real processes on one transport: the begin and end counts they share, names in other
// letter cases and wrong names, the socket-1 channel one opens and the other shares, and
// the state lock around this process's buffer views while another thread closes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "applet_fixture.h"
#include "channels/transfer.h"
#include "support/command_peer.h"

namespace tavmux::test {
namespace {

// The helper program, driven by lines on a FIFO.
class Peer : public CommandPeer {
 public:
  explicit Peer(const Sandbox& sandbox) : CommandPeer(sandbox, "tests/applet/applet_child") {}
};

using CrossProcessTest = AppletFixture;

TEST_F(CrossProcessTest, BeginAndEndCountOverBothProcesses) {
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  const int32_t& users = State().transportUsers;
  Peer peer(sandbox_);
  EXPECT_EQ(AppletTransportBegin("MLC"), 0u);
  EXPECT_EQ(peer.Ask("begin mlc"), "0");
  EXPECT_EQ(users, 2);

  ChannelOpenParams stream = Params(1), shared = Params(1);
  ChannelHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &stream, &a), 0u);
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &shared, &b), 0u);
  const ChannelId streamId = Fields(a).channelId;
  const ChannelId sharedId = Fields(b).channelId;
  char expected[32];
  std::snprintf(expected, sizeof(expected), "open 0 %x", static_cast<unsigned>(sharedId));
  EXPECT_EQ(peer.Ask("open " + std::to_string(entry) + " 1"), expected);

  // The other process's end is not the last: nothing closes.
  EXPECT_EQ(peer.Ask("end MLC"), "0");
  EXPECT_EQ(users, 1);
  EXPECT_TRUE(ChannelLive(streamId));
  EXPECT_TRUE(ChannelLive(sharedId));
  // A wrong name is counted both ways; its end is not the last either, so it answers 0.
  EXPECT_EQ(peer.Ask("begin Foo"), "7");
  EXPECT_EQ(users, 2);
  EXPECT_EQ(peer.Ask("end Foo"), "0");
  EXPECT_EQ(users, 1);
  // The last end, in this process, closes every channel, the shared one of the peer too.
  EXPECT_EQ(AppletTransportEnd("mLc"), 0u);
  EXPECT_EQ(users, 0);
  EXPECT_FALSE(ChannelLive(streamId));
  EXPECT_FALSE(ChannelLive(sharedId));
  EXPECT_EQ(State().peripheralSlots[1].sharedOpen, 0u);
  EXPECT_EQ(peer.Ask("close"), "close 0");
  EXPECT_EQ(AppletCloseChannel(a), 0u);
  EXPECT_EQ(AppletCloseChannel(b), 0u);

  // The last end with a wrong name answers 7 and closes nothing.
  ChannelHandle* c = nullptr;
  ChannelOpenParams again = Params(1);
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &again, &c), 0u);
  EXPECT_EQ(peer.Ask("begin XLM"), "7");
  EXPECT_EQ(AppletTransportEnd("XLM"), 7u);
  EXPECT_EQ(users, 0);
  EXPECT_TRUE(ChannelLive(Fields(c).channelId));
  EXPECT_EQ(AppletCloseChannel(c), 0u);
}

// A process killed between its begin and its end takes its count with it: the last end of
// the processes that live on closes the shared socket-1 channel, which would otherwise stay
// open for good. Also when the killed process began more than once.
TEST_F(CrossProcessTest, AKilledProcessTakesItsBeginsWithIt) {
  struct Case {
    const char* name;
    std::vector<std::string> peerCalls;
  };
  const Case cases[] = {
      {"one begin", {"begin MLC"}},
      {"three begins", {"begin MLC", "begin mlc", "begin MLC"}},
      {"two begins and one end", {"begin MLC", "begin MLC", "end MLC"}},
  };
  StartSim(1);
  const uint32_t entry = AddPeripheral("LPT2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelOpenParams params = Params(1);
    ChannelHandle* handle = nullptr;
    ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &params, &handle), 0u);
    const ChannelId shared = Fields(handle).channelId;
    EXPECT_EQ(AppletTransportBegin("MLC"), 0u);
    {
      Peer peer(sandbox_);
      for (const std::string& call : c.peerCalls) EXPECT_EQ(peer.Ask(call), "0");
      peer.KillNow();
    }
    EXPECT_EQ(AppletTransportEnd("MLC"), 0u);
    EXPECT_EQ(State().transportUsers, 0);
    EXPECT_FALSE(ChannelLive(shared)) << "the last end closed nothing";
    EXPECT_EQ(State().peripheralSlots[1].sharedOpen, 0u);
    EXPECT_EQ(AppletCloseChannel(handle), 0u);
  }
}

TEST_F(CrossProcessTest, BeginsAtOnceInTwoProcessesAreAllCounted) {
  Peer peer(sandbox_);
  constexpr int kBegins = 20000;
  peer.Send("many " + std::to_string(kBegins));
  for (int i = 0; i < kBegins; ++i) AppletTransportBegin("MLC");
  EXPECT_EQ(ReadLine(peer.child(), 30000), "many done");
  EXPECT_EQ(State().transportUsers, 2 * kBegins);
  peer.Send("fewer " + std::to_string(kBegins));
  for (int i = 0; i < kBegins; ++i) AppletTransportEnd("MLC");
  EXPECT_EQ(ReadLine(peer.child(), 30000), "fewer done");
  EXPECT_EQ(State().transportUsers, 0);
}

// An offline close or a port going offline closes this process's buffer handles and views
// while another thread of the process may be reading a ring through its view.
TEST_F(CrossProcessTest, BufferViewsAreNotClosedUnderAReader) {
  StartSim(1, {"--socket-mode", "3=produce", "--produce-bytes", "2000", "--produce-pattern",
               "abcdefghij"});
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(1);
  ChannelHandle* handle = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 3, 0, &params, &handle), 0u);
  const ChannelHandle fields = Fields(handle);
  const StreamChannel& channel =
      State().streamChannels[State().portLinks[1].channelMap[ChannelSlot(fields.channelId)]];
  for (int i = 0; i < 2000 && channel.bytesAvailable < 1000; ++i) {
    AppletPollChannels(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(channel.bytesAvailable, 1000);

  std::atomic<bool> stop{false};
  std::atomic<int> closes{0};
  std::thread closer([&] {
    while (!stop) {
      CloseProcessBuffers();
      ++closes;
    }
  });
  // Each look resolves the ring's view under the lock and reads through it; the closer
  // must never unmap it in between.
  int good = 0;
  for (int i = 0; i < 20000; ++i) {
    LockState();
    const auto* ring = static_cast<const char*>(ResolveBuffer(channel.bufBase, channel.bufSize));
    bool same = ring != nullptr;
    for (int k = 0; same && k < 1000; ++k) same = ring[k] == "abcdefghij"[k % 10];
    UnlockState();
    if (same) ++good;
  }
  stop = true;
  closer.join();
  EXPECT_EQ(good, 20000);
  EXPECT_GT(closes.load(), 0);
  EXPECT_EQ(AppletCloseChannel(handle), 0u);
}

}  // namespace
}  // namespace tavmux::test
