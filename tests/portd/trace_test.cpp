// tavmux-portd run by hand: --foreground, --socket, --trace with every packet decoded and
// timestamped, the ECP fallback said; the command line refused when wrong.
#include <signal.h>

#include <fstream>

#include "portd_fixture.h"

namespace tavmux::test {
namespace {

// "HH:MM:SS.mmm " and then something.
bool Stamped(const std::string& line) {
  // Zeros in the shape stand for a digit and the other characters for themselves. A line of
  // exactly 13 characters fails, since nothing follows the stamp. Ranges are not checked:
  // "99:99:99.999 x" passes.
  const std::string shape = "00:00:00.000 ";
  if (line.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

TEST_F(PortdTest, ADaemonStartedByHandTracesEveryPacketDecodedWithTimestamps) {
  const std::string socketPath = sandbox.Directory() + "/by-hand.sock";
  const std::string tracePath = sandbox.Directory() + "/portd.trace";
  SetFaults("ecp-fails");
  Child daemon = Spawn({TAVMUX_FAKE_PORTD_PATH, "--device", "parport:/dev/fake/parport0", "--socket", socketPath,
                        "--foreground", "--trace", tracePath, "--idle-exit", "-1"});
  // This line must arrive before LPT1 is opened below, or the host could try a socket that is not
  // listening yet.
  ASSERT_EQ(ReadLine(daemon, 10000), "listening " + socketPath);
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + socketPath).c_str(), 1);
  host.handle = VCOMM_OpenComm("LPT1", -1);
  ASSERT_GT(host.handle, 0) << VCOMM_LastOpenFailure();
  ASSERT_TRUE(BringUp(host)) << host.failure;
  // The trace shows these arguments again: 1024 + 6 as h2p=1030 and p2h=1030, the address pair as
  // 80/02, the last one as credit=1.
  ASSERT_GE(OpenChannel(host, 0x80, 2, 1024 + 6, 1), 0) << host.failure;
  ASSERT_TRUE(Release(host)) << host.failure;
  EXPECT_EQ(VCOMM_CloseComm(host.handle), 1);
  host.handle = 0;
  // The trace is read after the exit, so nothing is still being written to it. Code 0 means the
  // daemon handled SIGTERM instead of dying from it.
  Kill(daemon, SIGTERM);
  EXPECT_EQ(WaitExit(daemon, 10000), 0);

  std::ifstream in(tracePath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_TRUE(Stamped(line)) << line;
  std::string text;
  // Dropping the 13 stamp characters leaves text that is the same on every run.
  for (const std::string& line : lines) text += line.substr(13) + "\n";
  const char* expected[] = {
      "host> mode 77\n",
      "dev:  /dev/fake/parport0: ECP negotiation failed (rejected by the peripheral); falling back to compatibility mode out, nibble mode back\n",
      "host> Init rev=3\n",
      "dev>  InitReply result=0 rev=3\n",
      "host> ConfigSocket socket=2 h2p=1030 p2h=1030 status=0\n",
      "host> OpenChannel 80/02 credit=1\n",
      "dev>  OpenChannelReply result=0 credit=4\n",
      "host> Exit\n",
      "dev>  ExitReply result=0\n",
  };
  // Each search starts where the last match began, so order counts but other packets may lie
  // between. A missing line leaves the position alone, and the lines after it are still checked.
  size_t at = 0;
  for (const char* line : expected) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in\n" << text;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(PortdTest, AWrongCommandLineIsRefused) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Code 2 stands for a malformed command line, code 1 for a well-formed one whose device kind is
  // unknown. The text in says only labels a failure.
  const Case cases[] = {
      {{}, 2, "--device DEVICE is required"},
      {{"--device"}, 2, "--device needs a value"},
      {{"--device", "usb:/dev/fake/lp0", "--idle-exit", "soon"}, 2, "--idle-exit: not a number"},
      {{"--device", "usb:/dev/fake/lp0", "--bogus"}, 2, "unknown option --bogus"},
      {{"--device", "serial:/dev/ttyS0"}, 1, "unknown device kind \"serial\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TAVMUX_FAKE_PORTD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child = Spawn(argv, {"TAVMUX_FAKE_LOG=/dev/null"});
    // The reason goes to standard error; the test's pipe carries standard output only.
    EXPECT_EQ(WaitExit(child, 10000), c.code) << c.says;
  }
  Child help = Spawn({TAVMUX_FAKE_PORTD_PATH, "--help"});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ReadLine(help, 5000).rfind("Usage: tavmux-portd --device DEVICE", 0), 0u);
  EXPECT_EQ(WaitExit(help, 5000), 0);
}

}  // namespace
}  // namespace tavmux::test
