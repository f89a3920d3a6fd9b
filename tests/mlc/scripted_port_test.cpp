// The scripted port itself: it must catch what the module gets wrong, or the wire tests
// prove nothing.
#include <gtest/gtest-spi.h>

#include "mlc_fixture.h"

namespace tavmux::test {
namespace {

// Runs `body` and returns the failures it reported, without failing this test.
template <typename Body>
std::vector<std::string> FailuresOf(Body body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Runs while the reporter intercepts failures. A ScriptedPort declared inside `body` is
    // destroyed before the call returns, so what it reports at its end is caught too. An ASSERT in
    // `body` leaves just the lambda.
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

bool Mentions(const std::vector<std::string>& failures, const std::string& text) {
  for (const std::string& failure : failures) {
    if (failure.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ScriptedPortTest, WrongBytesFailWithAHexDumpAndThePosition) {
  const auto failures = FailuresOf([] {
    ScriptedPort port;
    port.Open("LPT1").Write(InitCommand());
    ASSERT_EQ(Port().openComm("LPT1", -1), kScriptHandle);
    // Differs from the Init command in the last byte alone, 02 instead of 03. The write must
    // return 0 and set `written` from 99 to 0.
    const uint8_t wrong[] = {0, 0, 0, 8, 0, 0, 0, 2};
    uint32_t written = 99;
    EXPECT_EQ(Port().writeComm(kScriptHandle, wrong, 8, &written), 0);
    EXPECT_EQ(written, 0u);
  });
  // Exactly one failure: the write step that remains unplayed is not reported again when the port
  // is destroyed. Steps count from 0, so the write after the open is step 1 of 2.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(Mentions(failures, "00 00 00 08 00 00 00 02")) << failures[0];
  EXPECT_TRUE(Mentions(failures, "expected write 8: 00 00 00 08 00 00 00 03")) << failures[0];
  EXPECT_TRUE(Mentions(failures, "at step 1 of 2")) << failures[0];
}

TEST(ScriptedPortTest, CallOfAnotherKindOrModeFails) {
  auto failures = FailuresOf([] {
    ScriptedPort port;
    // The script expects mode 0 through the plain escape, but the call is function 17 with mode
    // 77; the message must show the call that was made.
    port.Open("LPT1").Escape(0);
    ASSERT_EQ(Port().openComm("LPT1", -1), kScriptHandle);
    uint8_t mode = 77;
    EXPECT_EQ(Port().escapeCommFunction(kScriptHandle, 17, &mode, nullptr), 0);
  });
  EXPECT_TRUE(Mentions(failures, "escape17 77")) << failures.at(0);
  failures = FailuresOf([] {
    ScriptedPort port;
    port.Open("LPT1");
    EXPECT_LT(Port().openComm("LPT2", -1), 0);
  });
  EXPECT_TRUE(Mentions(failures, "open LPT2")) << failures.at(0);
}

TEST(ScriptedPortTest, UnplayedStepsAndUnreadBytesFail) {
  auto failures = FailuresOf([] {
    ScriptedPort port;
    // The Close is left unplayed on purpose. In the second half it is played, so the three unread
    // bytes are the one thing left to report.
    port.Open("LPT1").Close();
    ASSERT_EQ(Port().openComm("LPT1", -1), kScriptHandle);
  });
  EXPECT_TRUE(Mentions(failures, "1 step(s) not played")) << failures.at(0);
  failures = FailuresOf([] {
    ScriptedPort port;
    port.Open("LPT1").Receive({1, 2, 3}).ExpectAllRead().Close();
    ASSERT_EQ(Port().openComm("LPT1", -1), kScriptHandle);
    Port().closeComm(kScriptHandle);
  });
  EXPECT_TRUE(Mentions(failures, "3 byte(s) are still unread")) << failures.at(0);
}

TEST(ScriptedPortTest, WaitsMoveTheFakeClockToTheNextArrivalOrByTheTimeOut) {
  // The start lies 256 ms before the 32-bit tick count wraps, so the arrival after 300 ms falls at
  // tick 44. This covers elapsed-time arithmetic across the wrap.
  ScriptedPort port(0xFFFFFF00u);
  port.Open("LPT1").Receive({1}, 300).Receive({2}, 10000);
  ASSERT_EQ(Port().openComm("LPT1", -1), kScriptHandle);
  EXPECT_EQ(platform::TickCount(), 0xFFFFFF00u);
  EXPECT_EQ(Port().waitForInput(kScriptHandle, 5000), 1);
  EXPECT_EQ(platform::TickCount(), 0xFFFFFF00u + 300u);  // wrapped
  uint8_t byte = 0;
  uint32_t received = 0;
  EXPECT_EQ(Port().readComm(kScriptHandle, &byte, 1, &received), 1);
  EXPECT_EQ(byte, 1);
  // The second byte is due 10000 ms after the first. This wait uses up 5000 and returns 0, the
  // read finds nothing, and AdvanceClock supplies the other 5000.
  EXPECT_EQ(Port().waitForInput(kScriptHandle, 5000), 0);
  EXPECT_EQ(Port().readComm(kScriptHandle, &byte, 1, &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(Port().getLastError(kScriptHandle), 512u);
  port.AdvanceClock(5000);
  EXPECT_EQ(Port().readComm(kScriptHandle, &byte, 1, &received), 1);
  EXPECT_EQ(byte, 2);
  EXPECT_TRUE(port.Done());
}

}  // namespace
}  // namespace tavmux::test
