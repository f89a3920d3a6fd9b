// tavmux as a user meets it: help, usage errors, bad input, exit codes, progress, JSON.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

// Runs the command-line tool the way a shell would and judges it by its exit code, standard output
// and standard error. Each test gets a fresh fixture, and so a sandbox of its own, while the runs
// inside one test share it: a database entry added by one run is there for the next. Refusals are
// checked in two ways, by the exit code with its message and, where the port must stay untouched,
// by the sandbox holding no shared objects afterwards.
class CliTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  std::string Dir() const { return sandbox.Directory(); }
  // The arguments come by value, so putting the program path in front leaves the caller's list as
  // it was. Standard input defaults to /dev/null, so a command that reads it meets end of file at
  // once instead of waiting on the terminal of the test run.
  ToolResult Tavmux(std::vector<std::string> args, const std::string& stdinPath = "/dev/null") {
    args.insert(args.begin(), TavmuxPath());
    return RunTool(args, Dir(), stdinPath);
  }
};

TEST_F(CliTest, EverySubcommandHasHelp) {
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"id"}, {"send"}, {"recv"}, {"status"}, {"db"},
      {"db", "list"}, {"db", "add"}, {"db", "remove"}, {"demo"}, {"doctor"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    const ToolResult result = Tavmux(args);
    // Rebuilds the full command path, so a nested command must show its own usage: {"db", "add"}
    // has to print "Usage: tavmux db add", and the help of its parent does not pass.
    std::string name = "tavmux";
    for (const std::string& word : command) name += " " + word;
    EXPECT_EQ(result.code, 0) << name;
    EXPECT_NE(result.out.find("Usage: " + name), std::string::npos) << name << ":\n" << result.out;
    EXPECT_EQ(result.err, "") << name;
  }
  const ToolResult top = Tavmux({"--help"});
  EXPECT_EQ(top.code, 0);
  for (const char* sub : {"list", "id", "send", "recv", "status", "db", "demo", "doctor"}) {
    // The spaces on both sides pin the name to a column of the command listing; "id" inside a
    // longer word does not count.
    EXPECT_NE(top.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
  }
  for (const char* code : {"64 usage", "66 input missing", "69 unavailable", "73 output cannot be made",
                           "74 I/O error", "75 temporary failure", "77 this user may", "78 configuration error"}) {
    EXPECT_NE(top.out.find(code), std::string::npos) << code << "\n" << top.out;
  }
  const ToolResult version = Tavmux({"--version"});
  EXPECT_EQ(version.code, 0);
  unsigned major = 0, minor = 0, patch = 0;
  char end = 0;
  // The trailing %c needs a character right after the patch number, so "tavmux 1.2.3" without a
  // newline converts only 3 items, and "1.2.3-x" stores '-' and fails the check on end.
  EXPECT_EQ(std::sscanf(version.out.c_str(), "tavmux %u.%u.%u%c", &major, &minor, &patch, &end), 4)
      << version.out;
  EXPECT_EQ(end, '\n');
}

// Usage errors: exit 64, nothing on stdout, one line on stderr that names the problem and
// where help is.
TEST_F(CliTest, UsageErrorsGiveOneLineHint) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
    std::string helpOf;
  };
  // Sockets 0 and 256 must both be refused, as must a word. An unknown word after db points to the
  // help of db, an unknown first word to the top-level help, and no arguments at all is a usage
  // error too.
  const std::vector<Case> cases = {
      {{"send", "--port", "LPT1", "--bogus"}, "--bogus", "tavmux send --help"},
      {{"send", "--port", "LPT4", "file"}, "LPT1, LPT2 or LPT3", "tavmux send --help"},
      {{"send", "--port", "COM1"}, "LPT1, LPT2 or LPT3", "tavmux send --help"},
      {{"send", "--port", "LPT1", "--socket", "0"}, "--socket", "tavmux send --help"},
      {{"send", "--port", "LPT1", "--socket", "256"}, "--socket", "tavmux send --help"},
      {{"recv", "--port", "LPT1"}, "--socket", "tavmux recv --help"},
      {{"recv", "--port", "LPT1", "--socket", "x"}, "--socket", "tavmux recv --help"},
      {{"id", "LPT0"}, "LPT1, LPT2 or LPT3", "tavmux id --help"},
      {{"db", "frobnicate"}, "frobnicate", "tavmux db --help"},
      {{"frobnicate"}, "frobnicate", "tavmux --help"},
      {{}, "subcommand", "tavmux --help"},
  };
  for (const Case& c : cases) {
    const ToolResult result = Tavmux(c.args);
    std::string name;
    for (const std::string& word : c.args) name += word + " ";
    EXPECT_EQ(result.code, 64) << name << result.err;
    EXPECT_EQ(result.out, "") << name;
    const std::vector<std::string> lines = Lines(result.err);
    // Has to be an ASSERT: the checks below index lines[0], which does not exist when standard
    // error is empty.
    ASSERT_EQ(lines.size(), 1u) << name << ":\n" << result.err;
    // rfind with position 0 can match only at the very start, which makes this a starts-with test.
    EXPECT_EQ(lines[0].rfind("tavmux: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.mentions), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.helpOf), std::string::npos) << lines[0];
  }
}

TEST_F(CliTest, PortNamesAreTakenInAnyCase) {
  // lpt2 is LPT2: unmapped, so the port itself is what fails, not the name.
  const ToolResult result = Tavmux({"id", "lpt2"});
  EXPECT_EQ(result.code, 69);
  // The message carries the upper-case name although the argument was lower case; a refused name
  // would have exited with 64.
  EXPECT_NE(result.err.find("LPT2: "), std::string::npos) << result.err;
}

TEST_F(CliTest, MissingOrUnreadableInputIsRefusedBeforeThePortIsTouched) {
  const ToolResult missing = Tavmux({"send", "--port", "LPT1", Dir() + "/no-such-file"});
  EXPECT_EQ(missing.code, 66);
  EXPECT_NE(missing.err.find("no-such-file"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;

  std::string unreadable = Dir() + "/unreadable";
  if (geteuid() == 0) {
    // Permissions do not stop root: a directory is the input root cannot read as a file.
    ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
  } else {
    WriteWholeFile(unreadable, "secret");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  }
  const ToolResult refused = Tavmux({"send", "--port", "LPT1", unreadable});
  EXPECT_EQ(refused.code, 66) << refused.err;
  EXPECT_NE(refused.err.find("unreadable"), std::string::npos) << refused.err;
  // Both failed sends must have left nothing shared behind, which is the evidence that the input
  // is checked first.
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

TEST_F(CliTest, OutputThatCannotBeMadeIsRefusedBeforeThePortIsTouched) {
  // The parent directories do not exist, so creating the file fails even for root, whom permission
  // bits would not stop.
  const ToolResult result = Tavmux({"recv", "--port", "LPT1", "--socket", "1", "-o", Dir() + "/no/such/dir/out"});
  EXPECT_EQ(result.code, 73);
  EXPECT_NE(result.err.find("cannot write " + Dir() + "/no/such/dir/out"), std::string::npos) << result.err;
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

TEST_F(CliTest, PortWithoutPeripheralIsUnavailableWithTheReason) {
  // LPT1 maps to a socket nobody serves; LPT2 is not mapped at all.
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + Dir() + "/nobody.sock").c_str(), 1);
  WriteWholeFile(Dir() + "/job", "x");
  for (const char* port : {"LPT1", "LPT2"}) {
    const ToolResult result = Tavmux({"send", "--port", port, Dir() + "/job"});
    EXPECT_EQ(result.code, 69) << port;
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind(std::string("tavmux: ") + port + ": ", 0), 0u) << lines[0];
    // The prefix is 14 characters, so a line needs at least 20: six or more of actual reason after
    // the port name.
    EXPECT_GT(lines[0].size(), std::string("tavmux: LPT1: ").size() + 5) << lines[0];
  }
  EXPECT_NE(Tavmux({"id", "LPT2"}).err.find("does not map LPT2"), std::string::npos);
  // The environment belongs to the process, not to the fixture, so the mapping would otherwise
  // reach later tests run in the same process.
  unsetenv("TAVMUX_PORTS");
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

// A port that does not answer is unavailable to status, as to every other command; the
// status is still printed.
TEST_F(CliTest, StatusOfAPortThatDoesNotAnswerIsUnavailable) {
  // The first element spells out its type because the loop deduces the element type from it; the
  // second can then be a bare list.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--port", "LPT2"}, {"status", "--port", "LPT2", "--json"}}) {
    const ToolResult result = Tavmux(args);
    EXPECT_EQ(result.code, 69) << result.err;
    EXPECT_NE(result.out.find("LPT2"), std::string::npos) << result.out;
  }
  const nlohmann::json port = nlohmann::json::parse(Tavmux({"status", "--port", "LPT2", "--json"}).out)["ports"][0];
  EXPECT_FALSE(port["answers"].get<bool>());
  EXPECT_NE(port["reason"].get<std::string>().find("LPT2 is not mapped"), std::string::npos) << port;
}

// A directory the demo cannot write into fails it at once, before anything runs.
TEST_F(CliTest, DemoRefusesADirectoryItCannotWriteBeforeRunning) {
  // Directories cannot be created by hand under /proc, not even by root, so this path fails for
  // whoever runs the test.
  const ToolResult result = Tavmux({"demo", "--keep", "/proc/tavmux-no-such/x"});
  EXPECT_EQ(result.code, 73) << result.out << result.err;
  EXPECT_EQ(result.out, "") << "the demo ran";
  EXPECT_NE(result.err.find("cannot write into /proc/tavmux-no-such/x: "), std::string::npos) << result.err;
}

// Database strings that hold terminal controls or bytes that are not UTF-8 come out
// escaped on a terminal and as valid JSON.
TEST_F(CliTest, DatabaseStringsAreEscapedForTerminalAndJson) {
  // The literal is split before "31m" because a \x escape swallows every hex digit that follows.
  // The bytes c2 9b are valid UTF-8 for a control character, while the final ff is not valid UTF-8
  // anywhere.
  const std::string hostile = "Trelmark \x1b[2J\x1b]0;owned\x07 \xc2\x9b" "31m\nATTR: x\xff";
  ASSERT_EQ(Tavmux({"db", "add", "--port", "LPT3", "--model", hostile}).code, 0);
  const ToolResult table = Tavmux({"db", "list"});
  ASSERT_EQ(table.code, 0) << table.err;
  for (char c : table.out) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass here, so the escaping of c2 9b and ff is covered by the exact match
    // below.
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << "raw control byte " << int(byte);
  }
  // One entry gives two lines; the newline inside the model, if let through, would make a third.
  EXPECT_EQ(Lines(table.out).size(), 2u) << table.out;
  EXPECT_NE(table.out.find("Trelmark \\x1b[2J\\x1b]0;owned\\x07 \\xc2\\x9b31m\\x0aATTR: x\\xff"), std::string::npos)
      << table.out;
  const ToolResult json = Tavmux({"db", "list", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json all = nlohmann::json::parse(json.out);
  // Parsing undoes the JSON escapes, so the control characters come back unchanged. Only the
  // invalid byte ff is replaced, by U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(all[0]["model"], "Trelmark \x1b[2J\x1b]0;owned\x07 \xc2\x9b" "31m\nATTR: x\xef\xbf\xbd");
}

TEST_F(CliTest, DatabaseAddListRemove) {
  const ToolResult added = Tavmux({"db", "add", "--port", "lpt3", "--model", "Trelmark Desk 9"});
  ASSERT_EQ(added.code, 0) << added.err;
  // The first line printed by add is the entry number, the same one that list reports and remove
  // takes.
  const std::string entry = Lines(added.out).at(0);
  const ToolResult listed = Tavmux({"db", "list", "--json"});
  ASSERT_EQ(listed.code, 0);
  const nlohmann::json all = nlohmann::json::parse(listed.out);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["entry"].get<uint32_t>(), std::stoul(entry));
  EXPECT_EQ(all[0]["port"], "LPT3");
  EXPECT_EQ(all[0]["model"], "Trelmark Desk 9");
  // Neither this value nor the connection type was passed to add, so both are what it fills in by
  // itself.
  EXPECT_EQ(all[0]["class_mask"].get<uint32_t>(), 0x40000020u);
  EXPECT_EQ(all[0]["connection_type"].get<uint32_t>(), 0x20u);

  EXPECT_EQ(Tavmux({"db", "remove", entry}).code, 0);
  const ToolResult again = Tavmux({"db", "remove", entry});
  // The number is well formed but names nothing any more, so the code is 65 and not the usage
  // error 64.
  EXPECT_EQ(again.code, 65);
  EXPECT_NE(again.err.find("no entry " + entry), std::string::npos) << again.err;
  EXPECT_EQ(nlohmann::json::parse(Tavmux({"db", "list", "--json"}).out).size(), 0u);
}

TEST_F(CliTest, ABadNamespaceIsReportedNotIgnored) {
  // One name is refused for its dot, the other for its length of 65 characters.
  for (const char* bad : {"a.b", "0123456789012345678901234567890123456789012345678901234567890123x"}) {
    const ToolResult result =
        RunTool({TavmuxPath(), "list"}, Dir(), "/dev/null", {std::string("TAVMUX_NAMESPACE=") + bad});
    EXPECT_EQ(result.code, 69) << bad;
    EXPECT_NE(result.err.find("the module is not ready: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("TAVMUX_NAMESPACE"), std::string::npos) << result.err;
  }
  // Empty is the default namespace, not a bad one: the module starts and finds nothing.
  const ToolResult empty = RunTool({TavmuxPath(), "list"}, Dir(), "/dev/null", {"TAVMUX_NAMESPACE="});
  // A bad namespace exits with 69 as well, so only the message tells the two apart, hence the
  // check that "not ready" is absent.
  EXPECT_EQ(empty.code, 69) << empty.err;
  EXPECT_NE(empty.err.find("no MLC peripheral found"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.err.find("not ready"), std::string::npos) << empty.err;
}

}  // namespace
}  // namespace tavmux::test
