// A channel's identity never passes to the channel that takes its ChannelId after it: host
// sockets are handed out lowest-free-first, so a closed channel's id comes back at the next
// open on the port. Handles, the shared socket-1 channel, a wait that has an event queued and
// handle addresses themselves must all keep naming the channel they were made for, with a
// second real process holding the other side.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "applet_fixture.h"
#include "channels/transfer.h"
#include "support/command_peer.h"

namespace tavmux::test {
namespace {

class Peer : public CommandPeer {
 public:
  explicit Peer(const Sandbox& sandbox) : CommandPeer(sandbox, "tests/applet/applet_child") {}
};

class IdentityTest : public AppletFixture {
 protected:
  static void ResetLink(int port) {
    LockState();
    LinkReset(port, true);
    UnlockState();
  }
  // The stream record behind a ChannelId that is live now (read under the lock).
  static StreamChannel StreamRecord(ChannelId id) {
    LockState();
    const StreamChannel copy =
        State().streamChannels[State().portLinks[ChannelPort(id)].channelMap[ChannelSlot(id)]];
    UnlockState();
    return copy;
  }
  // Polls until the live channel `id` holds at least `bytes` unread bytes.
  static bool PollUntilStored(ChannelId id, uint16_t bytes) {
    for (int i = 0; i < 5000; ++i) {
      (void)PollChannels();
      if (ChannelLive(id) && StreamRecord(id).bytesAvailable >= bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // True once the process is stopped (state T in /proc), within 10 s.
  static bool WaitUntilStopped(pid_t pid) {
    for (int i = 0; i < 10000; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(in, line);
      const std::size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The child's answer "open RESULT HEXID" as the ChannelId.
  static ChannelId OpenedId(const std::string& answer) {
    unsigned result = 1, id = 0;
    EXPECT_EQ(std::sscanf(answer.c_str(), "open %u %x", &result, &id), 2) << answer;
    EXPECT_EQ(result, 0u) << answer;
    return static_cast<ChannelId>(id);
  }
  // Everything the sim's sink channels saved so far, in file-name order.
  static std::string Saved(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.insert(e->d_name);
      }
      closedir(d);
    }
    std::string all;
    for (const std::string& name : names) {
      std::ifstream in(dir + "/" + name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
};

// The shared socket-1 channel goes (closed through another handle with ReleasePort set) and
// the next open on the port, for socket 2, takes its ChannelId: a write through the other
// process's socket-1 handle must not reach the socket-2 channel, nor close it.
TEST_F(IdentityTest, WriteThroughAStaleSocketOneHandleReachesNothing) {
  const std::string saveDir = sandbox_.Directory() + "/saved";
  ASSERT_EQ(mkdir(saveDir.c_str(), 0700), 0);
  StartSim(1, {"--socket-mode", "1=echo,2=sink", "--save", saveDir});
  const uint32_t entry = AddPeripheral("LPT2");
  State().releasePort = 1;
  Peer peer(sandbox_);
  const ChannelId shared = OpenedId(peer.Ask("open " + std::to_string(entry) + " 1"));

  ChannelOpenParams p1 = Params(1), p2 = Params(1);
  ChannelHandle *mine = nullptr, *sink = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &p1, &mine), 0u);
  ASSERT_EQ(Fields(mine).channelId, shared);
  EXPECT_EQ(AppletCloseChannel(mine), 0u);  // ReleasePort: closes the shared channel
  ASSERT_FALSE(ChannelLive(shared));
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &p2, &sink), 0u);
  ASSERT_EQ(Fields(sink).channelId, shared) << "the id comes back at the next open";

  // The peer's handle names the gone channel: the write fails there, and only there.
  EXPECT_EQ(peer.Ask("write 5"), "write 65535 -10 0");
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  EXPECT_TRUE(ChannelLive(shared));
  int32_t length = 3;
  ASSERT_EQ(AppletWriteChannel(sink, "NEW", &length, nullptr), 0u);
  EXPECT_EQ(length, 3);
  std::string saved;
  for (int i = 0; i < 5000 && saved.size() < 3; ++i) {
    (void)PollChannels();
    saved = Saved(saveDir);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(saved, "NEW");
  EXPECT_EQ(peer.Ask("close"), "close 0");
  EXPECT_EQ(AppletCloseChannel(sink), 0u);
}

// A link reset closes the shared channel but leaves the port's sharing record as it was; the
// other process's socket-2 open then takes the id. The next socket-1 open must get a socket-1
// channel of its own, not a handle on the other process's channel.
TEST_F(IdentityTest, SocketOneOpenAfterAResetDoesNotAttachToAnotherSocket) {
  StartSim(1, {"--socket-mode", "1=echo,2=echo"});
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams p1 = Params(1), p2 = Params(1);
  ChannelHandle *first = nullptr, *second = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &p1, &first), 0u);
  const ChannelId shared = Fields(first).channelId;
  ResetLink(1);
  ASSERT_FALSE(ChannelLive(shared));

  Peer peer(sandbox_);
  const ChannelId other = OpenedId(peer.Ask("open " + std::to_string(entry) + " 2"));
  ASSERT_EQ(other, shared) << "the id comes back at the next open";

  ASSERT_EQ(AppletOpenChannel(entry, 1, 0, &p2, &second), 0u);
  const ChannelId mine = Fields(second).channelId;
  EXPECT_NE(mine, other);
  ASSERT_TRUE(ChannelLive(mine));
  EXPECT_EQ(StreamRecord(mine).peerSocket, 1);
  EXPECT_EQ(StreamRecord(other).peerSocket, 2);
  EXPECT_EQ(State().peripheralSlots[1].sharedChannelId, mine);
  EXPECT_EQ(peer.Ask("close"), "close 0");
  EXPECT_EQ(AppletCloseChannel(first), 0u);
  EXPECT_EQ(AppletCloseChannel(second), 0u);
}

// Closing a handle whose channel a reset took must not close the other process's channel that
// has its id now.
TEST_F(IdentityTest, ClosingAStaleHandleLeavesTheChannelThatTookItsId) {
  StartSim(1, {"--socket-mode", "2=echo,3=sink"});
  const uint32_t entry = AddPeripheral("LPT2");
  ChannelOpenParams params = Params(1);
  ChannelHandle* stale = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &params, &stale), 0u);
  const ChannelId id = Fields(stale).channelId;
  ResetLink(1);

  Peer peer(sandbox_);
  ASSERT_EQ(OpenedId(peer.Ask("open " + std::to_string(entry) + " 3")), id);
  EXPECT_EQ(AppletCloseChannel(stale), 0u);
  EXPECT_TRUE(ChannelLive(id));
  EXPECT_EQ(StreamRecord(id).peerSocket, 3);
  EXPECT_EQ(peer.Ask("write 4"), "write 0 4 4");
  EXPECT_EQ(peer.Ask("close"), "close 0");
}

// The other process waits to read; a data event for its channel is queued in its wait
// window (the process is stopped, so it cannot take it), then a reset ends the channel and
// this process opens the port again and gets data on the channel that has the same id. When
// the waiting process goes on, the queued event must not read the new channel's bytes, and
// the wait's end must not take the port (and the new channel) down.
TEST_F(IdentityTest, DataEventQueuedBeforeAResetAndReopenReadsNothingOfTheNewChannel) {
  StartSim(1, {"--socket-mode", "2=echo"});
  const uint32_t entry = AddPeripheral("LPT2");
  Peer peer(sandbox_);
  const ChannelId id = OpenedId(peer.Ask("open " + std::to_string(entry) + " 2"));
  peer.Send("readwait 64");
  bool waiting = false;
  for (int i = 0; i < 5000 && !waiting; ++i) {
    waiting = StreamRecord(id).waitWindow != 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting);
  // Stopped while this process holds the state lock, so that it is never stopped holding it.
  LockState();
  Kill(peer.child(), SIGSTOP);
  const bool stopped = WaitUntilStopped(peer.child().pid);
  UnlockState();
  ASSERT_TRUE(stopped);

  ASSERT_EQ(ChannelWrite(id, "old", 3, 0, 0), 3);
  ASSERT_TRUE(PollUntilStored(id, 3));  // the data event is now queued for the stopped wait
  ResetLink(1);
  ChannelOpenParams params = Params(1);
  ChannelHandle* fresh = nullptr;
  ASSERT_EQ(AppletOpenChannel(entry, 2, 0, &params, &fresh), 0u);
  ASSERT_EQ(Fields(fresh).channelId, id) << "the id comes back at the next open";
  int32_t length = 3;
  ASSERT_EQ(AppletWriteChannel(fresh, "new", &length, nullptr), 0u);
  ASSERT_TRUE(PollUntilStored(id, 3));

  Kill(peer.child(), SIGCONT);
  // The wait ends without data (the reset), and none of the new channel's bytes reach it.
  EXPECT_EQ(peer.Answer(), "readwait 65535 -16 0 -");
  EXPECT_EQ(State().peripheralSlots[1].offline, 0u);
  ASSERT_TRUE(ChannelLive(id));
  char buffer[16] = {};
  length = 16;
  ASSERT_EQ(AppletReadChannel(fresh, buffer, &length, nullptr), 0u);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), "new");
  EXPECT_EQ(peer.Ask("close"), "close 0");
  EXPECT_EQ(AppletCloseChannel(fresh), 0u);
}

// A freed handle address is refused, and not handed out again, for 65536 allocations after
// it, also while the rest of the table is held by long-lived handles.
TEST(HandleAddressTest, FreedAddressIsNotReissuedForAtLeast65536Allocations) {
  for (const int held : {0, kMaxChannelHandles / 2, kMaxChannelHandles - 1}) {
    SCOPED_TRACE("handles held: " + std::to_string(held));
    const int before = LiveChannelHandleCount();
    std::vector<ChannelHandle*> kept;
    for (int i = 0; i < held; ++i) kept.push_back(NewChannelHandle({0, 1, 0x0080, 7, 2}));
    ChannelHandle* stale = NewChannelHandle({1, 2, 0x0181, 8, 3});
    ASSERT_NE(stale, nullptr);
    ChannelHandle copy{};
    ASSERT_TRUE(TakeChannelHandle(stale, &copy));
    int reissuedAt = -1;
    for (int i = 0; i < 65536 && reissuedAt < 0; ++i) {
      ChannelHandle* made = NewChannelHandle({2, 3, 0x0282, 9, 4});
      ASSERT_NE(made, nullptr);
      if (made == stale || FindChannelHandle(stale, &copy)) reissuedAt = i;
      ASSERT_TRUE(TakeChannelHandle(made, &copy));
      EXPECT_EQ(copy.channelId, 0x0282);
    }
    EXPECT_EQ(reissuedAt, -1);
    EXPECT_FALSE(TakeChannelHandle(stale, &copy));
    for (ChannelHandle* h : kept) {
      ASSERT_TRUE(FindChannelHandle(h, &copy));
      EXPECT_EQ(copy.channelId, 0x0080);
      EXPECT_TRUE(TakeChannelHandle(h, &copy));
    }
    EXPECT_EQ(LiveChannelHandleCount(), before);
  }
}

}  // namespace
}  // namespace tavmux::test
