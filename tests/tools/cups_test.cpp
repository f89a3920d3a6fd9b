// The CUPS backend under a real scheduler: a private cupsd (its own directory,
// configuration and socket, never the machine's own) with a raw queue whose device URI is
// tavmux://LPT1, served by tavmux-sim. Skipped, saying why, where cupsd cannot start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

namespace fs = std::filesystem;

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A queue whose text jobs go through the project's test filter before the backend.
constexpr const char* kFilterPpd =
    "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
    "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TAVMUXT.PPD\"\n"
    "*Manufacturer: \"TAVMUX\"\n*Product: \"(Filter test)\"\n*ModelName: \"TAVMUX filter test\"\n"
    "*ShortNickName: \"TAVMUX filter test\"\n*NickName: \"TAVMUX filter test\"\n"
    "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: False\n"
    "*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
    "*cupsFilter: \"text/plain 0 tavmux-test-filter\"\n"
    "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n*PageSize A4: \"\"\n*CloseUI: *PageSize\n"
    "*DefaultImageableArea: A4\n*ImageableArea A4: \"0 0 595 842\"\n"
    "*DefaultPaperDimension: A4\n*PaperDimension A4: \"595 842\"\n";

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// What the test filter logged: its key word, then the rest of its line.
std::map<std::string, std::string> FilterReport(const std::string& log) {
  std::map<std::string, std::string> report;
  const std::string mark = "tavmux-test-filter ";
  for (const std::string& line : Lines(log)) {
    const auto at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + mark.size());
    const auto space = rest.find(' ');
    if (space != std::string::npos) report[rest.substr(0, space)] = rest.substr(space + 1);
  }
  return report;
}

class CupsTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  Simulator sim;
  Started cupsd;
  std::string root;  // the scheduler's private directory

  void SetUp() override {
    sandbox.WriteRegistry(EnumeratingRegistry());
    root = sandbox.Directory() + "/cups";
    for (const char* dir : {"", "/spool", "/cache", "/state", "/log", "/tmp", "/serverbin",
                            "/serverbin/backend", "/serverbin/filter", "/saved"}) {
      ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << dir;
    }
    sim = StartSimulator(root + "/lpt1.sock", {"--socket-mode", "2=sink", "--save", root + "/saved"});
  }
  void TearDown() override {
    if (cupsd.pid > 0) {
      kill(cupsd.pid, SIGTERM);
      FinishTool(cupsd, 20000);
    }
    StopSimulator(sim);
    unsetenv("TAVMUX_PORTS");
    EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
  }
  std::string Socket() const { return root + "/cups.sock"; }

  // Starts the private scheduler; false (and why) when it cannot.
  bool StartScheduler(std::string& why) {
    const std::string binary = Which("cupsd");
    if (binary.empty() || Which("lpadmin").empty() || Which("lp").empty() ||
        access("/usr/lib/cups/daemon/cups-exec", X_OK) != 0) {
      why = "cupsd, cups-exec, lpadmin or lp is not installed (Debian: cups-daemon, cups-client)";
      return false;
    }
    // The scheduler runs its children through cups-exec from its server directory; the
    // backend is ours, 0700 so that it runs as the user the simulator runs as.
    std::error_code error;
    fs::create_symlink("/usr/lib/cups/daemon", root + "/serverbin/daemon", error);
    fs::copy_file(BackendPath(), root + "/serverbin/backend/tavmux", error);
    chmod((root + "/serverbin/backend/tavmux").c_str(), 0700);
    WriteWholeFile(root + "/cupsd.conf",
                   "Listen " + Socket() + "\nLogLevel debug\nBrowsing No\nWebInterface No\n"
                   "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    std::string files = "ServerRoot " + root + "\nServerBin " + root + "/serverbin\n" +
                        "DataDir /usr/share/cups\nRequestRoot " + root + "/spool\nCacheDir " + root +
                        "/cache\nStateDir " + root + "/state\nTempDir " + root + "/tmp\nErrorLog " +
                        root + "/log/error_log\nAccessLog " + root + "/log/access_log\nPageLog " +
                        root + "/log/page_log\nFileDevice No\nSandboxing relaxed\n";
    // The scheduler gives its children a clean environment: the backend's set-up goes in here.
    for (const char* name : {"TAVMUX_NAMESPACE", "TAVMUX_REGISTRY", "TAVMUX_PERIPHERAL_DB", "TAVMUX_PORTS"}) {
      files += std::string("SetEnv ") + name + " " + getenv(name) + "\n";
    }
    WriteWholeFile(root + "/cups-files.conf", files);
    cupsd = StartTool({binary, "-f", "-c", root + "/cupsd.conf", "-s", root + "/cups-files.conf"},
                      sandbox.Directory());
    for (int k = 0; k < 2000; ++k) {
      if (fs::exists(Socket())) return true;
      SleepMs(5);
    }
    why = "cupsd did not start: " + ReadWholeFile(root + "/log/error_log").substr(0, 2000);
    return false;
  }

  // Puts the test filter where the scheduler looks for filters; the scheduler runs filters
  // as its unprivileged user, who must be able to reach the job's files under ours.
  void InstallFilter() {
    std::error_code error;
    fs::copy_file(BuiltProgram("tests/tools/tavmux-test-filter"), root + "/serverbin/filter/tavmux-test-filter", error);
    ASSERT_FALSE(error) << error.message();
    chmod((root + "/serverbin/filter/tavmux-test-filter").c_str(), 0755);
    chmod(sandbox.Directory().c_str(), 0711);
    WriteWholeFile(root + "/filter-test.ppd", kFilterPpd);
  }
  bool WaitCompleted(const std::string& job) {
    for (int k = 0; k < 600; ++k) {
      if (Client({"lpstat", "-W", "completed", "-o", "tq"}).out.find(job) != std::string::npos) return true;
      SleepMs(50);
    }
    return false;
  }
  std::string SchedulerLog() const { return ReadWholeFile(root + "/log/error_log"); }
  void RestartSimulator(const std::vector<std::string>& arguments) {
    StopSimulator(sim);
    sim = StartSimulator(root + "/lpt1.sock", arguments);
  }
  // The backend in job mode, as the scheduler starts it, on a one-line job file.
  ToolResult Job(const std::string& uri, const std::vector<std::string>& environment = {}) {
    const std::string file = sandbox.Directory() + "/job";
    WriteWholeFile(file, "a job\n");
    std::vector<std::string> all = environment;
    all.push_back("DEVICE_URI=" + uri);
    return RunTool({BackendPath(), "1", "user", "title", "1", "", file}, sandbox.Directory(), "/dev/null", all);
  }

  ToolResult Client(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-h", Socket()});
    return RunTool(argv, sandbox.Directory());
  }
};

bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// `count` fields in quotes, one space apart, none with a quote, backslash or control
// character inside.
bool QuotedFields(const std::string& text, int count) {
  std::size_t at = 0;
  for (int field = 0; field < count; ++field) {
    if (field != 0 && (at >= text.size() || text[at++] != ' ')) return false;
    if (at >= text.size() || text[at++] != '"') return false;
    const std::size_t end = text.find('"', at);
    if (end == std::string::npos) return false;
    const std::string inside = text.substr(at, end - at);
    if (HasControl(inside) || inside.find('\\') != std::string::npos) return false;
    at = end + 1;
  }
  return at == text.size();
}

// Every line the backend writes to stderr is one control line the scheduler reads as it
// was meant: a known keyword, no control character, within the length the scheduler reads
// as one line; an alert's value keeps its quotes.
void ExpectWellFormedLines(const std::string& err) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n') << err;
  const std::string alert = "ATTR: printer-alert-description=";
  for (const std::string& text : Lines(err)) {
    bool known = text.rfind(alert, 0) == 0 && QuotedFields(text.substr(alert.size()), 1);
    for (const char* prefix : {"STATE: ", "INFO: ", "ERROR: ", "DEBUG: "}) {
      known = known || (text.rfind(prefix, 0) == 0 && !HasControl(text));
    }
    EXPECT_TRUE(known) << "not one well-formed control line: " << text;
    EXPECT_LE(text.size(), 1000u) << text;
  }
}

std::size_t CountStarting(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& line : Lines(text)) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

TEST_F(CupsTest, DiscoveryListsTheSimulatedPeripheral) {
  const ToolResult result = RunTool({BackendPath()}, sandbox.Directory());
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out,
            "direct tavmux://LPT1 \"TAVMUX Trelmark Sim 1\" \"TAVMUX Trelmark Sim 1 (MLC)\" "
            "\"MFG:TAVMUX;CMD:PCL,MLC;MDL:Trelmark Sim 1;CLS:PRINTER;\"\n");
}

TEST_F(CupsTest, BadDeviceUriStopsTheQueueAndAMissingPeripheralRetries) {
  WriteWholeFile(sandbox.Directory() + "/job", "x");
  for (const char* uri : {"tavmux://LPT4", "tavmux://LPT1?socket=0", "tavmux://LPT1?socket=999",
                          "tavmux://LPT1?speed=9", "usb://LPT1"}) {
    const ToolResult result = RunTool({BackendPath(), "1", "user", "title", "1", "", sandbox.Directory() + "/job"},
                                      sandbox.Directory(), "/dev/null", {std::string("DEVICE_URI=") + uri});
    EXPECT_EQ(result.code, 4) << uri;  // CUPS_BACKEND_STOP
    EXPECT_NE(result.err.find(std::string("ERROR: bad device URI \"") + uri + "\""), std::string::npos)
        << result.err;
  }
  // A port without a peripheral: the job is tried again later.
  const ToolResult absent = RunTool({BackendPath(), "1", "user", "title", "1", "", sandbox.Directory() + "/job"},
                                    sandbox.Directory(), "/dev/null", {"DEVICE_URI=tavmux://LPT2"});
  EXPECT_EQ(absent.code, 6) << absent.err;  // CUPS_BACKEND_RETRY
  EXPECT_NE(absent.err.find("ERROR: LPT2: "), std::string::npos) << absent.err;
  EXPECT_NE(absent.err.find("STATE: +offline-report"), std::string::npos) << absent.err;
  const ToolResult usage = RunTool({BackendPath(), "1", "user"}, sandbox.Directory());
  EXPECT_EQ(usage.code, 1);
  EXPECT_NE(usage.err.find("Usage: "), std::string::npos);
}

TEST_F(CupsTest, ARawQueuePrintsThroughTheBackend) {
  std::string why;
  if (!StartScheduler(why)) GTEST_SKIP() << why;
  const ToolResult added = Client({"lpadmin", "-p", "tq", "-E", "-v", "tavmux://LPT1", "-m", "raw"});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string job = Pattern(300000);
  const std::string file = sandbox.Directory() + "/job.bin";
  WriteWholeFile(file, job);
  const ToolResult queued = Client({"lp", "-d", "tq", file});
  ASSERT_EQ(queued.code, 0) << queued.err;

  bool completed = false;
  for (int k = 0; k < 600 && !completed; ++k) {
    SleepMs(50);
    completed = Client({"lpstat", "-W", "completed", "-o", "tq"}).out.find("tq-1") != std::string::npos;
  }
  ASSERT_TRUE(completed) << ReadWholeFile(root + "/log/error_log").substr(0, 4000);
  StopSimulator(sim);
  std::vector<std::string> saved;
  for (const auto& item : fs::directory_iterator(root + "/saved")) saved.push_back(item.path().string());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(ReadWholeFile(saved[0]) == job) << "the simulator did not receive exactly the job's bytes";
  const std::string log = ReadWholeFile(root + "/log/error_log");
  EXPECT_NE(log.find("STATE: +connecting-to-device"), std::string::npos);
  EXPECT_NE(log.find("sent 300000 bytes"), std::string::npos);
}

}  // namespace
}  // namespace tavmux::test

namespace tavmux::test {
namespace {

// A filter asks the backend for the device ID half-way through the job and reads back what
// the peripheral echoed on the print channel, through the real scheduler.
TEST_F(CupsTest, AFilterAsksTheDeviceIdAndReadsTheBackChannelDuringAJob) {
  StopSimulator(sim);
  sim = StartSimulator(root + "/lpt1.sock", {"--socket-mode", "2=echo"});
  std::string why;
  if (!StartScheduler(why)) GTEST_SKIP() << why;
  InstallFilter();
  const ToolResult added =
      Client({"lpadmin", "-p", "tq", "-E", "-v", "tavmux://LPT1", "-P", root + "/filter-test.ppd"});
  ASSERT_EQ(added.code, 0) << added.err;
  // Text, so that the scheduler sends it through the filter; small enough to sit in the
  // back channel's pipe while the filter is still writing.
  std::string job;
  for (int line = 0; job.size() < 40000; ++line) job += "line " + std::to_string(line) + " of the job\n";
  const std::string file = sandbox.Directory() + "/job.txt";
  WriteWholeFile(file, job);
  const ToolResult queued = Client({"lp", "-d", "tq", "-o", "document-format=text/plain", file});
  ASSERT_EQ(queued.code, 0) << queued.err;
  ASSERT_TRUE(WaitCompleted("tq-1")) << SchedulerLog().substr(0, 6000);

  const ToolResult id = RunTool({TavmuxPath(), "id", "LPT1", "--json"}, sandbox.Directory());
  ASSERT_EQ(id.code, 0) << id.err;
  const std::string raw = nlohmann::json::parse(id.out).at("raw").get<std::string>();
  ASSERT_FALSE(raw.empty());

  const std::map<std::string, std::string> report = FilterReport(SchedulerLog());
  const auto answer = [&](const char* key) {
    const auto found = report.find(key);
    return found == report.end() ? std::string("(no answer)") : found->second;
  };
  EXPECT_EQ(answer("device-id"), "1 " + Hex(raw));  // CUPS_SC_STATUS_OK
  EXPECT_EQ(answer("drain"), "1");
  EXPECT_EQ(answer("state"), "1 1");  // online, not busy after the drain
  EXPECT_EQ(answer("connected"), "1 1");
  EXPECT_EQ(answer("bidi"), "1 1");
  char expected[64];
  std::snprintf(expected, sizeof expected, "%zu %016" PRIx64, job.size(), Fnv1a(job));
  EXPECT_EQ(answer("back-channel"), expected) << "the echo of the job did not come back whole";
  EXPECT_NE(SchedulerLog().find("sent " + std::to_string(job.size()) + " bytes"), std::string::npos);
}

}  // namespace
}  // namespace tavmux::test

namespace tavmux::test {
namespace {

// A raw queue has no filter that reads the back channel: what an echoing peripheral sends
// back is dropped past what the backend holds, and the job does not stall on it.
TEST_F(CupsTest, AJobWhoseEchoNobodyReadsStillCompletes) {
  RestartSimulator({"--socket-mode", "2=echo"});
  std::string why;
  if (!StartScheduler(why)) GTEST_SKIP() << why;
  ASSERT_EQ(Client({"lpadmin", "-p", "tq", "-E", "-v", "tavmux://LPT1", "-m", "raw"}).code, 0);
  const std::string file = sandbox.Directory() + "/job.bin";
  WriteWholeFile(file, Pattern(1u << 20));
  ASSERT_EQ(Client({"lp", "-d", "tq", file}).code, 0);
  ASSERT_TRUE(WaitCompleted("tq-1")) << SchedulerLog().substr(0, 6000);
  const std::string log = SchedulerLog();
  EXPECT_NE(log.find("sent 1048576 bytes"), std::string::npos);
  EXPECT_NE(log.find("1048576 bytes came back from the peripheral"), std::string::npos) << log.substr(0, 8000);
}

// A filter that holds the back channel open and never reads it: the echo fills the pipe and
// what the backend holds, the rest is dropped, and the job still completes.
TEST_F(CupsTest, AFilterThatNeverReadsTheBackChannelDoesNotStallTheJob) {
  RestartSimulator({"--socket-mode", "2=echo"});
  std::string why;
  if (!StartScheduler(why)) GTEST_SKIP() << why;
  InstallFilter();
  ASSERT_EQ(Client({"lpadmin", "-p", "tq", "-E", "-v", "tavmux://LPT1", "-P", root + "/filter-test.ppd"}).code, 0);
  std::string job;
  for (int line = 0; job.size() < (1u << 20); ++line) job += "line " + std::to_string(line) + " of the job\n";
  const std::string file = sandbox.Directory() + "/job.txt";
  WriteWholeFile(file, job);
  ASSERT_EQ(Client({"lp", "-d", "tq", "-o", "document-format=text/plain", "-o", "tavmux-test=no-back-read", file}).code, 0);
  ASSERT_TRUE(WaitCompleted("tq-1")) << SchedulerLog().substr(0, 6000);
  const std::map<std::string, std::string> report = FilterReport(SchedulerLog());
  EXPECT_EQ(report.count("back-channel") != 0 ? report.at("back-channel").substr(0, 2) : "", "0 ");
  const std::string came = std::to_string(job.size()) + " bytes came back from the peripheral: ";
  const auto tally = SchedulerLog().find(came);
  ASSERT_NE(tally, std::string::npos) << SchedulerLog().substr(0, 8000);
  unsigned long passed = 0;
  unsigned long dropped = 0;
  ASSERT_EQ(std::sscanf(SchedulerLog().c_str() + tally + came.size(), "%lu went to the back channel, %lu were dropped",
                        &passed, &dropped),
            2);
  EXPECT_EQ(passed + dropped, job.size());
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(passed, 0u);  // the pipe took its fill
}

// A job file with copies: the backend sends it that many times, in one channel.
TEST_F(CupsTest, CopiesOfAJobFileArriveWhole) {
  const std::string file = sandbox.Directory() + "/job.bin";
  const std::string job = Pattern(100000);
  WriteWholeFile(file, job);
  const ToolResult result = RunTool({BackendPath(), "1", "user", "title", "3", "", file}, sandbox.Directory(),
                                    "/dev/null", {"DEVICE_URI=tavmux://LPT1"});
  ASSERT_EQ(result.code, 0) << result.err;
  ExpectWellFormedLines(result.err);
  StopSimulator(sim);
  std::vector<std::string> saved;
  for (const auto& item : fs::directory_iterator(root + "/saved")) saved.push_back(item.path().string());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(ReadWholeFile(saved[0]) == job + job + job) << "the three copies did not arrive whole and in order";
}

// The database remembers a peripheral that has gone; discovery offers only what answers.
TEST_F(CupsTest, DiscoveryOffersNoPeripheralThatIsNotThere) {
  const ToolResult present = RunTool({BackendPath()}, sandbox.Directory());
  ASSERT_EQ(present.code, 0) << present.err;
  ASSERT_EQ(Lines(present.out).size(), 1u) << present.out;
  StopSimulator(sim);
  const ToolResult known = RunTool({TavmuxPath(), "db", "list"}, sandbox.Directory());
  ASSERT_NE(known.out.find("LPT1"), std::string::npos) << "the database should still know LPT1: " << known.out;
  const ToolResult gone = RunTool({BackendPath()}, sandbox.Directory());
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("DEBUG: LPT1 is not offered: "), std::string::npos) << gone.err;
}

// Each failure of a job is one ERROR line that names its cause, with the exit code the
// scheduler acts on.
TEST_F(CupsTest, EveryJobFailureIsAnErrorLineNamingItsCause) {
  // The database learns LPT1 while its peripheral answers; then it goes away.
  ASSERT_EQ(RunTool({BackendPath()}, sandbox.Directory()).code, 0);
  StopSimulator(sim);
  struct Case {
    const char* name;
    std::string uri;
    std::vector<std::string> environment;
    int code;
    std::string error;  // what the ERROR line must say
  };
  const std::vector<Case> cases = {
      {"module not ready", "tavmux://LPT1", {"TAVMUX_NAMESPACE=bad/name"}, 1,
       "ERROR: the module is not ready: TAVMUX_NAMESPACE \"bad/name\" is not a namespace name"},
      {"bad URI", "tavmux://LPT9", {}, 4, "ERROR: bad device URI \"tavmux://LPT9\": the port must be"},
      {"port not mapped", "tavmux://LPT2", {}, 6, "ERROR: LPT2: TAVMUX_PORTS does not map LPT2"},
      {"known peripheral, no socket", "tavmux://LPT1", {}, 6,
       "ERROR: cannot open a channel to LPT1 socket 2: sim: no socket at " + root + "/lpt1.sock"},
  };
  for (const Case& c : cases) {
    const ToolResult result = Job(c.uri, c.environment);
    EXPECT_EQ(result.code, c.code) << c.name << "\n" << result.err;
    EXPECT_EQ(CountStarting(result.err, "ERROR: "), 1u) << c.name << "\n" << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << "\n" << result.err;
    ExpectWellFormedLines(result.err);
  }
  const ToolResult missing = RunTool({BackendPath(), "1", "user", "title", "1", "", sandbox.Directory() + "/none"},
                                     sandbox.Directory(), "/dev/null", {"DEVICE_URI=tavmux://LPT1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ERROR: cannot open " + sandbox.Directory() + "/none: No such file"), std::string::npos)
      << missing.err;
  // A job file name longer than a control line: the line is cut, marked, and stays one.
  const std::string longName = sandbox.Directory() + "/" + std::string(200, 'n') + "/" + std::string(2000, 'm');
  const ToolResult cut = RunTool({BackendPath(), "1", "user", "title", "1", "", longName}, sandbox.Directory(),
                                 "/dev/null", {"DEVICE_URI=tavmux://LPT1"});
  EXPECT_EQ(cut.code, 1);
  ExpectWellFormedLines(cut.err);
  ASSERT_EQ(Lines(cut.err).size(), 1u) << cut.err;
  EXPECT_EQ(Lines(cut.err)[0].size(), 1000u);
  EXPECT_EQ(Lines(cut.err)[0].substr(997), "...");
}

// A port this user may not reach (the simulator's socket is 0600 and another user's) fails
// the job with the cause and what to mend, and stops the queue: retrying would fail the same
// way for ever. As root the backend runs as uid 65534 over a sandbox given to that uid.
TEST_F(CupsTest, APortTheBackendMayNotReachStopsTheQueueSayingWhy) {
  const std::string job = sandbox.Directory() + "/job";
  WriteWholeFile(job, "a job\n");
  std::vector<std::string> argv = {BackendPath(), "1", "user", "title", "1", "", job};
  const std::string socket = root + "/lpt1.sock";
  const bool asOther = geteuid() == 0;
  if (asOther) {
    // Everything of the sandbox but the socket becomes the other user's.
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.Directory())) {
      if (entry.path() == socket) continue;
      ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    ASSERT_EQ(lchown(sandbox.Directory().c_str(), 65534, 65534), 0);
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  } else {
    ASSERT_EQ(chmod(socket.c_str(), 0), 0);
  }
  const ToolResult result = RunTool(argv, sandbox.Directory(), "/dev/null", {"DEVICE_URI=tavmux://LPT1"});
  if (asOther) {
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.Directory())) {
      EXPECT_EQ(lchown(entry.path().c_str(), 0, 0), 0) << entry.path();
    }
    EXPECT_EQ(lchown(sandbox.Directory().c_str(), 0, 0), 0);
  }
  EXPECT_EQ(result.code, 4) << result.err;
  ASSERT_EQ(CountStarting(result.err, "ERROR: "), 1u) << result.err;
  EXPECT_NE(result.err.find("ERROR: LPT1: sim: cannot connect to " + socket +
                            ": Permission denied (the backend runs as "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("give that user access to the port, then enable the queue again)"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("offline-report"), std::string::npos) << result.err;
  ExpectWellFormedLines(result.err);
}

// A cancelled job: the scheduler sends SIGTERM; the backend closes the channel and ends
// the link on the wire, and exits 0 with no error, no alert and no offline report.
TEST_F(CupsTest, ACancelClosesTheChannelAndExitsWithoutError) {
  const std::string trace = root + "/trace.log";
  RestartSimulator({"--socket-mode", "2=sink", "--save", root + "/saved", "--trace", "--trace-file", trace});
  const ToolResult result = InterruptMidInput({BackendPath(), "7", "user", "title", "1", ""}, sandbox.Directory(),
                                              root + "/saved", SIGTERM, {"DEVICE_URI=tavmux://LPT1"});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err.find("ERROR:"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("ATTR:"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("offline-report"), std::string::npos) << result.err;
  ExpectWellFormedLines(result.err);
  StopSimulator(sim);
  ExpectClosedThenEnded(trace, "80/02");
}

// A peripheral's device ID with line ends and other control characters in it: each time
// the backend prints it, it is one well-formed line, so no text of the peer becomes a
// control line of its own.
TEST_F(CupsTest, AnInjectedDeviceIdStaysInsideOneLine) {
  struct Case {
    const char* name;
    std::string deviceId;
  };
  const std::vector<Case> cases = {
      {"line feed", "MFG:Evil;CMD:PCL;MDL:X\nATTR: printer-alert-description=\"pwned\"\nSTATE: +media-empty-error;"},
      {"carriage return and PPD", "MFG:Evil\r\nPPD: *cupsFilter2: x;CMD:PCL;MDL:Y\rSTATE: +door-open;"},
      {"escape, quote, backslash, not UTF-8", "MFG:E\x1b[2J\"q\\\\;CMD:PCL;MDL:Z\xff\xfe\xc2\x9b\x7f\t;"},
      {"longest", "MFG:" + std::string(120, 'M') + ";CMD:PCL;MDL:\n" + std::string(110, 'L') + ";"},
  };
  sandbox.WriteRegistry("REGEDIT4\n");  // enumeration off: the ID is read to say why not
  for (const Case& c : cases) {
    RestartSimulator({"--device-id", c.deviceId});
    const ToolResult job = Job("tavmux://LPT1");
    EXPECT_EQ(job.code, 6) << c.name << "\n" << job.err;
    ExpectWellFormedLines(job.err);
    EXPECT_EQ(CountStarting(job.err, "ERROR: "), 1u) << c.name << "\n" << job.err;
    EXPECT_EQ(CountStarting(job.err, "ATTR: "), 1u) << c.name << "\n" << job.err;
    EXPECT_NE(job.err.find("does not speak MLC"), std::string::npos) << c.name << "\n" << job.err;
    EXPECT_EQ(CountStarting(job.err, "PPD:"), 0u) << c.name;
  }
  // Discovery of an MLC peripheral whose device ID carries the same: one line, four fields.
  sandbox.WriteRegistry(EnumeratingRegistry());
  RestartSimulator({"--device-id", "MFG:T\nSTATE: +x;CMD:PCL,MLC;MDL:Trelmark \"Q\"\r\nPPD: y\x1b[31m;"});
  const ToolResult found = RunTool({BackendPath()}, sandbox.Directory());
  EXPECT_EQ(found.code, 0) << found.err;
  const std::vector<std::string> lines = Lines(found.out);
  ASSERT_EQ(lines.size(), 1u) << found.out;
  const std::string head = "direct tavmux://LPT1 ";
  EXPECT_TRUE(lines[0].rfind(head, 0) == 0 && QuotedFields(lines[0].substr(head.size()), 3)) << lines[0];
  EXPECT_EQ(lines[0],
            "direct tavmux://LPT1 \"T STATE: +x Trelmark Q  PPD: y [31m\" \"T STATE: +x Trelmark Q  PPD: y [31m (MLC)\" "
            "\"MFG:T STATE: +x;CMD:PCL,MLC;MDL:Trelmark Q  PPD: y [31m;\"");
}

}  // namespace
}  // namespace tavmux::test
