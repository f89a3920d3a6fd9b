// A process killed in the middle of its channel work, against the simulated peripheral over
// libmorven's virtual port: idle with a channel open, in a late ConfigSocket, OpenChannel,
// CloseChannel or Exit wait, and at random points of open/write/close loops. The process that
// stays opens, writes and closes on its first try every time, and once all have gone nothing
// is left. And while one process waits for a late reply, another's stream goes on.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <tuple>

#include "applet/attach.h"
#include "channels/channel_fixture.h"
#include "channels/transfer.h"
#include "support/simulator.h"

namespace tavmux::test {
namespace {

constexpr int kLineTimeoutMs = 10000;

class KilledOpenerTest : public ::testing::Test {
 protected:
  void StartSim(const std::vector<std::string>& extra) {
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = sandbox_.Directory() + "/lpt1.sock",
                                .socketModes = "2=sink",
                                .extra = extra,
                                .mapAs = "LPT1",
                                .startTimeoutMs = kLineTimeoutMs}));
    ASSERT_TRUE(ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&HostProc))));
    SetPeripheralDb(&kFakeDb);
  }

  void TearDown() override {
    SetPeripheralDb(nullptr);
    if (ModuleAttached()) ModuleDetach();
    // This process was the last: nothing of the namespace is left, whoever made it.
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    if (sim_.pid > 0) {
      EXPECT_EQ(test::StopSim(sim_, kLineTimeoutMs), 0);
    }
  }

  Child StartOpener(const std::vector<std::string>& commands) {
    std::vector<std::string> argv{BuiltProgram("tests/survival/survival_child")};
    argv.insert(argv.end(), commands.begin(), commands.end());
    Child child = Spawn(argv);
    EXPECT_EQ(ReadLine(child, kLineTimeoutMs), "attached");
    return child;
  }

  // Opens a stream channel here, writes 1000 bytes on it and closes it; the results of the
  // open, the write and the close (0 for a step not taken).
  struct Round {
    int open;
    int write;
    int close;
    bool operator==(const Round&) const = default;
  };
  Round OpenWriteClose() {
    uint16_t size = 4096;
    uint16_t id = 0;
    uint8_t level = 0;
    Round round{ChannelOpen(1, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level), 0, 0};
    if (round.open != 1) return round;
    const std::vector<uint8_t> bytes(1000, 0x42);
    round.write = ChannelWrite(id, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 5000);
    round.close = ChannelClose(id);
    return round;
  }

  // The channel buffers whose names are still there.
  std::vector<std::string> Buffers() const { return BufferObjects(sandbox_); }

  static uint32_t Resets() {
    LockState();
    const uint32_t resets = Process().segment->stats.ports[0].resets;
    UnlockState();
    return resets;
  }

  static constexpr Round kFine{1, 1000, 1};

  Sandbox sandbox_;
  Child sim_;
};

struct KillCase {
  const char* name;
  std::vector<std::string> simArguments;
  std::vector<std::string> commands;
  const char* killAfterLine;  // the victim's line that starts the delay
  int delayMs;
  const char* neverSeen;  // a line the victim must not have printed: it died before it
  bool linkKept;          // with the session kept, the victim's death costs the link no reset
  int stoppedMs = 0;      // when not 0: stopped at the kill point, killed this much later
};
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// Each case twice: with the port session outliving its opener (the simulator's default grace),
// and with the session ending with the opener's last connection (--grace 0), where the handle
// the victim left is dead.
class KillPointTest : public KilledOpenerTest,
                      public ::testing::WithParamInterface<std::tuple<KillCase, bool>> {};

TEST_P(KillPointTest, TheOtherProcessOpensWritesAndClosesOnItsFirstTry) {
  const KillCase& c = std::get<0>(GetParam());
  const bool sessionKept = std::get<1>(GetParam());
  std::vector<std::string> simArguments = c.simArguments;
  if (!sessionKept) simArguments.insert(simArguments.end(), {"--grace", "0"});
  StartSim(simArguments);
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t resetsBefore = Resets();
  Child victim = StartOpener(c.commands);
  std::string line;
  do {
    bool timedOut = false;
    line = ReadLine(victim, kLineTimeoutMs, &timedOut);
    ASSERT_FALSE(timedOut) << "waiting for " << c.killAfterLine;
    ASSERT_FALSE(line.empty()) << "the victim ended before " << c.killAfterLine;
    ASSERT_NE(line.rfind("open -", 0), 0u) << line;
  } while (line != c.killAfterLine);
  if (c.delayMs > 0) usleep(static_cast<useconds_t>(c.delayMs) * 1000);
  if (c.stoppedMs > 0) {
    // Its reply comes while it cannot take it.
    Kill(victim, SIGSTOP);
    usleep(static_cast<useconds_t>(c.stoppedMs) * 1000);
  }
  Kill(victim, SIGKILL);
  // What it printed up to its death: it died inside the step, not after it.
  for (std::string rest = ReadLine(victim, kLineTimeoutMs); !rest.empty(); rest = ReadLine(victim, kLineTimeoutMs)) {
    EXPECT_NE(rest.rfind(c.neverSeen, 0), 0u) << "the victim finished the step before it was killed";
  }
  EXPECT_EQ(WaitExit(victim, kLineTimeoutMs), -SIGKILL);

  EXPECT_EQ(OpenWriteClose(), kFine);
  // And again: the link it left is a working one.
  EXPECT_EQ(OpenWriteClose(), kFine);
  LockState();
  const uint16_t channelsLeft = State().openChannelCount;
  const int32_t port = State().portLinks[0].port;
  UnlockState();
  // Either the victim's link was reset (its session ended with it, or it died in the middle of
  // an exchange) and its channel closed, or its channel stayed fully open on a live link and
  // the first open here closed it, as nobody held it any more; this process's last close then
  // ended the link.
  EXPECT_EQ(channelsLeft, 0);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(Buffers(), std::vector<std::string>{});
  if (sessionKept && c.linkKept) {
    EXPECT_EQ(Resets(), resetsBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, KillPointTest,
    ::testing::Combine(
        ::testing::Values(KillCase{"IdleWithTheChannelOpen", {}, {"open", "hold"}, "holding", 0, "-", true},
                          KillCase{"InALateConfigSocketWait", {"--late", "config#1=300"}, {"open", "hold"},
                                   "opening", 150, "open ", true},
                          // Awaited without the lock: the reply is taken for the dead victim,
                          // which then holds an open channel that the next open closes.
                          KillCase{"InALateOpenChannelWait", {"--late", "open#1=600"}, {"open", "hold"},
                                   "opening", 300, "open ", true},
                          KillCase{"StoppedInALateOpenChannelWaitTillItsReplyCame", {"--late", "open#1=600"},
                                   {"open", "hold"}, "opening", 300, "open ", true, 600},
                          // The reply taken for it closes its channel, which is released.
                          KillCase{"InALateCloseChannelWait", {"--late", "close#1=600"}, {"open", "close", "hold"},
                                   "closing", 300, "close ", true},
                          KillCase{"StoppedInALateCloseChannelWaitTillItsReplyCame", {"--late", "close#1=600"},
                                   {"open", "close", "hold"}, "closing", 300, "close ", true, 600},
                          // A refused open leaves a record mapped but not open, which is freed.
                          KillCase{"InALateRefusedOpenChannelWait",
                                   {"--late", "open#1=600", "--refuse", "open#1"}, {"open", "hold"},
                                   "opening", 300, "open ", true},
                          KillCase{"InALateExitWait", {"--late", "exit#1=300"}, {"open", "close", "hold"},
                                   "closing", 150, "close ", false},
                          // Waiting for its credit without the state lock: the reply it left
                          // would meet nobody, and its link is reset.
                          KillCase{"InALateCreditRequestWait",
                                   {"--open-credit", "0", "--late", "creditrequest#1=2000"},
                                   {"open", "write", "hold"},
                                   "writing",
                                   150,
                                   "wrote ",
                                   false}),
        ::testing::Bool()),
    [](const auto& testCase) {
      return std::string(std::get<0>(testCase.param).name) +
             (std::get<1>(testCase.param) ? "_SessionKept" : "_SessionEnded");
    });

// A process killed at each step of the bring-up and of the orderly end of the link (its only
// channel closing): just before or just after one of its port calls. The link it leaves is
// down, with no channel mapped, and this process's next open works on its first try.
struct LinkStepCase {
  const char* name;
  std::vector<std::string> commands;
  bool portClosed;  // the step leaves no port open behind the link
};
void PrintTo(const LinkStepCase& c, std::ostream* out) { *out << c.name; }

class LinkStepKillTest : public KilledOpenerTest, public ::testing::WithParamInterface<LinkStepCase> {};

TEST_P(LinkStepKillTest, TheLinkIsLeftDownAndTheNextOpenWorksOnItsFirstTry) {
  const LinkStepCase& c = GetParam();
  StartSim({});
  ASSERT_FALSE(HasFatalFailure());
  Child victim = StartOpener(c.commands);
  std::string line;
  for (line = ReadLine(victim, kLineTimeoutMs); !line.empty(); line = ReadLine(victim, kLineTimeoutMs)) {
    EXPECT_NE(line, "close 1") << "the victim ended its link";
    EXPECT_NE(line, "holding") << "the victim came through its step";
  }
  ASSERT_EQ(WaitExit(victim, kLineTimeoutMs), -SIGKILL);

  // Taking the lock puts right what the victim left.
  LockState();
  const PortLink link = State().portLinks[0];
  const uint16_t channels = State().openChannelCount;
  UnlockState();
  EXPECT_EQ(link.initialized, 0u);
  EXPECT_EQ(link.channelCount, 0);
  EXPECT_EQ(channels, 0);
  if (c.portClosed) {
    EXPECT_EQ(link.port, 0);
    EXPECT_EQ(link.awaitedReply, kNoReplyAwaited);
  }

  EXPECT_EQ(OpenWriteClose(), kFine);
  EXPECT_EQ(OpenWriteClose(), kFine);
  LockState();
  const int32_t port = State().portLinks[0].port;
  UnlockState();
  EXPECT_EQ(port, 0);
  EXPECT_EQ(Buffers(), std::vector<std::string>{});
}

// The end of the link, once its channel's CloseChannel exchange is over: the Exit written and
// its reply read, the idle mode set, one zero byte written, the port closed. (The port
// calls of the close: write 1 CloseChannel, write 2 Exit, escape 1 the idle mode, write 3
// the zero byte, close 1.)
std::vector<std::string> KilledInClose(const char* call, const char* ordinal, const char* when) {
  return {"open", "killat", call, ordinal, when, "close", "hold"};
}
// The bring-up: open 1 the port, escape 1 the idle mode, write 1 its zero byte, escape 2 the
// MLC mode, write 2 the Init.
std::vector<std::string> KilledInOpen(const char* call, const char* ordinal, const char* when) {
  return {"killat", call, ordinal, when, "open", "hold"};
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LinkStepKillTest,
    ::testing::Values(LinkStepCase{"ReleaseBeforeTheExit", KilledInClose("write", "2", "before"), true},
                      LinkStepCase{"ReleaseAfterTheExit", KilledInClose("write", "2", "after"), true},
                      LinkStepCase{"ReleaseBeforeTheIdleMode", KilledInClose("escape", "1", "before"), true},
                      LinkStepCase{"ReleaseAfterTheIdleMode", KilledInClose("escape", "1", "after"), true},
                      LinkStepCase{"ReleaseAfterTheZeroByte", KilledInClose("write", "3", "after"), true},
                      LinkStepCase{"ReleaseAfterThePortClosed", KilledInClose("close", "1", "after"), true},
                      LinkStepCase{"BringUpAfterThePortOpened", KilledInOpen("open", "1", "after"), true},
                      LinkStepCase{"BringUpAfterTheIdleMode", KilledInOpen("escape", "1", "after"), false},
                      LinkStepCase{"BringUpAfterTheMlcMode", KilledInOpen("escape", "2", "after"), false},
                      LinkStepCase{"BringUpBeforeTheInit", KilledInOpen("write", "2", "before"), false},
                      LinkStepCase{"BringUpAfterTheInit", KilledInOpen("write", "2", "after"), false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Another process writes on a channel of the same link and is killed just before or just
// after the one port call of its data packet: either way the packet went out whole or not
// at all, so the link goes on. This process's channel stays open through it, no reset and no
// offline port, and the peripheral gets its bytes exactly.
struct KilledWriterCase {
  const char* name;
  std::vector<std::string> commands;
};
void PrintTo(const KilledWriterCase& c, std::ostream* out) { *out << c.name; }

class KilledWriterTest : public KilledOpenerTest, public ::testing::WithParamInterface<KilledWriterCase> {};

TEST_P(KilledWriterTest, TheOtherWritersChannelGoesOnUntouched) {
  const std::string saved = sandbox_.Directory() + "/saved";
  ASSERT_EQ(mkdir(saved.c_str(), 0700), 0);
  StartSim({"--save", saved});
  ASSERT_FALSE(HasFatalFailure());
  uint16_t size = 4096;
  uint16_t id = 0;
  uint8_t level = 0;
  uint32_t ref = 0;
  ASSERT_EQ(ChannelOpen(1, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level, &ref), 1);
  std::vector<uint8_t> sent(3000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 1);
  const int32_t half = static_cast<int32_t>(sent.size() / 2);
  ASSERT_EQ(ChannelWrite(ref, sent.data(), half, 1, 5000), half);
  LockState();
  const uint32_t resetsBefore = Process().segment->stats.ports[0].resets;
  UnlockState();

  Child victim = StartOpener(GetParam().commands);
  for (std::string line = ReadLine(victim, kLineTimeoutMs); !line.empty(); line = ReadLine(victim, kLineTimeoutMs)) {
    EXPECT_EQ(line.rfind("wrote", 0), std::string::npos) << "the victim came through its write";
  }
  ASSERT_EQ(WaitExit(victim, kLineTimeoutMs), -SIGKILL);

  EXPECT_EQ(ChannelWrite(ref, sent.data() + half, half, 1, 5000), half);
  LockState();
  const bool live = IsValidChannelId(ref) != 0;
  const uint32_t resetsAfter = Process().segment->stats.ports[0].resets;
  const uint32_t offline = State().peripheralSlots[0].offline;
  UnlockState();
  EXPECT_TRUE(live);
  EXPECT_EQ(resetsAfter, resetsBefore);
  EXPECT_EQ(offline, 0u);
  EXPECT_EQ(ChannelClose(ref), 1);
  // The simulator keeps one file per channel it had: this one's holds exactly what was sent.
  int exact = 0;
  for (const auto& entry : std::filesystem::directory_iterator(saved)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (got == sent) ++exact;
  }
  EXPECT_EQ(exact, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, KilledWriterTest,
    ::testing::Values(
        KilledWriterCase{"StreamWriterInsideItsPacketCall", {"open", "killat", "write", "1", "after", "write", "hold"}},
        KilledWriterCase{"StreamWriterBeforeItsPacketCall", {"open", "killat", "write", "1", "before", "write", "hold"}},
        KilledWriterCase{"PacketWriterInsideItsPacketCall",
                         {"openpacket", "killat", "write", "1", "after", "write", "hold"}},
        KilledWriterCase{"PacketWriterBeforeItsPacketCall",
                         {"openpacket", "killat", "write", "1", "before", "write", "hold"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Nine processes each die holding a stream channel of the port. Their channels belong to
// nobody now, so this process gets every stream channel there is (ten), each on its first
// try, and the closed ones took their buffers with them.
TEST_F(KilledOpenerTest, NineKilledHoldersLeaveEveryStreamChannelToTheNextOpens) {
  StartSim({});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Child> victims;
  for (int i = 0; i < 9; ++i) {
    victims.push_back(StartOpener({"open", "hold"}));
    EXPECT_EQ(ReadLine(victims.back(), kLineTimeoutMs), "opening");
    EXPECT_EQ(ReadLine(victims.back(), kLineTimeoutMs).rfind("open 1 ", 0), 0u);
    EXPECT_EQ(ReadLine(victims.back(), kLineTimeoutMs), "holding");
  }
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Buffers().size(), 9u);
  for (Child& victim : victims) Kill(victim, SIGKILL);
  for (Child& victim : victims) EXPECT_EQ(WaitExit(victim, kLineTimeoutMs), -SIGKILL);

  std::vector<uint16_t> ids;
  for (int i = 0; i < kStreamChannelCount; ++i) {
    uint16_t size = 4096;
    uint16_t id = 0;
    uint8_t level = 0;
    ASSERT_EQ(ChannelOpen(1, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level), 1) << "open " << i;
    ids.push_back(id);
  }
  // Only this process's rings are left.
  EXPECT_EQ(Buffers().size(), ids.size());
  const std::vector<uint8_t> bytes(1000, 0x42);
  for (const uint16_t id : ids) {
    EXPECT_EQ(ChannelWrite(id, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 5000), 1000);
  }
  for (const uint16_t id : ids) EXPECT_EQ(ChannelClose(id), 1);
  EXPECT_EQ(Buffers(), std::vector<std::string>{});
}

// A channel that a dead process opened and a live one attached stays open and usable when the
// next open closes what only the dead held.
TEST_F(KilledOpenerTest, AChannelALiveProcessAttachedOutlivesItsKilledOpener) {
  StartSim({});
  ASSERT_FALSE(HasFatalFailure());
  Child sharedOpener = StartOpener({"open", "hold"});
  ASSERT_EQ(ReadLine(sharedOpener, kLineTimeoutMs), "opening");
  const std::string opened = ReadLine(sharedOpener, kLineTimeoutMs);
  ASSERT_EQ(opened.rfind("open 1 ", 0), 0u) << opened;
  ASSERT_EQ(ReadLine(sharedOpener, kLineTimeoutMs), "holding");
  const auto shared = static_cast<uint16_t>(std::stoi(opened.substr(7)));
  Child loneOpener = StartOpener({"open", "hold"});
  ASSERT_EQ(ReadLine(loneOpener, kLineTimeoutMs), "opening");
  const std::string loneOpened = ReadLine(loneOpener, kLineTimeoutMs);
  ASSERT_EQ(loneOpened.rfind("open 1 ", 0), 0u) << loneOpened;
  ASSERT_EQ(ReadLine(loneOpener, kLineTimeoutMs), "holding");

  ASSERT_EQ(ChannelAttach(shared), 1);
  Kill(sharedOpener, SIGKILL);
  Kill(loneOpener, SIGKILL);
  EXPECT_EQ(WaitExit(sharedOpener, kLineTimeoutMs), -SIGKILL);
  EXPECT_EQ(WaitExit(loneOpener, kLineTimeoutMs), -SIGKILL);

  uint16_t size = 4096;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(1, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level), 1);
  LockState();
  const bool sharedLive = IsValidChannelId(shared) != 0;
  const uint16_t channels = State().openChannelCount;
  UnlockState();
  EXPECT_TRUE(sharedLive);
  // The shared one and the new one: the lone opener's channel is gone (its socket may be
  // the new one's).
  EXPECT_EQ(channels, 2);
  const std::vector<uint8_t> bytes(1000, 0x42);
  EXPECT_EQ(ChannelWrite(shared, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 5000), 1000);
  EXPECT_EQ(ChannelClose(shared), 1);
  EXPECT_EQ(ChannelClose(id), 1);
  EXPECT_EQ(Buffers(), std::vector<std::string>{});
}

// Fifty openers killed at random points 0 to 50 ms into their open/write/close loops; after
// each kill this process opens, writes and closes, on its first try or, where the kill forced a
// link reset, on its second. The figures are printed for the record.
TEST_F(KilledOpenerTest, FiftyKillsAtRandomPointsOfOpenWriteCloseLoops) {
  StartSim({});
  ASSERT_FALSE(HasFatalFailure());
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, 50);
  int firstTry = 0;
  int secondTry = 0;
  int failed = 0;
  int victimFailures = 0;
  for (int kill = 0; kill < 50; ++kill) {
    Child victim = StartOpener({"loop"});
    ASSERT_EQ(ReadLine(victim, kLineTimeoutMs), "looping");
    usleep(static_cast<useconds_t>(delay(random)) * 1000);
    Kill(victim, SIGKILL);
    for (std::string rest = ReadLine(victim, kLineTimeoutMs); !rest.empty(); rest = ReadLine(victim, kLineTimeoutMs)) {
      ++victimFailures;
      ADD_FAILURE() << "kill " << kill << ": the victim said " << rest;
    }
    ASSERT_EQ(WaitExit(victim, kLineTimeoutMs), -SIGKILL);

    Round result = OpenWriteClose();
    if (result == kFine) {
      ++firstTry;
      continue;
    }
    // A kill that forced a link reset may cost the next open one try; a second must work.
    std::cout << "kill " << kill << ": first try: open " << result.open << ", write " << result.write
              << ", close " << result.close << "\n";
    result = OpenWriteClose();
    if (result == kFine) {
      ++secondTry;
    } else {
      ++failed;
      ADD_FAILURE() << "kill " << kill << " again: open " << result.open << ", write " << result.write
                    << ", close " << result.close;
    }
  }
  const std::size_t buffersLeft = Buffers().size();
  std::cout << "50 kills (seed " << seed << "): " << firstTry << " first-try successes, " << secondTry
            << " after a retry, " << failed << " failures; " << buffersLeft
            << " channel buffers left while attached\n";
  RecordProperty("firstTry", firstTry);
  RecordProperty("secondTry", secondTry);
  EXPECT_EQ(firstTry + secondTry, 50) << "seed " << seed;
  EXPECT_EQ(failed, 0) << "seed " << seed;
  EXPECT_EQ(victimFailures, 0);
  EXPECT_EQ(buffersLeft, 0u);
}

// One process waits for a late CreditRequest reply; this one, with credit on its own channel
// of the same link, writes and is done before that reply comes: the other's wait holds up
// nothing but the other. Then the late reply reaches the waiter, whose write goes through.
TEST_F(KilledOpenerTest, AWriterWithCreditIsNotHeldUpByAnotherProcessAwaitingItsCredit) {
  StartSim({"--open-credit", "0", "--late", "creditrequest#2=2000"});
  ASSERT_FALSE(HasFatalFailure());
  uint16_t size = 4096;
  uint16_t id = 0;
  uint8_t level = 0;
  ASSERT_EQ(ChannelOpen(1, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level), 1);
  const std::vector<uint8_t> bytes(1000, 0x42);
  // The first CreditRequest of the run, answered at once.
  ASSERT_EQ(ChannelWrite(id, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 5000), 1000);

  Child waiter = StartOpener({"open", "write", "close", "detach"});
  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs), "opening");
  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs).rfind("open 1 ", 0), 0u);
  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs), "writing");
  usleep(150 * 1000);  // its request is out, its reply 2 s away
  EXPECT_EQ(ChannelWrite(id, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 5000), 1000);
  bool timedOut = false;
  EXPECT_EQ(ReadLine(waiter, 0, &timedOut), "");
  EXPECT_TRUE(timedOut) << "the waiter's write ended before this one's";

  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs), "wrote 500");
  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs), "closing");
  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs), "close 1");
  EXPECT_EQ(ReadLine(waiter, kLineTimeoutMs), "detached");
  EXPECT_EQ(WaitExit(waiter, kLineTimeoutMs), 0);
  EXPECT_EQ(ChannelClose(id), 1);
}

// While another process waits for its late OpenChannel or CloseChannel reply, this one's
// stream on the same link keeps going: its bytes reach the peripheral during that wait, and
// the late reply then reaches the waiter all the same.
struct LateReplyCase {
  const char* name;
  std::vector<std::string> late;      // the simulator's late reply
  std::vector<std::string> commands;  // the waiter's
  const char* waitLine;               // the waiter's line before its late exchange
  const char* doneLine;               // the start of its line after it
  uint8_t command;                    // the command whose reply comes late
};
void PrintTo(const LateReplyCase& c, std::ostream* out) { *out << c.name; }

class LateReplyTest : public KilledOpenerTest, public ::testing::WithParamInterface<LateReplyCase> {
 protected:
  // How many bytes the simulator has saved of the one channel of this process.
  static std::uintmax_t SavedBytes(const std::string& directory, const std::vector<uint8_t>& sent) {
    std::uintmax_t most = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<uint8_t> got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin())) {
        most = std::max<std::uintmax_t>(most, got.size());
      }
    }
    return most;
  }
};

TEST_P(LateReplyTest, AnotherProcessStreamGoesOnDuringTheWait) {
  const LateReplyCase& c = GetParam();
  const std::string saved = sandbox_.Directory() + "/saved";
  ASSERT_EQ(mkdir(saved.c_str(), 0700), 0);
  std::vector<std::string> simArguments = {"--save", saved, "--open-credit", "16"};
  simArguments.insert(simArguments.end(), c.late.begin(), c.late.end());
  StartSim(simArguments);
  ASSERT_FALSE(HasFatalFailure());
  uint16_t size = 4096;
  uint16_t id = 0;
  uint8_t level = 0;
  uint32_t ref = 0;
  ASSERT_EQ(ChannelOpen(1, 0, 2, 1, &size, &id, 0, 0, 0, 0, &level, &ref), 1);
  std::vector<uint8_t> sent(4000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + 5);

  Child waiter = StartOpener(c.commands);
  for (std::string line = ReadLine(waiter, kLineTimeoutMs); line != c.waitLine; line = ReadLine(waiter, kLineTimeoutMs)) {
    ASSERT_FALSE(line.empty()) << "the waiter ended before " << c.waitLine;
  }
  usleep(200 * 1000);  // its request is out, its reply more than a second away
  const int32_t chunk = 1000;
  for (int32_t done = 0; done < static_cast<int32_t>(sent.size()); done += chunk) {
    ASSERT_EQ(ChannelWrite(ref, sent.data() + done, chunk, 1, 5000), chunk);
  }
  // The peripheral has all of it while the waiter still waits.
  for (int look = 0; look < 100 && SavedBytes(saved, sent) < sent.size(); ++look) usleep(5 * 1000);
  LockState();
  const uint8_t awaited = State().portLinks[0].awaitedReply;
  UnlockState();
  EXPECT_EQ(awaited, c.command) << "the waiter's exchange ended before this stream's bytes went out";
  bool timedOut = false;
  EXPECT_EQ(ReadLine(waiter, 0, &timedOut), "");
  EXPECT_TRUE(timedOut) << "the waiter's exchange ended before this stream's bytes went out";
  EXPECT_EQ(SavedBytes(saved, sent), sent.size());

  const std::string done = ReadLine(waiter, kLineTimeoutMs);
  EXPECT_EQ(done.rfind(c.doneLine, 0), 0u) << done;
  // It goes on to close its channel and leave.
  std::string last;
  for (std::string line = ReadLine(waiter, kLineTimeoutMs); !line.empty(); line = ReadLine(waiter, kLineTimeoutMs)) {
    last = line;
  }
  EXPECT_EQ(last, "detached");
  EXPECT_EQ(WaitExit(waiter, kLineTimeoutMs), 0);
  EXPECT_EQ(ChannelClose(ref), 1);
  EXPECT_EQ(Buffers(), std::vector<std::string>{});
}

// Data for a channel whose close is out would reach a peripheral that closes it: a write
// naming it meanwhile (its ChannelId, as any process can) is refused, and the link stays up.
TEST_F(KilledOpenerTest, AWriteToAChannelWhoseCloseIsOutIsRefused) {
  StartSim({"--late", "close#1=1500"});
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t resetsBefore = Resets();
  Child closer = StartOpener({"open", "close", "detach"});
  std::string opened;
  for (std::string line = ReadLine(closer, kLineTimeoutMs); line != "closing"; line = ReadLine(closer, kLineTimeoutMs)) {
    ASSERT_FALSE(line.empty()) << "the closer ended before its close";
    if (line.rfind("open ", 0) == 0) opened = line;
  }
  unsigned result = 0;
  unsigned id = 0;
  ASSERT_EQ(std::sscanf(opened.c_str(), "open %u %u", &result, &id), 2) << opened;
  ASSERT_EQ(result, 1u);
  usleep(200 * 1000);  // its CloseChannel is out, the reply more than a second away
  const uint8_t bytes[16] = {1, 2, 3};
  EXPECT_EQ(ChannelWrite(id, bytes, sizeof(bytes), 0, 0), -10);
  EXPECT_EQ(ReadLine(closer, kLineTimeoutMs), "close 1");
  EXPECT_EQ(ReadLine(closer, kLineTimeoutMs), "detached");
  EXPECT_EQ(WaitExit(closer, kLineTimeoutMs), 0);
  EXPECT_EQ(Resets(), resetsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LateReplyTest,
    ::testing::Values(
        // This process's open was the first: the waiter's is the second.
        LateReplyCase{"OpenChannel", {"--late", "open#2=1500"}, {"open", "close", "detach"}, "opening",
                      "open 1 ", wire::kOpenChannel},
        LateReplyCase{"CloseChannel", {"--late", "close#1=1500"}, {"open", "close", "detach"}, "closing",
                      "close 1", wire::kCloseChannel}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
