// Several processes on one channel: attach with a staging buffer of one's own, buffers
// reached by name by a process that never attached, and buffer names that stay distinct.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "channel_fixture.h"
#include "support/command_peer.h"

namespace tavmux::test {
namespace {

// The helper program, driven by lines on a FIFO.
class Peer : public CommandPeer {
 public:
  explicit Peer(const Sandbox& sandbox) : CommandPeer(sandbox, "tests/channels/channels_child") {}
};

using AttachTest = ChannelFixture;

TEST_F(AttachTest, ASecondProcessGetsAStagingBufferOfItsOwnAndTheOpenerChangesNothing) {
  ScriptBringUp(port_);
  ScriptConfig(5);
  ScriptOpenChannel(0x8A, 5, 1);
  const OpenResult r = Open(5, 2, 1);
  ASSERT_EQ(r.result, 1);
  {
    Peer peer(sandbox_);
    EXPECT_EQ(peer.Ask("attach 8a"), "attach 1 5 8a04");
    // Its handles of both receive buffers and of its staging buffer.
    EXPECT_EQ(peer.Ask("views"), "views 3 3");
    const std::vector<std::string> names = {"TAVMUX_BUF_8a01", "TAVMUX_BUF_8a02",
                                            "TAVMUX_BUF_8a03", "TAVMUX_BUF_8a04"};
    EXPECT_EQ(BufferObjects(sandbox_), names);

    const int handles = platform::OpenBufferHandleCount();
    EXPECT_EQ(ChannelAttach(r.id), 1);
    EXPECT_EQ(Packets(r.id).mappingSerial, 5);
    EXPECT_EQ(platform::OpenBufferHandleCount(), handles);
    EXPECT_EQ(BufferObjects(sandbox_), names);

    ScriptClose(0x8A, 5);
    ScriptLinkEnd(port_);
    EXPECT_EQ(ChannelClose(r.id), 1);
    // Every name went with the channel, the attached process's staging buffer too.
    EXPECT_EQ(BufferObjects(sandbox_), std::vector<std::string>{});
    EXPECT_EQ(peer.Ask("attach 8a"), "attach -10 -1 0");
  }
}

TEST_F(AttachTest, AProcessThatNeverAttachedReachesTheRingAndNoticesAReopen) {
  Peer peer(sandbox_);
  for (const char* text : {"first", "second"}) {
    SCOPED_TRACE(text);
    ScriptBringUp(port_);
    ScriptConfig(2);
    ScriptOpenChannel(0x80, 2, 1);
    const OpenResult r = Open(2, 1, 1024);
    ASSERT_EQ(r.result, 1);
    LockState();
    void* ring = ResolveBuffer(Stream(r.id).bufBase, 1024);
    ASSERT_NE(ring, nullptr);
    std::strcpy(static_cast<char*>(ring), text);
    UnlockState();
    // The same name both times: the view the peer cached for "first" must not serve "second".
    EXPECT_EQ(peer.Ask("peek 8001 400"), std::string("peek ") + text);
    ScriptClose(0x80, 2);
    ScriptLinkEnd(port_);
    ASSERT_EQ(ChannelClose(r.id), 1);
  }
  EXPECT_EQ(peer.Ask("peek 8001 400"), "peek none");
  EXPECT_EQ(peer.Ask("views"), "views 0 0");
}

// Staging serials rise with every attach. Past 255 the plain number (host socket × 256 +
// serial) would be the name of the next host socket's receive buffer; the names of distinct
// buffers stay distinct, and the ones below 256 keep their plain form.
TEST_F(AttachTest, StagingSerialsPast255NeverTakeTheNameOfAnotherBuffer) {
  ScriptBringUp(port_);
  ScriptConfig(5);
  ScriptOpenChannel(0x8A, 5, 1);
  ScriptOpenChannel(0x8B, 5, 1);
  const OpenResult first = Open(5, 2, 1);
  const OpenResult next = Open(5, 2, 1);
  ASSERT_EQ(next.id, 0x008B);
  LockState();
  const BufferId neighbour = Packets(next.id).recvBuf[0];
  ASSERT_EQ(neighbour, 0x8B01u);
  std::strcpy(static_cast<char*>(ResolveBuffer(neighbour, 1024)), "neighbour");
  UnlockState();

  const int index = State().portLinks[0].channelMap[10];
  PacketBufferSet& set = Process().buffers.packetSets[index];
  std::set<BufferId> ids = {StagingBufferId(index), 0x8A01, 0x8A02, 0x8B01, 0x8B02, 0x8B03};
  while (Packets(first.id).mappingSerial <= 260) {
    CloseBufferHandle(&set.stagingHandle);  // as if another process attached each time
    ASSERT_EQ(ChannelAttach(first.id), 1);
    const BufferId id = StagingBufferId(index);
    EXPECT_TRUE(ids.insert(id).second) << std::hex << id;
    const int32_t serial = Packets(first.id).mappingSerial - 1;
    if (serial <= 255) {
      EXPECT_EQ(id, 0x8A00u + static_cast<uint32_t>(serial));
    }
  }
  // The neighbour's receive buffer, opened by name, is still the one it was.
  bool created = true;
  const platform::BufferHandle handle =
      platform::OpenOrCreateBuffer("TAVMUX_BUF_8b01", BufferObjectSize(1024), &created);
  ASSERT_NE(handle, 0);
  EXPECT_FALSE(created);
  auto* view = static_cast<char*>(platform::MapBuffer(handle));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "neighbour");
  platform::UnmapBuffer(view, BufferObjectSize(1024));
  platform::CloseBuffer(handle);

  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelCloseAll(0), 1);
}

}  // namespace
}  // namespace tavmux::test
