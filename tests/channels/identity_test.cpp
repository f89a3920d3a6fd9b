// A reference to a closed channel names nothing of the channel that has its ChannelId now,
// on the wire of a scripted port: none of the calls through it reaches the port.
#include "channel_fixture.h"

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

}  // namespace
}  // namespace tavmux::test
