// The CUPS backend under a real scheduler: a private cupsd (its own directory,
// configuration and socket, never the machine's own) with a raw queue whose device URI is
// tavmux://LPT1, served by tavmux-sim. Skipped, saying why, where cupsd cannot start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

  ToolResult Client(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-h", Socket()});
    return RunTool(argv, sandbox.Directory());
  }
};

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
