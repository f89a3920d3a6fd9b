// tavmux top in a real terminal (a private tmux server): what a user sees while a host
// process moves data at a known pace, the keys, a resize, NO_COLOR; and its one frame of
// text when standard output is not a terminal.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "holder.h"
#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

bool HaveTmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

// Shell words, quoted for sh.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TopTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  Simulator sim;
  bool serverStarted = false;

  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
    sandbox.WriteRegistry(EnumeratingRegistry());
    // Two echo sockets: what each stream sends comes back and is read at once.
    sim = StartSimulator(Dir() + "/lpt1.sock", {"--socket-mode", "2=echo,4=echo"});
  }
  void TearDown() override {
    if (serverStarted) Tmux({"kill-server"});
    StopSimulator(sim);
    unsetenv("TAVMUX_PORTS");
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  std::string Dir() const { return sandbox.Directory(); }

  ToolResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", Dir() + "/tmux.sock", "-f", "/dev/null"});
    return RunTool(args, Dir());
  }
  // A session whose one window runs top, then says how it ended and stays.
  void StartTop(const std::string& session, const std::string& environment, int width, int height) {
    const std::string command = environment + " " + Quoted(TavmuxPath()) +
                                " top; echo \"top exited $?\"; sleep 60";
    const ToolResult started = Tmux({"new-session", "-d", "-s", session, "-x", std::to_string(width), "-y",
                                     std::to_string(height), "/bin/sh -c " + Quoted(command)});
    ASSERT_EQ(started.code, 0) << started.err;
    serverStarted = true;
  }
  // Presses q and gives the screen once top has said how it ended: top is gone then.
  std::string QuitTop(const std::string& session) {
    Tmux({"send-keys", "-t", session, "q"});
    const std::string after = ScreenWhen(session, [](const std::string& screen) {
      return screen.find("top exited") != std::string::npos;
    });
    EXPECT_NE(after.find("top exited 0"), std::string::npos) << after;
    return after;
  }
  std::string Screen(const std::string& session, bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", session};
    if (escapes) args.push_back("-e");
    return Tmux(args).out;
  }
  // The screen once `ready` holds for it (or the last one after 10 s).
  template <typename Ready>
  std::string ScreenWhen(const std::string& session, Ready ready) {
    std::string screen;
    for (int k = 0; k < 100; ++k) {
      screen = Screen(session);
      if (ready(screen)) break;
      SleepMs(100);
    }
    return screen;
  }
};

// "19.5 KiB/s" -> 19968.
double BytesPerSecond(const std::string& text) {
  double value = 0;
  char unit[8] = {};
  if (std::sscanf(text.c_str(), "%lf %7[A-Za-z]/s", &value, unit) != 2) return -1;
  const std::string u = unit;
  if (u == "KiB") value *= 1024;
  if (u == "MiB") value *= 1024 * 1024;
  return value;
}

// The screen row of channel `id` ("0x0080"), "" when not shown.
std::string RowOf(const std::string& screen, const std::string& id) {
  for (const std::string& line : Lines(screen)) {
    if (line.find("    " + id + " ") == 0) return line;
  }
  return "";
}

// The OUT and IN rates of a channel row.
std::pair<double, double> RatesOf(const std::string& row) {
  const auto first = row.find("/s");
  const auto second = row.find("/s", first + 2);
  if (first == std::string::npos || second == std::string::npos) return {-1, -1};
  // Each rate is the number and unit before its "/s".
  auto rateBefore = [&](std::size_t end) {
    std::size_t start = row.rfind(' ', row.rfind(' ', end) - 1);
    return BytesPerSecond(row.substr(start + 1, end + 2 - start - 1));
  };
  return {rateBefore(first), rateBefore(second)};
}

bool Near(double measured, double expected) { return std::fabs(measured - expected) <= expected * 0.25; }

// Two streams at 4000 and 24000 bytes per second each way: top shows both rates within a
// quarter, sorts by rate on `s`, keeps to one port on `1`, fits a narrower terminal after a
// resize, and ends on `q`.
TEST_F(TopTest, ShowsRatesSortsPicksAPortFollowsAResizeAndQuits) {
  Holder host(Dir(), "host");
  host.Expect("open slow stream 2", "opened slow");  // 0x0080
  host.Expect("open fast stream 4", "opened fast");  // 0x0081
  host.Expect("drain slow", "draining slow");
  host.Expect("drain fast", "draining fast");
  host.Expect("pace slow 4000", "pacing slow");
  host.Expect("pace fast 24000", "pacing fast");
  StartTop("top", "", 150, 40);

  const std::string paced = ScreenWhen("top", [](const std::string& screen) {
    const auto slow = RatesOf(RowOf(screen, "0x0080"));
    const auto fast = RatesOf(RowOf(screen, "0x0081"));
    return Near(slow.first, 4000) && Near(slow.second, 4000) && Near(fast.first, 24000) && Near(fast.second, 24000);
  });
  const auto slow = RatesOf(RowOf(paced, "0x0080"));
  const auto fast = RatesOf(RowOf(paced, "0x0081"));
  EXPECT_TRUE(Near(slow.first, 4000)) << paced;
  EXPECT_TRUE(Near(slow.second, 4000)) << paced;
  EXPECT_TRUE(Near(fast.first, 24000)) << paced;
  EXPECT_TRUE(Near(fast.second, 24000)) << paced;
  EXPECT_NE(paced.find("LPT1  link up"), std::string::npos) << paced;
  EXPECT_NE(paced.find("LPT2  link down  (not mapped)"), std::string::npos) << paced;
  EXPECT_NE(RowOf(paced, "0x0080").find(" [") , std::string::npos) << "credit and ring bars: " << paced;
  EXPECT_NE(RowOf(paced, "0x0080").find(std::to_string(host.Pid())), std::string::npos) << paced;
  const std::vector<std::string> rows = Lines(paced);
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows.back().find("q quit"), 0u) << "the keys on the last row: " << paced;

  // Sorted by channel, the slow one comes first; by out rate, the fast one.
  EXPECT_LT(paced.find("    0x0080 "), paced.find("    0x0081 ")) << paced;
  Tmux({"send-keys", "-t", "top", "s"});
  const std::string sorted = ScreenWhen("top", [](const std::string& screen) {
    return screen.find("sort: out rate") != std::string::npos;
  });
  EXPECT_GT(sorted.find("    0x0080 "), sorted.find("    0x0081 ")) << sorted;

  Tmux({"send-keys", "-t", "top", "1"});
  const std::string one = ScreenWhen("top", [](const std::string& screen) {
    return screen.find("port: LPT1") != std::string::npos;
  });
  EXPECT_EQ(one.find("LPT2"), std::string::npos) << one;
  EXPECT_NE(one.find("LPT1  link up"), std::string::npos) << one;
  Tmux({"send-keys", "-t", "top", "a"});
  EXPECT_NE(ScreenWhen("top", [](const std::string& screen) { return screen.find("LPT3") != std::string::npos; })
                .find("port: all"),
            std::string::npos);

  // 80 columns leave no room for bars: the rows keep every number, the opener last.
  ASSERT_EQ(Tmux({"resize-window", "-t", "top", "-x", "80", "-y", "20"}).code, 0);
  const std::string narrow = ScreenWhen("top", [](const std::string& screen) {
    return RowOf(screen, "0x0080").find(" [") == std::string::npos && Lines(screen).size() == 20;
  });
  const std::string row = RowOf(narrow, "0x0080");
  EXPECT_EQ(row.find(" ["), std::string::npos) << narrow;
  ASSERT_GE(row.size(), std::to_string(host.Pid()).size()) << narrow;
  EXPECT_EQ(row.substr(row.size() - std::to_string(host.Pid()).size()), std::to_string(host.Pid())) << narrow;
  EXPECT_LE(row.size(), 80u);
  EXPECT_EQ(Lines(narrow).back().find("q quit"), 0u) << narrow;

  const std::string after = QuitTop("top");
  EXPECT_EQ(after.find("tavmux top"), std::string::npos) << "the terminal is given back: " << after;
  host.Quit();
}

// Colour marks a link that is up; NO_COLOR takes every colour away and keeps the text.
TEST_F(TopTest, HonoursNoColor) {
  Holder host(Dir(), "host");
  host.Expect("open job stream 2", "opened job");
  StartTop("colour", "", 120, 30);
  StartTop("plain", "NO_COLOR=1", 120, 30);
  for (const char* session : {"colour", "plain"}) {
    ScreenWhen(session, [](const std::string& screen) { return screen.find("LPT1  link up") != std::string::npos; });
  }
  const std::string colour = Screen("colour", true);
  const std::string plain = Screen("plain", true);
  EXPECT_NE(colour.find("\033[32m"), std::string::npos) << colour;
  EXPECT_NE(plain.find("LPT1  link up"), std::string::npos) << plain;
  // tmux puts its own resets (39, 49) in the capture; a colour set is 30-38.
  for (const char* code : {"[30m", "[31m", "[32m", "[33m", "[34m", "[35m", "[36m", "[37m", "[38;"}) {
    EXPECT_EQ(plain.find(code), std::string::npos) << "colour " << code << " under NO_COLOR: " << plain;
  }
  for (const char* session : {"colour", "plain"}) QuitTop(session);
  host.Quit();
}

// Off a terminal, top prints one frame of text, with rates over one interval, and exits.
TEST_F(TopTest, PrintsOneFrameOfTextWhenNotATerminal) {
  Holder host(Dir(), "host");
  host.Expect("open job stream 2", "opened job");
  host.Expect("drain job", "draining job");
  host.Expect("pace job 20000", "pacing job");
  SleepMs(300);
  const ToolResult frame = RunTool({TavmuxPath(), "top", "--interval", "1"}, Dir());
  ASSERT_EQ(frame.code, 0) << frame.err;
  EXPECT_EQ(frame.out.find('\033'), std::string::npos) << frame.out;
  EXPECT_EQ(frame.out.find("tavmux top"), 0u) << frame.out;
  const auto rates = RatesOf(RowOf(frame.out, "0x0080"));
  EXPECT_TRUE(Near(rates.first, 20000)) << frame.out;
  EXPECT_TRUE(Near(rates.second, 20000)) << frame.out;
  EXPECT_EQ(frame.out.find("q quit"), std::string::npos) << "no keys off a terminal: " << frame.out;
  host.Quit();
}

}  // namespace
}  // namespace tavmux::test
