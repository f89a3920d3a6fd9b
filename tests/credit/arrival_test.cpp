// Credit arriving for a stream channel: the sum, the refusal of an overflow, and the one
// notice when credit goes from 0 to non-zero.
#include <cstdint>

#include "channels/credit.h"
#include "channels/poll.h"
#include "channels/wait.h"
#include "mlc/mlc_fixture.h"

namespace tavmux::test {
namespace {

class ArrivalTest : public MlcFixture {};

struct ArrivalCase {
  const char* name;
  uint16_t before;
  uint16_t credit;
  int result;
  uint16_t after;
  bool error3;   // Error 3 goes out
  bool notice;   // one credit notice to the notify window
};

void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.name; }

class ArrivalCaseTest : public ArrivalTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(ArrivalCaseTest, AddsCreditAndWakesTheWriterOnlyFromZero) {
  const ArrivalCase& c = GetParam();
  BringUp();
  const platform::WindowHandle owner = MakeWindow();
  StreamChannel& stream = AddStream(0, 2, 1, 4);
  stream.notifyWindow = owner;
  stream.notifyMessage = 0x620;
  stream.notifyParam = 77;
  stream.sendCredit = c.before;
  stream.creditRequests = 1;
  stream.creditWaitStarted = 1;
  if (c.error3) port_.Write(ErrorPacket(wire::kErrorCreditOverflow));
  EXPECT_EQ(StreamCreditArrival(stream, c.credit), c.result);
  EXPECT_EQ(stream.sendCredit, c.after);
  const std::vector<Posted> expected =
      c.notice ? std::vector<Posted>{{0x620, 77, MLC_EVENT_CREDIT}} : std::vector<Posted>{};
  EXPECT_EQ(Messages(owner), expected);
  // The pacing starts afresh only when credit came from nothing.
  EXPECT_EQ(stream.creditRequests, c.notice ? 0 : 1);
  EXPECT_EQ(stream.creditWaitStarted, c.notice ? 0u : 1u);
  // A refusal alone resets nothing.
  EXPECT_EQ(Link().initialized, 1u);
  EXPECT_EQ(Link().port, kScriptHandle);
  EXPECT_EQ(HostMessages(), std::vector<Posted>{});
  port_.ExpectDone();
  ForgetChannels();
  ResetLink();
}

const ArrivalCase kArrivals[] = {
    {"OverflowIsRefusedWithError3", 0xFFFF, 1, 3, 0xFFFF, true, false},
    {"OverflowFromBelowIsRefusedToo", 0xFFF0, 0x20, 3, 0xFFF0, true, false},
    {"FromZeroNotifiesOnce", 0, 3, 0, 3, false, true},
    {"OntoCreditHeldNotifiesNobody", 2, 3, 0, 5, false, false},
    {"UpToTheLimitIsTaken", 0xFFFE, 1, 0, 0xFFFF, false, false},
    {"ZeroCreditChangesNothing", 0, 0, 0, 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArrivalCaseTest, ::testing::ValuesIn(kArrivals),
                         [](const auto& test) { return std::string(test.param.name); });

// Where the notice goes: the wait window first, then the notify window; a chosen window
// that is gone passes it on to the callback window.
TEST_F(ArrivalTest, NoticeGoesToTheWaitWindowElseNotifyElseCallbackWindow) {
  BringUp();
  // A writer's wait window, as a waiting write leaves it.
  ASSERT_TRUE(platform::RegisterWindowClass("CreditTestWait", instance_, MlcTestWindowProc,
                                            kWaitWindowExtraBytes, 0));
  const platform::WindowHandle wait = platform::CreateHiddenWindow("CreditTestWait", instance_);
  ASSERT_NE(wait, 0u);
  windows_.push_back(wait);
  ASSERT_TRUE(platform::SetWindowWord(wait, kWaitKindIndex, kWaitWrite));
  const platform::WindowHandle notify = MakeWindow();
  const platform::WindowHandle callbackWindow = MakeWindow();
  StreamChannel& stream = AddStream(0, 0, 0, 4);
  stream.notifyMessage = 0x630;
  stream.notifyParam = 5;
  stream.callback = 0x1234;
  stream.callbackWindow = callbackWindow;
  const ChannelId id = stream.channelId;

  auto Arrive = [&] {
    stream.sendCredit = 0;
    EXPECT_EQ(StreamCreditArrival(stream, 1), 0);
  };
  stream.waitWindow = wait;
  stream.notifyWindow = notify;
  Arrive();
  EXPECT_EQ(Messages(wait), (std::vector<Posted>{{WM_MLC_WAIT, 5, MLC_EVENT_CREDIT}}));
  EXPECT_EQ(Messages(notify), std::vector<Posted>{});

  stream.waitWindow = 0;
  Arrive();
  EXPECT_EQ(Messages(notify), (std::vector<Posted>{{0x630, 5, MLC_EVENT_CREDIT}}));

  platform::DestroyWindow(notify);
  Arrive();
  EXPECT_EQ(Messages(callbackWindow),
            (std::vector<Posted>{{WM_MLC_CALLBACK, MLC_EVENT_CREDIT, static_cast<intptr_t>(id)}}));

  stream.notifyWindow = 0;
  stream.callback = 0;  // no callback: nobody to tell, and still no failure
  Arrive();
  EXPECT_EQ(Messages(callbackWindow), std::vector<Posted>{});
  EXPECT_EQ(stream.sendCredit, 1);
  ForgetChannels();
  ResetLink();
  platform::DestroyWindow(wait);
  platform::UnregisterWindowClass("CreditTestWait", instance_);
}

}  // namespace
}  // namespace tavmux::test
