// Packet I/O on the wire: headers in one read or in pieces, time-outs measured from the
// start, short reads, failed reads, writes judged by the count written.
#include "mlc_fixture.h"

namespace tavmux::test {
namespace {

class PacketIoTest : public MlcFixture {};

TEST_F(PacketIoTest, NoByteWaitingIsNothingWithoutErrorOrBeep) {
  OpenByHand();
  DecodedHeader header{};
  EXPECT_EQ(ReadHeader(0, &header), Nothing);
  EXPECT_EQ(Beeps(), 0u);
  EXPECT_EQ(Link().errorSent, 0u);
  // One read, no wait, no write.
  ASSERT_EQ(port_.Log().size(), 2u);
  EXPECT_EQ(port_.Log()[1], "read 6 -> 0");
  ResetLink();
}

TEST_F(PacketIoTest, HeaderInPiecesWithinTheTimeOutIsComplete) {
  OpenByHand();
  port_.ReceivePieces(Header(0x81, 0x02, 0x0410, 5, 9), {3, 2}, 2000);
  DecodedHeader header{};
  ASSERT_EQ(ReadHeader(0, &header), Handled);
  EXPECT_EQ(header.hostSocket, 0x81);
  EXPECT_EQ(header.peerSocket, 0x02);
  EXPECT_EQ(header.length, 0x0410);
  EXPECT_EQ(header.credit, 5);
  EXPECT_EQ(header.control, 9);
  EXPECT_EQ(header.payloadLength, 0x0410 - 6);
  EXPECT_EQ(Beeps(), 0u);
  ResetLink();
}

TEST_F(PacketIoTest, TruncatedHeaderSendsError6AndBeepsAfterPacketTimeout) {
  OpenByHand();
  port_.Receive({0x00, 0x00, 0x00});
  port_.Write(ErrorPacket(6));
  const uint32_t start = port_.Now();
  DecodedHeader header{};
  EXPECT_EQ(ReadHeader(0, &header), Failed);
  const uint32_t waited = port_.Now() - start;
  EXPECT_GT(waited, Process().packetTimeout);
  EXPECT_LE(waited, Process().packetTimeout + 2);
  EXPECT_EQ(Beeps(), 1u);
  EXPECT_EQ(Link().errorSent, 1u);
  // The wait slept instead of asking the port again and again.
  EXPECT_LT(port_.CallCount(), 12u);
  ResetLink();
}

TEST_F(PacketIoTest, TimeOutIsMeasuredAcrossTickWrapAround) {
  // The clock wraps during the wait; the difference still counts from the start.
  port_.AdvanceClock(0xFFFFFFFFu - 1000u - 2000u);
  OpenByHand();
  port_.Receive({0x00, 0x00}).Receive({0x00, 0x08, 0x00, 0x00}, 4999);
  DecodedHeader header{};
  EXPECT_EQ(ReadHeader(0, &header), Handled);
  EXPECT_EQ(header.length, 8);
  EXPECT_LT(port_.Now(), 10000u) << "the clock wrapped during the wait";
  ResetLink();
}

struct FailedReadCase {
  const char* name;
  Bytes before;        // bytes that arrive before the failing read
  bool errorPacket;    // Error 6 is sent
};

void PrintTo(const FailedReadCase& c, std::ostream* out) { *out << c.name; }

class FailedHeaderReadTest : public PacketIoTest,
                         public ::testing::WithParamInterface<FailedReadCase> {};

TEST_P(FailedHeaderReadTest, PortFailureIsFailedWithBeep) {
  const FailedReadCase& c = GetParam();
  OpenByHand();
  if (!c.before.empty()) port_.Receive(c.before);
  port_.ReadFails(5);
  if (c.errorPacket) port_.Write(ErrorPacket(6));
  DecodedHeader header{};
  EXPECT_EQ(ReadHeader(0, &header), Failed);
  EXPECT_EQ(Beeps(), 1u);
  EXPECT_EQ(Link().errorSent, c.errorPacket ? 1u : 0u);
  ResetLink();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedHeaderReadTest,
    ::testing::Values(
        // The first read fails with nothing: the header is incomplete.
        FailedReadCase{"FirstReadFailsEmpty", {}, true},
        // The first read fails with three bytes: no second read, still incomplete.
        FailedReadCase{"FirstReadFailsWithPart", {0x00, 0x00, 0x00}, true},
        // The whole header came with the failure: complete but failed, no Error packet.
        FailedReadCase{"FirstReadFailsWithAll", {0x00, 0x00, 0x00, 0x08, 0x00, 0x00}, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PacketIoTest, ReadFailingLaterInTheHeaderIsFailedWithoutErrorWhenComplete) {
  OpenByHand();
  port_.Receive({0x00, 0x00}).Receive({0x00, 0x08, 0x00, 0x00}, 10).ReadFails(5);
  DecodedHeader header{};
  EXPECT_EQ(ReadHeader(0, &header), Failed);
  EXPECT_EQ(Beeps(), 1u);
  EXPECT_EQ(Link().errorSent, 0u);
  ResetLink();
}

TEST_F(PacketIoTest, LastError512IsAShortReadNotAFailure) {
  for (bool succeed : {false, true}) {
    SCOPED_TRACE(succeed ? "short reads report success" : "short reads report failure");
    port_.SetShortReadsSucceed(succeed);
    OpenByHand();
    port_.Receive({0x00, 0x00, 0x00}).Receive({0x07, 0x00}, 100).Receive({0x00}, 100);
    DecodedHeader header{};
    EXPECT_EQ(ReadHeader(0, &header), Handled);
    EXPECT_EQ(header.length, 7);
    EXPECT_EQ(Beeps(), 0u);
    ResetLink();
  }
}

TEST_F(PacketIoTest, ReadExactReturnsCountAndStopsAtPortFailure) {
  OpenByHand();
  port_.Receive({1, 2, 3}).ReadFails(3);
  uint8_t buffer[8] = {};
  uint16_t count = 0;
  EXPECT_EQ(ReadExact(Link().port, buffer, 8, &count, 5000), kIoPortFailed);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(buffer[2], 3);
  ResetLink();
}

TEST_F(PacketIoTest, HeaderLengthBelowSixGivesAHugePayloadLength) {
  OpenByHand();
  port_.Receive(Header(0x80, 1, 5)).Receive(Header(0x80, 1, 0)).Receive(Header(0x80, 1, 6));
  DecodedHeader header{};
  ASSERT_EQ(ReadHeader(0, &header), Handled);
  EXPECT_EQ(header.payloadLength, 65535);
  ASSERT_EQ(ReadHeader(0, &header), Handled);
  EXPECT_EQ(header.payloadLength, 65530);
  ASSERT_EQ(ReadHeader(0, &header), Handled);
  EXPECT_EQ(header.payloadLength, 0);
  ResetLink();
}

struct WriteCase {
  int32_t result;
  uint32_t written;
  int expected;
};

TEST_F(PacketIoTest, WriteIsJudgedByTheCountWrittenAlone) {
  const WriteCase cases[] = {
      {1, 7, 1},  // success
      {0, 7, 1},  // reported failed but wrote every byte
      {1, 6, 0},  // short write reported as success
      {0, 0, 0},  // failed
  };
  OpenByHand();
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "result " << c.result << ", written " << c.written);
    port_.WriteResult(ExitCommand(), c.result, c.written);
    const Bytes exitPacket = ExitCommand();
    EXPECT_EQ(WritePacket(0, exitPacket.data(), static_cast<uint16_t>(exitPacket.size())),
              c.expected);
  }
  ResetLink();
}

TEST_F(PacketIoTest, DataHeaderAndErrorPacketBytes) {
  OpenByHand();
  port_.Write(Header(0x8B, 0x05, 0x0406, 1, 0));
  EXPECT_EQ(WriteDataHeader(MakeChannelId(0, 0x8B), 0x05, 0x0406, 1, 0), 1);
  // An Error whose write fails still marks the link.
  port_.WriteResult(ErrorPacket(7), 0, 0);
  EXPECT_EQ(SendError(0, 7), 0);
  EXPECT_EQ(Link().errorSent, 1u);
  ResetLink();
}

TEST_F(PacketIoTest, DataHeaderGoesToThePortOfTheChannelId) {
  OpenByHand(2);
  port_.Write(Header(0x80, 0x02, 0x000A, 0, 0));
  EXPECT_EQ(WriteDataHeader(MakeChannelId(2, 0x80), 0x02, 0x000A, 0, 0), 1);
  ResetLink(2);
}

}  // namespace
}  // namespace tavmux::test
