// A reference to a closed channel names nothing of the channel that has its ChannelId now,
// on the wire of a scripted port: none of the calls through it reaches the port.
#include "channel_fixture.h"

#include "applet/applet.h"
#include "channels/transfer.h"

namespace tavmux::test {
namespace {

using IdentityWireTest = ChannelFixture;

TEST_F(IdentityWireTest, AReferenceToAClosedChannelReachesNothingOfTheChannelOnItsIdNow) {
  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 1);
  uint16_t size = 1024;
  ChannelId id = 0;
  uint32_t first = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 2, 1, &size, &id, 0, 0x500, 42, 0, nullptr, &first), 1);
  ScriptConfig(4);
  ScriptOpenChannel(0x81, 4, 0);
  const OpenResult keeper = Open(4, 1);  // keeps the link up across the close below
  ASSERT_EQ(keeper.result, 1);
  ScriptClose(0x80, 2);
  ASSERT_EQ(ChannelClose(first), 1);

  ScriptConfig(3);
  ScriptOpenChannel(0x80, 3, 1, 2);
  uint32_t second = 0;
  ASSERT_EQ(ChannelOpen(7, 0, 3, 1, &size, &id, 0, 0x500, 42, 0, nullptr, &second), 1);
  ASSERT_EQ(second & 0xFFFF, first & 0xFFFF) << "the ChannelId comes back at the next open";
  ASSERT_NE(second, first);

  const std::size_t calls = port_.CallCount();
  char buffer[8] = {};
  EXPECT_EQ(ChannelWrite(first, "xy", 2, 0, 0), MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(ChannelWrite(first, "xy", 2, 1, 1000), MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(ChannelRead(first, buffer, 8, 0, 0), MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(ChannelRead(first, buffer, 8, 1, 1000), MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(ChannelAttach(first), MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(ChannelClose(first), MLC_ERR_BAD_CHANNEL);
  EXPECT_EQ(IsValidChannelIdLocked(first), 0);
  EXPECT_EQ(port_.CallCount(), calls) << "nothing reached the port";
  EXPECT_EQ(Stream(id).peerSocket, 3);
  EXPECT_EQ(Stream(id).sendCredit, 2);
  EXPECT_EQ(Stream(id).waitWindow, 0u);

  // The reference of the channel there now, and its ChannelId alone, reach it.
  port_.Write(Header(0x80, 3, 8)).Write({'x', 'y'});
  EXPECT_EQ(ChannelWrite(second, "xy", 2, 0, 0), 2);
  port_.Write(Header(0x80, 3, 7)).Write({'z'});
  port_.Write(CreditRequestCommand(0x80, 3)).Receive(Transaction({0x84, 0, 0x00, 0x02}));
  EXPECT_EQ(ChannelWrite(id, "z", 1, 0, 0), 1);
  ScriptClose(0x80, 3);
  EXPECT_EQ(ChannelClose(second), 1);
  ScriptClose(0x81, 4);
  ScriptLinkEnd(port_);
  EXPECT_EQ(ChannelClose(keeper.id), 1);
  (void)HostMessages();
}

int32_t LocalPortLpt1(uint32_t, char* name, uint32_t* size) {
  std::snprintf(name, *size, "LPT1");
  return 1;
}
const PeripheralDb kLpt1Db = {nullptr, nullptr, nullptr, LocalPortLpt1, nullptr,
                              FakeGetNameEx, nullptr, nullptr, nullptr, nullptr};

ChannelHandle HandleFields(const ChannelHandle* handle) {
  ChannelHandle copy{};
  EXPECT_TRUE(FindChannelHandle(handle, &copy));
  return copy;
}

// Through the exports: after a reset took the shared socket-1 channel and a socket-2 open got
// its ChannelId, the next socket-1 open configures and opens a channel of its own, and the
// handles of the gone channel touch nothing of the socket-2 channel: every byte on the wire
// is one the script expects.
TEST_F(IdentityWireTest, HandlesOfAChannelAResetTookReachNothingOfItsSuccessor) {
  SetPeripheralDb(&kLpt1Db);
  ChannelOpenParams params{};
  params.kind = 1;
  ScriptBringUp(port_);
  ScriptConfig(1);
  ScriptOpenChannel(0x80, 1, 0);
  ChannelHandle *shared = nullptr, *stale = nullptr, *other = nullptr, *renewed = nullptr;
  ASSERT_EQ(AppletOpenChannel(7, 1, 0, &params, &shared), 0u);
  ASSERT_EQ(AppletOpenChannel(7, 1, 0, &params, &stale), 0u);  // shared: no wire
  ScriptLinkEnd(port_);  // the reset releases the port's last channel
  LockState();
  LinkReset(0, true);
  UnlockState();
  ASSERT_EQ(State().peripheralSlots[0].sharedOpen, 1u) << "a reset leaves the sharing record";

  ScriptBringUp(port_);
  ScriptConfig(2);
  ScriptOpenChannel(0x80, 2, 0);
  ASSERT_EQ(AppletOpenChannel(7, 2, 0, &params, &other), 0u);
  const ChannelHandle otherFields = HandleFields(other);
  ASSERT_EQ(otherFields.channelId, HandleFields(shared).channelId);

  ScriptConfig(1);
  ScriptOpenChannel(0x81, 1, 0);
  ASSERT_EQ(AppletOpenChannel(7, 1, 0, &params, &renewed), 0u);
  EXPECT_EQ(HandleFields(renewed).channelId, 0x0081);
  EXPECT_EQ(State().peripheralSlots[0].sharedChannelId, 0x0081);

  const std::size_t calls = port_.CallCount();
  int32_t length = 3;
  TransferOptions options{0, 0, 0};
  EXPECT_EQ(AppletWriteChannel(stale, "abc", &length, &options), 0xFFFFu);
  EXPECT_EQ(options.result, MLC_ERR_BAD_CHANNEL);
  State().releasePort = 1;  // closing a socket-1 handle closes its channel: not the successor
  EXPECT_EQ(AppletCloseChannel(stale), 0u);
  EXPECT_EQ(AppletCloseChannel(shared), 0u);
  State().releasePort = 0;
  EXPECT_EQ(port_.CallCount(), calls) << "nothing reached the port";
  EXPECT_EQ(State().peripheralSlots[0].offline, 0u);
  EXPECT_EQ(State().peripheralSlots[0].sharedChannelId, 0x0081);
  EXPECT_EQ(IsValidChannelIdLocked(MakeChannelRef(otherFields.channelId, otherFields.generation)),
            1);

  ScriptClose(0x80, 2);
  EXPECT_EQ(AppletCloseChannel(other), 0u);
  ScriptClose(0x81, 1);
  ScriptLinkEnd(port_);
  const ChannelHandle renewedFields = HandleFields(renewed);
  EXPECT_EQ(ChannelClose(MakeChannelRef(renewedFields.channelId, renewedFields.generation)), 1);
  EXPECT_EQ(AppletCloseChannel(renewed), 0u);
  State().peripheralSlots[0].sharedOpen = 0;
  (void)HostMessages();
  SetPeripheralDb(&kFakeDb);
}

}  // namespace
}  // namespace tavmux::test
