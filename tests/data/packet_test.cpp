// Packet channels on the wire of a scripted port: packets held in arrival order, refusals,
// the notice per packet, writes with and without credit, and the send queue.
#include <sys/mman.h>

#include <cerrno>

#include "data_fixture.h"
#include "platform/syscalls.h"

namespace tavmux::test {
namespace {

using PacketTest = DataFixture;

OpenSpec Buffers(int count, uint16_t grant, uint16_t maxSend = 2048, uint16_t maxRecv = 1024) {
  OpenSpec spec;
  spec.maxSend = maxSend;
  spec.maxRecv = maxRecv;
  if (count == 2) spec.size = 1;
  spec.openCredit = count == 2 ? 1 : 0;
  spec.grant = grant;
  return spec;
}

TEST_F(PacketTest, PacketsAreReadWholeInArrivalOrder) {
  const ChannelId id = OpenChannel(2, Buffers(2, 1), 0x8A);
  char buffer[64] = {};
  EXPECT_EQ(ChannelRead(id, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(ChannelRead(id, buffer, 64, 0, 0), -15);
  port_.Receive(Packet(0x8A, 5, Pattern(10))).Receive(Packet(0x8A, 5, Pattern(20, 10)));
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).nextRead, 0);
  EXPECT_EQ(ChannelRead(id, nullptr, 0, 0, 0), 10);  // the older one

  EXPECT_EQ(Read(id, 64), std::make_pair(10, Pattern(10)));
  EXPECT_EQ(Packets(id).nextRead, 1);
  // A packet arriving now goes to the buffer just freed and waits behind the held one.
  port_.Receive(Packet(0x8A, 5, Pattern(30, 30)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Read(id, 64), std::make_pair(20, Pattern(20, 10)));
  EXPECT_EQ(Read(id, 64), std::make_pair(30, Pattern(30, 30)));
  EXPECT_EQ(Read(id, 64).first, -15);
  EXPECT_EQ(Packets(id).nextRead, -1);
  CloseLast(id);
}

TEST_F(PacketTest, AShortBufferLeavesThePacketToReadNext) {
  const ChannelId id = OpenChannel(2, Buffers(1, 1), 0x8A);
  port_.Receive(Packet(0x8A, 5, Pattern(20)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Read(id, 16).first, -14);
  EXPECT_EQ(Packets(id).recvLen[0], 20);
  EXPECT_EQ(Read(id, 20), std::make_pair(20, Pattern(20)));
  // Lengths are 16-bit counts: 65536 + 19 is too short, 65536 + 20 is not.
  port_.Receive(Packet(0x8A, 5, Pattern(20)));
  ASSERT_EQ(Receive(), Handled);
  Bytes big(20);
  EXPECT_EQ(ChannelRead(id, big.data(), 65536 + 19, 0, 0), -14);
  EXPECT_EQ(ChannelRead(id, big.data(), 65536 + 20, 0, 0), 20);
  EXPECT_EQ(big, Pattern(20));
  CloseLast(id);
}

TEST_F(PacketTest, EachPacketIsNotifiedWithItsLength) {
  ASSERT_TRUE(platform::RegisterWindowClass("PacketNotice", instance_, HostProc, 0, 0));
  const WindowHandle owner = platform::CreateHiddenWindow("PacketNotice", instance_);
  OpenSpec spec = Buffers(2, 1);
  spec.notify = owner;
  const ChannelId id = OpenChannel(2, spec, 0x8A);
  port_.Receive(Packet(0x8A, 5, Pattern(10))).Receive(Packet(0x8A, 5, Pattern(20)));
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(TakeMessages(owner), (std::vector<Posted>{{0x500, 42, (10 << 16) | MLC_EVENT_PACKET},
                                                      {0x500, 42, (20 << 16) | MLC_EVENT_PACKET}}));
  // A notify window that is gone gets nothing, and nothing else gets it instead.
  platform::DestroyWindow(owner);
  EXPECT_EQ(Read(id, 64).first, 10);
  port_.Receive(Packet(0x8A, 5, Pattern(5)));
  ASSERT_EQ(Receive(), Handled);
  CloseLast(id);
  platform::UnregisterWindowClass("PacketNotice", instance_);
}

struct RefusalCase {
  const char* name;
  int buffers;
  uint16_t maxRecv;
  std::vector<Bytes> accepted;
  Bytes refused;
  uint8_t error;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class PacketRefusalTest : public DataFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PacketRefusalTest, SendsTheErrorAndResetsTheLink) {
  const RefusalCase& c = GetParam();
  const ChannelId id = OpenChannel(2, Buffers(c.buffers, 2, 2048, c.maxRecv), 0x8A);
  for (const Bytes& packet : c.accepted) {
    port_.Receive(packet);
    ASSERT_EQ(Receive(), Handled);
  }
  const int index = State().portLinks[0].channelMap[10];
  const uint16_t credit = Packets(id).sendCredit;
  port_.Receive(c.refused);
  ScriptRefusal(c.error);
  EXPECT_EQ(Receive(), Failed);
  EXPECT_EQ(IsValidChannelIdLocked(id), 0);
  // An oversized packet's credit byte is not taken; the record keeps what it had.
  if (c.error == 5) {
    EXPECT_EQ(State().packetChannels[index].sendCredit, credit);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketRefusalTest,
    ::testing::Values(
        RefusalCase{"ThirdWithBothBuffersFull", 2, 1024,
                    {Packet(0x8A, 5, Pattern(10)), Packet(0x8A, 5, Pattern(20))},
                    Header(0x8A, 5, 6 + 1), 1},
        RefusalCase{"SecondWithOneBuffer", 1, 1024, {Packet(0x8A, 5, Pattern(10))},
                    Header(0x8A, 5, 6 + 1), 1},
        RefusalCase{"OverTheReceivePayload", 2, 512, {}, Header(0x8A, 5, 6 + 513, 1), 5},
        RefusalCase{"OverTheReceivePayloadWithBothFull", 2, 512,
                    {Packet(0x8A, 5, Pattern(10)), Packet(0x8A, 5, Pattern(20))},
                    Header(0x8A, 5, 6 + 513, 1), 5},
        RefusalCase{"ShortPayload", 2, 1024, {}, Concat({Header(0x8A, 5, 106), Pattern(99)}), 6},
        RefusalCase{"AnotherPeripheralSocket", 2, 1024, {}, Header(0x8A, 2, 6 + 10), 7}),
    [](const auto& p) { return std::string(p.param.name); });

// Credit is 16-bit: a credit byte that would carry it past 65535 is refused with Error 3 as on
// stream channels, and the packet is still stored.
TEST_F(PacketTest, ACreditByteThatWouldOverflowIsRefusedAndThePacketKept) {
  const ChannelId id = OpenChannel(2, Buffers(2, 1), 0x8A);
  PacketRecord(id).sendCredit = 0xFFFF;
  port_.Receive(Packet(0x8A, 5, Pattern(10), 1)).Write(ErrorPacket(3));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).sendCredit, 0xFFFF);
  EXPECT_EQ(Read(id, 64), std::make_pair(10, Pattern(10)));
  port_.Receive(Packet(0x8A, 5, Pattern(10), 255));
  PacketRecord(id).sendCredit = 0xFF00;
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).sendCredit, 0xFFFF);
  CloseLast(id);
}

// --- writes ------------------------------------------------------------------------------

TEST_F(PacketTest, AWriteIsOnePacketWithOneCreditForThePeripheral) {
  const ChannelId id = OpenChannel(2, Buffers(1, 3, 400), 0x8A);
  const Bytes data = Pattern(401);
  port_.Write(Header(0x8A, 5, 406, 1)).Write(Bytes(data.begin(), data.begin() + 400));
  EXPECT_EQ(ChannelWrite(id, data.data(), 400, 0, 0), 400);
  EXPECT_EQ(ChannelWrite(id, data.data(), 401, 0, 0), -9);
  EXPECT_EQ(ChannelWrite(id, data.data(), 65536 + 401, 0, 0), -9);
  // An empty packet is a header alone; a payload that is not there is refused. The one
  // receive buffer is promised to the answer of the first packet: no credit goes with it.
  port_.Write(Header(0x8A, 5, 6, 0));
  EXPECT_EQ(ChannelWrite(id, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(ChannelWrite(id, nullptr, 10, 0, 0), -14);
  EXPECT_EQ(Packets(id).sendCredit, 1);
  // A port failure spends the credit all the same.
  port_.WriteResult(Header(0x8A, 5, 16, 0), 0, 0);
  EXPECT_EQ(ChannelWrite(id, data.data(), 10, 0, 0), -17);
  EXPECT_EQ(Packets(id).sendCredit, 0);
  CloseLast(id);
}

// Writes `request` once per entry of `creditBytes`, each packet expected on the wire with
// that credit byte.
void WriteRequests(ScriptedPort& port, ChannelId id, const Bytes& request,
                   std::initializer_list<uint8_t> creditBytes) {
  const auto length = static_cast<uint16_t>(request.size());
  for (const uint8_t credit : creditBytes) {
    port.Write(Header(0x8A, 5, static_cast<uint16_t>(length + 6), credit)).Write(request);
  }
  for (std::size_t i = 0; i < creditBytes.size(); ++i) {
    EXPECT_EQ(ChannelWrite(id, request.data(), length, 0, 0), length);
  }
}

// The peripheral gets credit only for receive buffers that are free: three requests on a
// channel with two buffers give the open's unit and one more; the third unit waits. A read
// that leaves a packet held gives nothing yet (that packet's read decides again); the read
// that empties both buffers while the peripheral holds no credit gives all that is withheld
// and fits, in one Credit command.
TEST_F(PacketTest, CreditForThePeripheralIsOnlyWhatTheFreeBuffersCanTake) {
  const ChannelId id = OpenChannel(2, Buffers(2, 3), 0x8A);
  WriteRequests(port_, id, Pattern(4), {1, 0, 0});
  EXPECT_EQ(Packets(id).grantedCredit, 2);
  EXPECT_EQ(Packets(id).withheldCredit, 2);

  port_.Receive(Packet(0x8A, 5, Pattern(7))).Receive(Packet(0x8A, 5, Pattern(8)));
  ASSERT_EQ(Receive(), Handled);
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).grantedCredit, 0);
  std::size_t calls = port_.CallCount();
  EXPECT_EQ(Read(id, 64), std::make_pair(7, Pattern(7)));
  EXPECT_EQ(port_.CallCount(), calls);
  EXPECT_EQ(Packets(id).withheldCredit, 2);
  port_.Write(CreditCommand(0x8A, 5, 2)).Receive(CreditReply(0));
  EXPECT_EQ(Read(id, 64), std::make_pair(8, Pattern(8)));
  EXPECT_EQ(Packets(id).withheldCredit, 0);
  EXPECT_EQ(Packets(id).grantedCredit, 2);
  port_.Receive(Packet(0x8A, 5, Pattern(9)));
  ASSERT_EQ(Receive(), Handled);
  // Nothing is withheld any more, and the peripheral holds a unit: the read sends nothing.
  calls = port_.CallCount();
  EXPECT_EQ(Read(id, 64), std::make_pair(9, Pattern(9)));
  EXPECT_EQ(port_.CallCount(), calls);
  EXPECT_EQ(Packets(id).withheldCredit, 0);
  EXPECT_EQ(Packets(id).grantedCredit, 1);
  CloseLast(id);
}

// A host that keeps two requests in flight and writes the next after each read: the buffer a
// read frees goes back to the peripheral in the credit byte of the next request, and no read
// costs a Credit exchange.
TEST_F(PacketTest, TheBufferAReadFreesGoesBackWithTheNextRequest) {
  const ChannelId id = OpenChannel(2, Buffers(2, 8), 0x8A);
  WriteRequests(port_, id, Pattern(4), {1, 0});
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const Bytes answer = Pattern(6, static_cast<uint8_t>(turn));
    port_.Receive(Packet(0x8A, 5, answer));
    ASSERT_EQ(Receive(), Handled);
    const std::size_t calls = port_.CallCount();
    EXPECT_EQ(Read(id, 64), std::make_pair(6, answer));
    EXPECT_EQ(port_.CallCount(), calls);
    WriteRequests(port_, id, Pattern(4), {1});
  }
  EXPECT_EQ(Packets(id).withheldCredit, 1);
  CloseLast(id);
}

// A refused grant stays withheld and is offered again at the next read, also at one that
// finds nothing: the peripheral holds no credit and could never send what that read awaits.
TEST_F(PacketTest, ARefusedGrantIsOfferedAgainAtTheNextRead) {
  const ChannelId id = OpenChannel(2, Buffers(1, 2), 0x8A);
  WriteRequests(port_, id, Pattern(4), {1, 0});
  port_.Receive(Packet(0x8A, 5, Pattern(5)));
  ASSERT_EQ(Receive(), Handled);
  port_.Write(CreditCommand(0x8A, 5, 1)).Receive(CreditReply(1));
  EXPECT_EQ(Read(id, 64), std::make_pair(5, Pattern(5)));
  EXPECT_EQ(Packets(id).withheldCredit, 1);
  EXPECT_EQ(Packets(id).grantedCredit, 0);
  port_.Write(CreditCommand(0x8A, 5, 1)).Receive(CreditReply(0));
  EXPECT_EQ(Read(id, 64).first, -15);
  EXPECT_EQ(Packets(id).withheldCredit, 0);
  EXPECT_EQ(Packets(id).grantedCredit, 1);
  // The peripheral holds its unit now: an empty read sends nothing more.
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(Read(id, 64).first, -15);
  EXPECT_EQ(port_.CallCount(), calls);
  port_.Receive(Packet(0x8A, 5, Pattern(6), 1));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Read(id, 64), std::make_pair(6, Pattern(6)));
  EXPECT_EQ(Packets(id).withheldCredit, 0);
  CloseLast(id);
}

TEST_F(PacketTest, TheWaitFlagNeverMakesAWriteWait) {
  const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
  const Bytes data = Pattern(10);
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(ChannelWrite(id, data.data(), 10, 1, 0xFFFFFFFF), -18);
  EXPECT_EQ(port_.CallCount(), calls);  // no credit request either
  PacketRecord(id).sendCredit = 1;
  PacketRecord(id).queuedCount = 1;  // as if another process's packet were queued
  EXPECT_EQ(ChannelWrite(id, data.data(), 10, 1, 0), -18);
  PacketRecord(id).queuedCount = 0;
  port_.Write(Header(0x8A, 5, 16, 1)).Write(data);
  EXPECT_EQ(ChannelWrite(id, data.data(), 10, 1, 0), 10);
  CloseLast(id);
}

TEST_F(PacketTest, WithoutCreditAWriteAsksForItThenQueuesAndTheNextReadSendsIt) {
  const ChannelId id = OpenChannel(2, Buffers(2, 0), 0x8A);
  const Bytes first = Pattern(30);
  port_.Write(CreditRequestCommand(0x8A, 5)).Receive(CreditRequestReply(0, 0));
  EXPECT_EQ(ChannelWrite(id, first.data(), 30, 0, 0), 30);
  EXPECT_EQ(Packets(id).queuedCount, 1);
  // The same process's staging buffer is queued already: nothing more is queued, and no
  // credit is asked for, since no answer could change that.
  const Bytes second = Pattern(12, 100);
  const std::size_t calls = port_.CallCount();
  EXPECT_EQ(ChannelWrite(id, second.data(), 12, 0, 0), 0);
  EXPECT_EQ(port_.CallCount(), calls);
  EXPECT_EQ(Packets(id).queuedCount, 1);

  // A credit byte raises the credit and sends nothing; the next read does.
  port_.Receive(Packet(0x8A, 5, Pattern(8), 1));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).sendCredit, 1);
  EXPECT_EQ(Packets(id).queuedCount, 1);
  port_.Write(Header(0x8A, 5, 36, 1)).Write(first);
  EXPECT_EQ(Read(id, 64), std::make_pair(8, Pattern(8)));
  EXPECT_EQ(Packets(id).queuedCount, 0);
  EXPECT_EQ(Packets(id).queueHead, 0u);
  EXPECT_EQ(Packets(id).queueTail, 0u);
  EXPECT_EQ(Packets(id).sendCredit, 0);
  CloseLast(id);
}

TEST_F(PacketTest, APeripheralCreditCommandSendsOneQueuedPacketBeforeItsAnswer) {
  const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
  const Bytes data = Pattern(30);
  LockState();
  EXPECT_EQ(QueuePacket(PacketRecord(id), data.data(), 30), 30);
  EXPECT_EQ(QueuePacket(PacketRecord(id), data.data(), 30), 0);
  UnlockState();
  // A failing port leaves the packet at the head for the next attempt.
  port_.Receive(PeerCredit(0x8A, 5, 1)).WriteResult(Header(0x8A, 5, 36, 1), 0, 0);
  port_.Write(CreditAnswer(0));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).queuedCount, 1);
  EXPECT_EQ(Packets(id).sendCredit, 1);
  port_.Receive(PeerCredit(0x8A, 5, 2)).Write(Header(0x8A, 5, 36, 1)).Write(data);
  port_.Write(CreditAnswer(0));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).queuedCount, 0);
  EXPECT_EQ(Packets(id).sendCredit, 2);
  // With nothing queued, one more Credit command only adds.
  port_.Receive(PeerCredit(0x8A, 5, 1)).Write(CreditAnswer(0));
  EXPECT_EQ(Receive(), Handled);
  EXPECT_EQ(Packets(id).sendCredit, 3);
  CloseLast(id);
}

// The node layout in the staging buffer: length, the next node's buffer id (none: 0), the
// payload; the record names the node by its buffer's id.
TEST_F(PacketTest, AQueueNodeIsNamedByItsBufferId) {
  const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
  const int index = State().portLinks[0].channelMap[10];
  const auto* node = static_cast<const uint8_t*>(Process().buffers.packetSets[index].stagingView);
  const Bytes data = Pattern(30);
  LockState();
  ASSERT_EQ(QueuePacket(PacketRecord(id), data.data(), 30), 30);
  UnlockState();
  EXPECT_EQ(Packets(id).queueHead, 0x8A03u);
  EXPECT_EQ(Packets(id).queueTail, 0x8A03u);
  uint16_t length = 0;
  BufferId link = 0xFFFFFFFF;
  std::memcpy(&length, node, 2);
  std::memcpy(&link, node + 4, 4);
  EXPECT_EQ(length, 30);
  EXPECT_EQ(link, 0u);
  EXPECT_EQ(Bytes(node + 8, node + 38), data);
  CloseLast(id);  // the close drops what is queued
}

// A process without a staging buffer of its own (it never attached) parks nothing.
TEST_F(PacketTest, AProcessWithoutAStagingBufferQueuesNothing) {
  const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
  const int index = State().portLinks[0].channelMap[10];
  LockState();
  CloseBufferHandle(&Process().buffers.packetSets[index].stagingHandle);
  const Bytes data = Pattern(5);
  EXPECT_EQ(QueuePacket(PacketRecord(id), data.data(), 5), 0);
  UnlockState();
  EXPECT_EQ(Packets(id).queuedCount, 0);
  EXPECT_EQ(Packets(id).queueHead, 0u);
  CloseLast(id);
}

// A node whose object is gone ends the queue: nothing behind it is followed.
TEST_F(PacketTest, ANodeThatNoLongerResolvesEndsTheQueue) {
  const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
  PacketChannel& channel = PacketRecord(id);
  channel.queueHead = 0x8AFE;  // no object has this name
  channel.queueTail = 0x8AFE;
  channel.queuedCount = 1;
  channel.sendCredit = 1;
  LockState();
  EXPECT_EQ(SendQueuedPacket(channel), 1);
  UnlockState();
  EXPECT_EQ(channel.queuedCount, 0);
  EXPECT_EQ(channel.queueHead, 0u);
  EXPECT_EQ(channel.sendCredit, 1);
  // Queued behind a lost node, this process's packet becomes the head.
  channel.queueHead = 0x8AFE;
  channel.queueTail = 0x8AFE;
  channel.queuedCount = 1;
  const Bytes data = Pattern(5);
  LockState();
  EXPECT_EQ(QueuePacket(channel, data.data(), 5), 5);
  UnlockState();
  EXPECT_EQ(channel.queuedCount, 1);
  EXPECT_EQ(channel.queueHead, 0x8A03u);
  port_.Write(Header(0x8A, 5, 11, 1)).Write(data);
  LockState();
  EXPECT_EQ(SendQueuedPacket(channel), 1);
  UnlockState();
  CloseLast(id);
}

// The queue of the channel on host socket 0x8A (maxSendPayload 2048) as a second process
// that attached (staging serial 4) leaves it when it has queued `payload`: its node is the
// only one, and this process holds no view of it. The node's buffer id.
BufferId QueueOfAnotherProcess(PacketChannel& channel, const Bytes& payload)
    TAVMUX_REQUIRES(StateLock) {
  platform::BufferHandle slot = 0;
  BufferId other = 0;
  auto* node = static_cast<uint8_t*>(
      MakeSharedBuffer(&slot, 2048 + 8, 0, 0x8A, 4, BufferMode::Create, &other));
  EXPECT_NE(node, nullptr);
  if (node == nullptr) return 0;
  const auto length = static_cast<uint16_t>(payload.size());
  std::memset(node, 0, 8);
  std::memcpy(node, &length, sizeof(length));
  std::memcpy(node + 8, payload.data(), payload.size());
  CloseBufferHandle(&slot);
  channel.mappingSerial = 5;
  channel.queueHead = other;
  channel.queueTail = other;
  channel.queuedCount = 1;
  return other;
}

// The packets of the two processes of the queue tests below: the other one's, queued
// first, and this one's.
const Bytes& Theirs() {
  static const Bytes bytes = Pattern(40, 3);
  return bytes;
}
const Bytes& Mine() {
  static const Bytes bytes = Pattern(25, 7);
  return bytes;
}

// This process's table of buffer views is full: the queue still holds another process's
// packet, this process's packet joins it behind, and both go out in order.
TEST_F(PacketTest, AFullTableOfViewsDropsNoQueuedPacket) {
  const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
  PacketChannel& channel = PacketRecord(id);
  const Bytes& theirs = Theirs();
  const Bytes& mine = Mine();
  LockState();
  const BufferId other = QueueOfAnotherProcess(channel, theirs);

  // Views of other live buffers fill the table, none of them retired.
  std::vector<std::string> fillers;
  auto fillTable = [&] {
    for (int socket = 0x8B; socket <= 0x93 && MappedViewCount() < kMaxViews; ++socket) {
      for (int serial = 1; serial <= 0xFF && MappedViewCount() < kMaxViews; ++serial) {
        const BufferId filler = MakeBufferId(0, socket, serial);
        if (std::find(fillers.begin(), fillers.end(), BufferName(filler)) == fillers.end()) {
          platform::BufferHandle made = 0;
          ASSERT_NE(MakeSharedBuffer(&made, 16, 0, static_cast<uint8_t>(socket), serial,
                                     BufferMode::Create),
                    nullptr);
          CloseBufferHandle(&made);
          fillers.push_back(BufferName(filler));
        }
        (void)ResolveBuffer(filler, 16);
      }
    }
    ASSERT_EQ(MappedViewCount(), kMaxViews);
  };
  fillTable();
  EXPECT_EQ(QueuePacket(channel, mine.data(), static_cast<uint16_t>(mine.size())), 25);
  EXPECT_EQ(channel.queuedCount, 2);
  EXPECT_EQ(channel.queueHead, other);
  EXPECT_EQ(channel.queueTail, 0x8A03u);

  fillTable();
  channel.sendCredit = 2;
  port_.Write(Header(0x8A, 5, 46, 1)).Write(theirs).Write(Header(0x8A, 5, 31, 0)).Write(mine);
  EXPECT_EQ(SendQueuedPacket(channel), 1);
  fillTable();
  EXPECT_EQ(SendQueuedPacket(channel), 1);
  EXPECT_EQ(channel.queuedCount, 0);
  EXPECT_EQ(channel.sendCredit, 0);
  port_.ExpectDone();

  // The fillers go; the channel's buffers are opened again by name as needed.
  CloseProcessBuffersLocked();
  for (const std::string& name : fillers) EXPECT_TRUE(platform::RemoveBufferName(name.c_str()));
  UnlockState();
  CloseLast(id);
}

void* FailingMmap(void*, size_t, int, int, int, off_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}
int FailingOpenat(int, const char*, int, ...) {
  errno = EMFILE;
  return -1;
}

// Another process's node that this process cannot map now: its own packet is not queued
// (the write learns it from the count), the head is not sent, and nothing is dropped; once
// the node can be reached again it goes out.
TEST_F(PacketTest, ANodeThatCannotBeMappedNowStaysQueued) {
  struct Case {
    const char* call;
    platform::SyscallPtr failing;
  };
  const Case cases[] = {
      {"mmap", reinterpret_cast<platform::SyscallPtr>(&FailingMmap)},
      {"openat", reinterpret_cast<platform::SyscallPtr>(&FailingOpenat)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const ChannelId id = OpenChannel(2, Buffers(1, 0), 0x8A);
    PacketChannel& channel = PacketRecord(id);
    LockState();
    const BufferId other = QueueOfAnotherProcess(channel, Theirs());
    channel.sendCredit = 1;
    ASSERT_TRUE(platform::SetSyscall(c.call, c.failing));
    const int32_t queued = QueuePacket(channel, Mine().data(), 25);
    const int sent = SendQueuedPacket(channel);
    platform::SetSyscall(c.call, nullptr);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(channel.queuedCount, 1);
    EXPECT_EQ(channel.queueHead, other);
    EXPECT_EQ(channel.queueTail, other);
    EXPECT_EQ(channel.sendCredit, 1);
    port_.Write(Header(0x8A, 5, 46, 1)).Write(Theirs());
    EXPECT_EQ(SendQueuedPacket(channel), 1);
    EXPECT_EQ(channel.queuedCount, 0);
    UnlockState();
    port_.ExpectDone();
    CloseLast(id);
  }
}

TEST_F(PacketTest, AWaitingReadOfAHeldPacketDoesNotWait) {
  const ChannelId id = OpenChannel(2, Buffers(1, 1), 0x8A);
  char buffer[16] = {};
  port_.Receive(Packet(0x8A, 5, Pattern(10)));
  ASSERT_EQ(Receive(), Handled);
  EXPECT_EQ(ChannelRead(id, buffer, 16, 1, 0xFFFFFFFF), 10);
  CloseLast(id);
}

// The last channel's close retires the receive buffers before the Exit exchange; a packet
// that comes in that wait is refused as one with no room.
TEST_F(PacketTest, APacketArrivingWhileTheLastCloseAwaitsExitIsRefused) {
  const ChannelId id = OpenChannel(2, Buffers(2, 1), 0x8A);
  ScriptClose(0x8A, 5);
  port_.Write(ExitCommand()).Receive(Packet(0x8A, 5, Pattern(100))).Write(ErrorPacket(1));
  ScriptLinkEnd(port_, false, false);
  EXPECT_EQ(ChannelClose(id), 1);
}

}  // namespace
}  // namespace tavmux::test
