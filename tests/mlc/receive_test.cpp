// The receive step against bad input and against the peripheral's commands and replies:
// every refusal sends the Error its case calls for and ends in a reset, unless the Exit
// reply is awaited.
#include <functional>

#include "channels/hooks.h"
#include "mlc/data_paths.h"
#include "mlc_fixture.h"

namespace tavmux::test {
namespace {

// Tests here swap the installed data paths, which outlive a single test. Putting the defaults back
// before the base class tears down keeps one test's stubs from being called by the next, so a test
// may install what it likes without cleaning up.
class ReceiveTest : public MlcFixture {
 protected:
  void TearDown() override {
    InstallDataPaths(DefaultDataPaths());
    MlcFixture::TearDown();
  }
};

// The parentheses choose the constructor that takes a count and a value; braces would be read as a
// list of two bytes.
Bytes Filled(std::size_t n, uint8_t value) { return Bytes(n, value); }

// --- refusals before any channel exists ---------------------------------------------------

struct RefusalCase {
  const char* name;
  bool initialized;     // brought up, else only opened
  // Holds the command's code, not the reply's: 7 here means that reply 0x87 is awaited.
  uint8_t awaited;      // awaitedReply before the packet
  // Passed to ReceivePacket as the host socket whose channel an accepted channel reply would act
  // on, such as 0x81; 0 names no channel.
  uint8_t waitSocket;
  Bytes input;
  uint8_t error;
  bool beep;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of dumping the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public ReceiveTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, SendsTheErrorAndResetsTheLink) {
  const RefusalCase& c = GetParam();
  if (c.initialized) {
    BringUp();
  } else {
    OpenByHand();
  }
  // Set after the bring-up, whose own Init exchange ends by clearing the awaited reply.
  Link().awaitedReply = c.awaited;
  // The script is strict about order: the Error must be written before the port is closed, and a
  // missing or additional write fails the test.
  port_.Receive(c.input).Write(ErrorPacket(c.error)).Close();
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, c.waitSocket), Failed);
  EXPECT_EQ(Beeps(), c.beep ? 1u : 0u);
  // The reset closed the port and forgot the link.
  EXPECT_EQ(Link().port, 0);
  // A failure without a reset leaves initialized and errorSent at 1, as the Exit case below shows,
  // so these zeros prove that the reset ran and not merely that the packet was refused.
  EXPECT_EQ(Link().initialized, 0u);
  EXPECT_EQ(Link().errorSent, 0u);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  // No channel was open anywhere: the reset asks the host to close.
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{TAVMUX_WM_CLOSE, 0, 0}}));
}

// The length field counts the six header bytes: 71 announces 65 bytes of payload, and 9 announces
// three, of which TruncatedPayload delivers one. The Error depends on the stage that refuses: 5
// for a bad transaction length, 6 for missing bytes, 0 for an empty transaction or a known code
// with the wrong payload size, 2 for a reply nobody awaits, 4 for a command or reply that comes
// before Init, 7 for data without a channel. A data packet with a length below six gets 7, not 5.
const RefusalCase kRefusals[] = {
    {"EmptyTransactionPayload", true, 255, 0, Header(0, 0, 6), 0, false},
    {"TransactionPayloadOf65", true, 255, 0, Concat({Header(0, 0, 71), Filled(65, 0x84)}), 5, false},
    {"LengthFieldBelowSix", true, 255, 0, Header(0, 0, 3), 5, false},
    {"LengthFieldZero", true, 255, 0, Header(0, 5, 0), 5, false},
    {"TruncatedPayload", true, 0, 0, Concat({Header(0, 0, 9), {0x80}}), 6, false},
    {"TruncatedHeader", true, 255, 0, {0x00, 0x00, 0x00, 0x09}, 6, true},
    {"ReplyNotAwaited", true, 255, 0, InitReply(0), 2, false},
    {"InitReplyWhileConfigSocketAwaited", true, 7, 0, InitReply(0), 2, false},
    {"ReplyCode89", true, 255, 0, Transaction({0x89, 0x00}), 2, false},
    {"ReplyCodeFF", true, 255, 0, Transaction({0xFF}), 2, false},
    {"DebitReply85", true, 255, 0, Transaction({0x85, 0x00, 0x00, 0x00}), 2, false},
    {"ChannelReplyWithoutWaitSocket", true, 1, 0, OpenChannelReply(0, 1), 2, false},
    {"ChannelReplyForAFreeSlot", true, 2, 0x81, CloseChannelReply(0), 2, false},
    {"InitReplyOfWrongLength", false, 0, 0, Transaction({0x80, 0x00}), 0, false},
    {"ConfigSocketReplyOfWrongLength", true, 7, 0, Transaction({0x87, 0x00, 0x08, 0x06}), 0, false},
    {"CreditCommandOfWrongLength", true, 255, 0, Transaction({0x03, 0x80, 0x01}), 0, false},
    {"DebitCommandOfWrongLength", true, 255, 0,
     Transaction({0x05, 0x80, 0x01, 0x00, 0x01, 0x00}), 0, false},
    {"ConfigSocketReplyBeforeInit", false, 7, 0, ConfigSocketReply(0), 4, false},
    {"CreditCommandBeforeInit", false, 255, 0, PeerCredit(0x80, 1, 1), 4, false},
    {"DebitCommandBeforeInit", false, 255, 0, PeerDebit(0x80, 1, 1), 4, false},
    {"DataPacketForNoChannel", true, 255, 0, Packet(0x85, 2, {1, 2, 3}), 7, false},
    {"DataPacketForSocketOutOfRange", true, 255, 0, Packet(0x20, 2, {1}), 7, false},
    {"DataPacketWithLengthBelowSix", true, 255, 0, Header(0x80, 2, 2), 7, false},
};

// GoogleTest builds the test names from this function, so case names must be unique and hold
// nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ReceiveTest, FailureWhileExitIsAwaitedDoesNotReset) {
  BringUp();
  Link().awaitedReply = 8;
  // No Close is scripted, so a reset at this point would fail the test as an unexpected call. The
  // Error 0 for the empty transaction still goes out.
  port_.Receive(Header(0, 0, 6)).Write(ErrorPacket(0));
  EXPECT_EQ(AwaitReply(0, 0, 0x88), -1);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(Link().initialized, 1u);
  // Stays set because the reset that would clear it does not happen while Exit is awaited.
  EXPECT_EQ(Link().errorSent, 1u);
  EXPECT_EQ(Link().awaitedReply, 8);
  ResetLink();
}

TEST_F(ReceiveTest, PeripheralErrorFailsWithoutAnswerAndResets) {
  BringUp();
  // No Write stands between the peripheral's Error and the Close: answering an Error with another
  // Error would break the script. The caller still learns the code, 0x7F, although the step fails.
  port_.Receive(PeerError(3)).Close();
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Failed);
  EXPECT_EQ(code, 0x7F);
  EXPECT_EQ(Link().port, 0);
  EXPECT_EQ(Beeps(), 0u);
}

// --- replies --------------------------------------------------------------------------------

TEST_F(ReceiveTest, RefusedInitReplyChangesNothingButTheAwaitedReply) {
  OpenByHand();
  Link().awaitedReply = 0;
  port_.Receive(InitReply(1, 7));
  // AwaitReply returns 0 for an accepted reply, 1 for a refused one or a time-out, and -1 when the
  // link failed. The two meanings of 1 differ in awaitedReply: a refusal clears it, a time-out
  // leaves it. The revision 7 in this reply must not be stored, since its status is not zero.
  EXPECT_EQ(AwaitReply(0, 0, 0x80), 1);
  EXPECT_EQ(Link().initialized, 0u);
  EXPECT_EQ(Link().peerRevision, 0);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  EXPECT_EQ(Link().port, kScriptHandle);
  ResetLink();
}

struct ConfigReplyCase {
  uint16_t hostToPeripheral;
  uint16_t peripheralToHost;
  uint8_t statusLevel;
  uint16_t maxSend;
  uint16_t maxRecv;
};

// The sizes on the wire include the six-byte header, and the stored ones do not: 0x0806 is 2054
// and is stored as 2048, 0x0046 is 70 and is stored as 64. The last case sits at the lower edge,
// where 0x0006 leaves 0 and 0x0007 leaves 1.
TEST_F(ReceiveTest, ConfigSocketReplyStoresSizesLessSixAndTheStatusLevel) {
  const ConfigReplyCase cases[] = {
      {0x0806, 0x0406, 0, 2048, 1024},
      {0x0106, 0x0046, 9, 256, 64},
      {0x0006, 0x0007, 0xFF, 0, 1},
  };
  BringUp();
  int entry = 0;
  for (const ConfigReplyCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sizes " << c.hostToPeripheral << "/" << c.peripheralToHost);
    Link().awaitedReply = 7;
    // The reply does not say which socket entry it belongs to; pendingSocketEntry does. Using a
    // new entry for each case keeps values left by the previous one from satisfying the checks.
    Link().pendingSocketEntry = entry;
    port_.Receive(ConfigSocketReply(0, c.hostToPeripheral, c.peripheralToHost, c.statusLevel));
    ASSERT_EQ(AwaitReply(0, 0, 0x87), 0);
    const SocketEntry& stored = Link().sockets[entry];
    EXPECT_EQ(stored.maxSendPayload, c.maxSend);
    EXPECT_EQ(stored.maxRecvPayload, c.maxRecv);
    EXPECT_EQ(stored.statusLevel, c.statusLevel);
    EXPECT_EQ(stored.inUse, 0u) << "the reply fills sizes only";
    EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
    ++entry;
  }
  ResetLink();
}

TEST_F(ReceiveTest, LateReplyAfterTimeOutIsStillAcceptedByAPoll) {
  BringUp();
  Link().awaitedReply = 7;
  Link().pendingSocketEntry = 4;
  // The wait gives up once more than 5000 ms have passed, so a reply due at 5002 misses it. The
  // clock then stands at 5001 or later, and advancing it by 1 is enough to make the reply readable
  // for the poll. Its size 0x0206 less six gives the 0x200 expected in entry 4.
  port_.Receive(ConfigSocketReply(0, 0x0206, 0x0106, 3), 5002);
  const uint32_t start = port_.Now();
  EXPECT_EQ(AwaitReply(0, 0, 0x87), 1);
  EXPECT_GT(port_.Now() - start, 5000u);
  EXPECT_EQ(Link().awaitedReply, 7) << "a wait that timed out leaves the command awaited";
  port_.AdvanceClock(1);
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(code, 0x87);
  EXPECT_EQ(Link().sockets[4].maxSendPayload, 0x200);
  EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  ResetLink();
}

TEST_F(ReceiveTest, ReplyArrivingJustAtTheTimeOutIsAccepted) {
  BringUp();
  // Arrives when exactly packetTimeout has passed: not exceeded yet.
  Link().awaitedReply = 3;
  // A Credit reply acts on a channel, so host socket 0x80 must have a live one; without it the
  // reply would be refused with Error 2, as in the free slot case above.
  AddStream(0, 0, 0, 2);
  port_.Receive(CreditReply(0), 5000);
  EXPECT_EQ(AwaitReply(0, 0x80, 0x83), 0);
  // Taking the channel away first keeps the reset from releasing it as the port's last one, which
  // would send an Exit that this script does not expect.
  ForgetChannels();
  ResetLink();
}

TEST_F(ReceiveTest, LateOpenChannelReplyAtAPollResetsAndTellsTheOwners) {
  BringUp();
  const platform::WindowHandle owner = MakeWindow();
  StreamChannel& open = AddStream(0, 0, 3, 2);
  open.notifyWindow = owner;
  open.notifyMessage = 0x555;
  open.notifyParam = 42;
  Link().awaitedReply = 1;  // an OpenChannel wait timed out earlier
  // A poll passes 0 as the wait socket, so nothing tells which channel the OpenChannel reply
  // belongs to. That makes it an unexpected reply, Error 2, even though command 1 is still
  // awaited; the ConfigSocket reply above needs no channel and is accepted at a poll.
  port_.Receive(OpenChannelReply(0, 1)).Write(ErrorPacket(2));
  ScriptLinkEnd(port_);  // the reset releases the last channel: Exit, idle mode, close
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Failed);
  EXPECT_EQ(Messages(owner), (std::vector<Posted>{{0x555, 42, MLC_EVENT_RESET}}));
  // With a channel open the host is first told to stop polling and then to close; the refusals
  // without a channel post the close alone.
  EXPECT_EQ(HostMessages(), (std::vector<Posted>{{WM_MLC_POLL, MLC_POLL_STOP, 0},
                                                 {TAVMUX_WM_CLOSE, 0, 0}}));
}

TEST_F(ReceiveTest, AwaitReplyHandlesCommandsMeanwhileAndDoesNotSpin) {
  BringUp();
  Link().awaitedReply = 7;
  Link().pendingSocketEntry = 0;
  // The peripheral's command comes 1200 ms into the wait and must be answered from inside it,
  // without ending it. The reply follows 3000 ms later, at 4200, still within the 5000 ms limit.
  port_.Receive(PeerCreditRequest(0x80, 1, 5), 1200)
      .Write(CreditRequestAnswer())
      .Receive(ConfigSocketReply(0), 3000);
  const std::size_t before = port_.CallCount();
  EXPECT_EQ(AwaitReply(0, 0, 0x87), 0);
  // A few reads and waits, not one read per tick of the 4200 ms.
  EXPECT_LT(port_.CallCount() - before, 20u);
  ResetLink();
}

TEST_F(ReceiveTest, AwaitReplyWithNothingComingTimesOutWithoutSpinning) {
  BringUp();
  Link().awaitedReply = 4;
  const std::size_t before = port_.CallCount();
  EXPECT_EQ(AwaitReply(0, 0, 0x84), 1);
  // The fake clock jumps to the end of a wait, so a loop that polled without waiting would show up
  // as a large call count rather than as a slow test.
  EXPECT_LT(port_.CallCount() - before, 6u);
  ResetLink();
}

TEST_F(ReceiveTest, AcceptedChannelRepliesActOnTheChannelTheWaitNames) {
  BringUp();
  const platform::WindowHandle owner = MakeWindow();
  StreamChannel& stream = AddStream(0, 0, 0, 2);
  stream.open = 0;
  stream.notifyWindow = owner;
  stream.notifyMessage = 0x610;
  stream.notifyParam = 3;
  PacketChannel& packet = AddPacket(0, 10, 0, 3);
  packet.open = 0;

  // OpenChannel on a stream channel: its credit goes through the credit arrival.
  Link().awaitedReply = 1;
  port_.Receive(OpenChannelReply(0, 3));
  EXPECT_EQ(AwaitReply(0, 0x80, 0x81), 0);
  EXPECT_EQ(stream.open, 1u);
  EXPECT_EQ(stream.sendCredit, 3);
  // The 3 in the message is notifyParam, not the credit that happens to have the same value.
  EXPECT_EQ(Messages(owner), (std::vector<Posted>{{0x610, 3, MLC_EVENT_CREDIT}}));

  // OpenChannel on a packet channel takes the low byte of the credit alone.
  Link().awaitedReply = 1;
  port_.Receive(OpenChannelReply(0, 0x0102));
  EXPECT_EQ(AwaitReply(0, 0x8A, 0x81), 0);
  EXPECT_EQ(packet.open, 1u);
  EXPECT_EQ(packet.sendCredit, 2);
  Link().awaitedReply = 1;
  // The credit is stored, not added: the channel holds 2 from the reply before, and the low byte
  // of 0x0100 replaces it with 0.
  port_.Receive(OpenChannelReply(0, 0x0100));
  EXPECT_EQ(AwaitReply(0, 0x8A, 0x81), 0);
  EXPECT_EQ(packet.sendCredit, 0);

  // CreditRequest adds; CloseChannel clears open.
  Link().awaitedReply = 4;
  port_.Receive(CreditRequestReply(0, 0x0010));
  EXPECT_EQ(AwaitReply(0, 0x8A, 0x84), 0);
  EXPECT_EQ(packet.sendCredit, 0x10);
  Link().awaitedReply = 2;
  port_.Receive(CloseChannelReply(0));
  EXPECT_EQ(AwaitReply(0, 0x80, 0x82), 0);
  EXPECT_EQ(stream.open, 0u);
  ForgetChannels();
  ResetLink();
}

TEST_F(ReceiveTest, RefusedRepliesChangeNothing) {
  BringUp();
  StreamChannel& stream = AddStream(0, 0, 0, 2);
  stream.open = 0;
  PacketChannel& packet = AddPacket(0, 10, 0, 3);
  packet.sendCredit = 4;
  // The values are recognisable, so an overwrite shows: the refused reply carries 0x0806, which
  // would turn the 11 into 2048, and status level 9, which would replace the 6.
  Link().sockets[1] = SocketEntry{0, 11, 22, 5, 6};
  struct Case {
    uint8_t command;
    uint8_t waitSocket;
    Bytes reply;
  };
  const Case cases[] = {
      {1, 0x80, OpenChannelReply(1, 7)},
      {4, 0x8A, CreditRequestReply(2, 9)},
      {7, 0, ConfigSocketReply(1, 0x0806, 0x0406, 9)},
      {2, 0x80, CloseChannelReply(0xFF)},
  };
  Link().pendingSocketEntry = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "command " << int{c.command});
    Link().awaitedReply = c.command;
    port_.Receive(c.reply);
    EXPECT_EQ(AwaitReply(0, c.waitSocket, static_cast<uint8_t>(c.command | 0x80)), 1);
    EXPECT_EQ(Link().awaitedReply, kNoReplyAwaited);
  }
  EXPECT_EQ(stream.open, 0u);
  EXPECT_EQ(stream.sendCredit, 0);
  EXPECT_EQ(packet.sendCredit, 4);
  EXPECT_EQ(Link().sockets[1].maxSendPayload, 11);
  EXPECT_EQ(Link().sockets[1].statusLevel, 6);
  EXPECT_EQ(Link().port, kScriptHandle);
  ForgetChannels();
  ResetLink();
}

TEST_F(ReceiveTest, OverflowingPacketCreditRequestReplyFailsTheLink) {
  BringUp();
  PacketChannel& packet = AddPacket(0, 11, 1, 3);
  // One more credit than 0xFFFF does not fit in 16 bits. In a reply this fails the whole link with
  // Error 3 and a reset, while the same overflow in a Credit command further down leaves the link
  // up.
  packet.sendCredit = 0xFFFF;
  Link().awaitedReply = 4;
  port_.Receive(CreditRequestReply(0, 1)).Write(ErrorPacket(3));
  ScriptLinkEnd(port_);
  EXPECT_EQ(AwaitReply(0, 0x8B, 0x84), -1);
  EXPECT_EQ(Link().port, 0);
  HostMessages();
}

// --- the peripheral's commands --------------------------------------------------------------

struct CommandCase {
  const char* name;
  Bytes input;
  Bytes answer;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class CommandTest : public ReceiveTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, IsAnsweredAndTheLinkStays) {
  const CommandCase& c = GetParam();
  BringUp();
  port_.Receive(c.input).Write(c.answer);
  // Starts at a value that none of the cases expects. The Init command's code is 0x00, so a start
  // at zero would hide that the code was not set.
  uint8_t code = 0xEE;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  // The command code is the first payload byte, right behind the six header bytes.
  EXPECT_EQ(code, c.input[6]);
  EXPECT_EQ(Link().initialized, 1u);
  EXPECT_EQ(Link().errorSent, 0u);
  ResetLink();
}

// A CreditRequest gets the same answer whatever its size, from the bare code up to 41 bytes.
// Commands that the host does not serve get a not-supported answer naming their code, and a Credit
// or Debit for a missing channel gets result 1. None of these counts as a failure, unlike a data
// packet for a missing channel, which ends in Error 7.
const CommandCase kCommands[] = {
    {"CreditRequest", PeerCreditRequest(0x80, 1, 0xFFFF), CreditRequestAnswer()},
    {"CreditRequestBare", Transaction({0x04}), CreditRequestAnswer()},
    {"CreditRequestLong", Transaction(Concat({{0x04}, Filled(40, 0xAA)})), CreditRequestAnswer()},
    {"Init", Transaction({0x00, 0x03}), NotSupportedAnswer(0x00)},
    {"OpenChannel", Transaction({0x01, 0x80, 0x02, 0x00, 0x01}), NotSupportedAnswer(0x01)},
    {"CloseChannel", Transaction({0x02, 0x80, 0x02}), NotSupportedAnswer(0x02)},
    {"DebitRequest", Transaction({0x06, 0x80, 0x02, 0x00, 0x01}), NotSupportedAnswer(0x06)},
    {"ConfigSocket", Transaction({0x07, 0x02, 0x08, 0x06, 0x04, 0x06, 0x00}), NotSupportedAnswer(0x07)},
    {"Exit", Transaction({0x08}), NotSupportedAnswer(0x08)},
    {"Code7E", Transaction({0x7E}), NotSupportedAnswer(0x7E)},
    {"CreditForNoChannel", PeerCredit(0x80, 1, 4), CreditAnswer(1)},
    {"CreditForSocketOutOfRange", PeerCredit(0x20, 1, 4), CreditAnswer(1)},
    {"DebitForNoChannel", PeerDebit(0x8A, 1, 4), DebitAnswer(1, 0)},
    {"CommandWithNonZeroPeerSocketByte", Packet(0, 9, {0x04}), CreditRequestAnswer()},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ReceiveTest, AnswerThatCannotBeWrittenFailsTheLink) {
  BringUp();
  // Nothing is scripted between the failed write and the Close, so no Error follows an answer that
  // could not be written.
  port_.Receive(PeerCreditRequest(0, 0, 0)).WriteResult(CreditRequestAnswer(), 0, 3).Close();
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Failed);
  EXPECT_EQ(Link().port, 0);
}

TEST_F(ReceiveTest, CreditCommandForStreamChannelAddsCreditAndWakesTheWriter) {
  BringUp();
  const platform::WindowHandle owner = MakeWindow();
  StreamChannel& stream = AddStream(0, 1, 4, 2);
  stream.notifyWindow = owner;
  stream.notifyMessage = 0x600;
  stream.notifyParam = 7;
  stream.creditRequests = 1;
  // Both peer sockets matter: the first command names the channel's own, 2, and adds 5; the second
  // names 9, gets result 3 and adds nothing. The credit therefore ends at 5, not 10, and the owner
  // gets one message.
  port_.Receive(PeerCredit(0x81, 2, 5)).Write(CreditAnswer(0));
  port_.Receive(PeerCredit(0x81, 9, 5)).Write(CreditAnswer(3));  // another peripheral socket
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(stream.sendCredit, 5);
  EXPECT_EQ(stream.creditRequests, 0);
  EXPECT_EQ(Messages(owner), (std::vector<Posted>{{0x600, 7, MLC_EVENT_CREDIT}}));
  ForgetChannels();
  ResetLink();
}

TEST_F(ReceiveTest, OverflowingStreamCreditIsRefusedWithError3ButAnsweredDone) {
  BringUp();
  StreamChannel& stream = AddStream(0, 0, 0, 2);
  stream.sendCredit = 0xFFFF;
  // The Error goes out first and the answer after it, with result 0. ReceivePacket still reports
  // Handled, so an Error sent here does not imply a reset.
  port_.Receive(PeerCredit(0x80, 2, 1)).Write(ErrorPacket(3)).Write(CreditAnswer(0));
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(stream.sendCredit, 0xFFFF);
  EXPECT_EQ(Link().port, kScriptHandle) << "no reset";
  ForgetChannels();
  ResetLink();
}

TEST_F(ReceiveTest, CreditCommandForPacketChannelRefusesAnOverflowAndSendsQueuedOnlyWithADataPath) {
  // Static, so that the lambda below can use them without a capture; the count is set back by hand
  // because statics survive a repeated run of the test.
  static int sent = 0;
  static PacketChannel* sentFor = nullptr;
  sent = 0;
  InstallDataPaths(DataPaths{});
  BringUp();
  PacketChannel& packet = AddPacket(0, 10, 6, 3);
  packet.sendCredit = 0xFFFF;
  port_.Receive(PeerCredit(0x8A, 3, 2)).Write(ErrorPacket(3)).Write(CreditAnswer(0));
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(packet.sendCredit, 0xFFFF) << "refused, not wrapped";
  EXPECT_EQ(Link().port, kScriptHandle) << "no reset";
  // Back to a value with room: 1 held and 2 granted give 3, and this time the data path is called
  // once for the channel.
  packet.sendCredit = 1;

  DataPaths paths{};
  paths.sendQueuedPacket = [](PacketChannel& channel) {
    ++sent;
    sentFor = &channel;
    return 1;
  };
  InstallDataPaths(paths);
  port_.Receive(PeerCredit(0x8A, 3, 2)).Write(CreditAnswer(0));
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(packet.sendCredit, 3);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(sentFor, &packet);
  ForgetChannels();
  ResetLink();
}

struct DebitCase {
  bool packet;
  uint16_t credit;
  uint16_t amount;
  uint8_t peerSocket;
  uint8_t result;
  uint16_t taken;
  uint16_t left;
};

TEST_F(ReceiveTest, DebitTakesBackAtMostTheCreditHeld) {
  // The amount taken is the smaller of the credit held and the amount asked for. With 3 held and 5
  // asked, 3 are taken and 0 left; with 10 and 4, 4 are taken and 6 left. Having nothing to take
  // is still result 0. A foreign peer socket gets result 3 and leaves the credit alone.
  const DebitCase cases[] = {
      {false, 3, 5, 2, 0, 3, 0},   {false, 10, 4, 2, 0, 4, 6}, {false, 10, 4, 7, 3, 0, 10},
      {true, 3, 5, 3, 0, 3, 0},    {true, 0, 1, 3, 0, 0, 0},   {true, 8, 8, 2, 3, 0, 8},
  };
  BringUp();
  StreamChannel& stream = AddStream(0, 2, 1, 2);
  PacketChannel& packet = AddPacket(0, 12, 2, 3);
  for (const DebitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.packet ? "packet" : "stream") << " credit " << c.credit
                                      << " amount " << c.amount);
    uint16_t& credit = c.packet ? packet.sendCredit : stream.sendCredit;
    credit = c.credit;
    const uint8_t host = c.packet ? 0x8C : 0x82;
    port_.Receive(PeerDebit(host, c.peerSocket, c.amount)).Write(DebitAnswer(c.result, c.taken));
    uint8_t code = 0;
    EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
    EXPECT_EQ(credit, c.left);
  }
  ForgetChannels();
  ResetLink();
}

// --- data packets ---------------------------------------------------------------------------

TEST_F(ReceiveTest, EmptyDataPacketIsDropped) {
  BringUp();
  // No channel exists for host socket 0x85, yet there is no Error 7: a length of six means no
  // payload, and such a packet is dropped before the lack of a channel matters.
  port_.Receive(Header(0x85, 2, 6, 4));
  uint8_t code = 0xEE;
  EXPECT_EQ(ReceivePacket(0, &code, 0), Handled);
  EXPECT_EQ(code, 0xEE) << "the code is only set for transaction packets";
  ResetLink();
}

TEST_F(ReceiveTest, DataPacketWithoutADataPathOrForAnotherPeerSocketIsError7) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "data path installed, wrong peer socket" : "no data path");
    DataPaths paths{};
    if (installed) {
      paths.streamArrival = [](int, StreamChannel&, uint16_t, uint8_t) {
        ADD_FAILURE() << "a packet for another peer socket reached the data path";
        return Handled;
      };
    }
    InstallDataPaths(paths);
    // Needed in both rounds, because the refusal in the first one closes the port. The first round
    // sends to the right peer socket, 2, without a data path; the second has a path but sends to
    // 5.
    BringUp();
    AddStream(0, 0, 0, 2);
    // The refused packet's payload stays on the port. The reset's release of the channel
    // sends Exit, and its wait reads that payload and the start of the Exit reply as a
    // header (01 02 03 00 00 00: host socket 1), refuses it too and gives up, without a
    // second reset.
    port_.Receive(Packet(0x80, installed ? 5 : 2, {1, 2, 3}))
        .Write(ErrorPacket(7))
        .Write(ExitCommand())
        .Receive(ExitReply())
        .Write(ErrorPacket(7))
        .Escape(0)
        .Write({0x00})
        .Close();
    uint8_t code = 0;
    EXPECT_EQ(ReceivePacket(0, &code, 0), Failed);
    EXPECT_EQ(Link().port, 0);
    EXPECT_EQ(State().openChannelCount, 0);
    HostMessages();
  }
}

TEST_F(ReceiveTest, DataPacketGoesToItsChannelsDataPathWithPayloadStillOnThePort) {
  struct Seen {
    int port = -1;
    void* channel = nullptr;
    uint16_t length = 0;
    uint8_t credit = 0;
    Bytes payload;
  };
  static Seen seen;
  seen = Seen{};
  DataPaths paths{};
  paths.packetArrival = [](int port, PacketChannel& channel, uint16_t length, uint8_t credit) {
    seen.port = port;
    seen.channel = &channel;
    seen.length = length;
    seen.credit = credit;
    seen.payload.assign(length, 0);
    uint16_t got = 0;
    // The receive step has consumed just the header, so the data path must read exactly `length`
    // bytes itself. Bytes left behind would be taken for the next header.
    ReadExact(State().portLinks[port].port, seen.payload.data(), length, &got, 5000);
    return got == length ? Handled : Failed;
  };
  InstallDataPaths(paths);
  // Port 1 instead of 0 shows that the port number is passed on and not assumed.
  OpenByHand(1);
  port_.Escape(0).Write({0x00}).Escape(77).Write(InitCommand()).Receive(InitReply(0));
  ASSERT_EQ(LinkBringUp(1), 1);
  PacketChannel& packet = AddPacket(1, 11, 5, 4);
  port_.Receive(Packet(0x8B, 4, {9, 8, 7, 6}, 1));
  uint8_t code = 0;
  EXPECT_EQ(ReceivePacket(1, &code, 0), Handled);
  EXPECT_EQ(seen.port, 1);
  EXPECT_EQ(seen.channel, &packet);
  EXPECT_EQ(seen.length, 4);
  EXPECT_EQ(seen.credit, 1);
  EXPECT_EQ(seen.payload, (Bytes{9, 8, 7, 6}));
  ForgetChannels(1);
  ResetLink(1);
}

// --- the ChannelId test ---------------------------------------------------------------------

TEST_F(ReceiveTest, ChannelIdIsValidOnlyForTheLiveChannelItNames) {
  BringUp();
  StreamChannel& stream = AddStream(0, 0, 2, 1);
  PacketChannel& packet = AddPacket(0, 19, 9, 1);
  stream.generation = 0xABCD;
  EXPECT_EQ(IsValidChannelId(0x0080), 1) << "without a generation: the channel of the id now";
  EXPECT_EQ(IsValidChannelId(0x0093), 1);
  EXPECT_EQ(IsValidChannelId(0xABCD0080u), 1) << "the record's own generation";
  EXPECT_EQ(IsValidChannelId(0xABCC0080u), 0) << "an earlier channel on the same id";
  EXPECT_EQ(LiveChannelRef(0x0080), 0xABCD0080u);
  EXPECT_EQ(LiveChannelRef(0xABCC0080u), 0u);
  EXPECT_EQ(IsValidChannelId(0x0380), 0);
  EXPECT_EQ(IsValidChannelId(0x0194), 0);
  EXPECT_EQ(IsValidChannelId(0x017F), 0);
  EXPECT_EQ(IsValidChannelId(0x0081), 0) << "free slot";
  EXPECT_EQ(IsValidChannelId(0x0180), 0) << "port 1 is not initialised";
  packet.channelId = 0x0193;  // the record now belongs to another channel
  EXPECT_EQ(IsValidChannelId(0x0093), 0);
  packet.channelId = 0x0093;
  packet.inUse = 0;
  EXPECT_EQ(IsValidChannelId(0x0093), 0);
  packet.inUse = 1;
  Link().initialized = 0;
  EXPECT_EQ(IsValidChannelId(0x0080), 0);
  // Put back so that the clean-up below meets the link as the bring-up left it.
  Link().initialized = 1;
  ForgetChannels();
  ResetLink();
}

}  // namespace
}  // namespace tavmux::test
