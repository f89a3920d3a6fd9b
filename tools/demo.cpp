// demo: the whole main job against an embedded simulated peripheral, in a private
// directory and namespace that are gone afterwards.
//
// The module joins its namespace when it is loaded, before main: so the demo first makes
// its directory, sets the namespace, registry, database and port map for the run, and
// starts itself again with them; the second run does the work.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <tavmux/applet.h>

#include "commands.h"
#include "host_core.h"
#include "interrupt.h"
#include "peripheral.h"
#include "progress.h"
#include "transfer.h"

namespace tavmux::host {

namespace {

namespace fs = std::filesystem;

// Holds the path of the run's private directory; being set and not empty is also what tells
// RunDemo that it is the second run.
constexpr const char* kStageVariable = "TAVMUX_DEMO_STAGE";
// Serves twice: as the pattern given to the simulator and as the text the received answer must
// equal.
constexpr const char* kAnswer = "STATUS:READY;PAGES:0;TONER:OK;";
constexpr int kSimStartMs = 5000;
constexpr uint32_t kAnswerTimeoutMs = 5000;

// The registry of the run: enumeration on, and short poll intervals for a lively demo.
constexpr const char* kRegistry =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC]\n"
    "\"Enumerate\"=dword:00000001\n"
    "\"MinPollInterval\"=dword:00000032\n"
    "\"MaxPollInterval\"=dword:00000032\n";

// Builds 1200 numbered lines of 69 bytes with a form feed after every 60th, so 20 pages; with the
// two resets that is 82824 bytes. The numbers make each line differ, so a lost or swapped line
// shows in the final comparison.
std::string SampleJob() {
  // The literal is split because a hex escape takes every hex digit that follows, and "E" is one.
  std::string job = "\x1b" "E";  // printer reset
  for (int line = 1; line <= 1200; ++line) {
    job += fmt::format("tavmux demo, line {:04}: the quick brown fox jumps over the lazy dog\r\n", line);
    if (line % 60 == 0) job += "\f";
  }
  job += "\x1b" "E";
  return job;
}

// Flushed at once so that a step is shown before its work begins, even when the output is a pipe.
void Step(int number, const std::string& text) { std::printf("[%d] %s\n", number, text.c_str()); std::fflush(stdout); }

// TAVMUX_SIM, else the simulator beside this program, else from PATH. As root or set-id, a
// TAVMUX_SIM that someone else could have written is not run (and the demo says so).
std::string SimulatorPath() {
  // Starts as an empty string, so the test below has something to read when no reason is set.
  const char* ignored = "";
  const std::string given = TavmuxProgramFromEnvironment("TAVMUX_SIM", &ignored);
  if (!given.empty()) return given;
  if (ignored[0] != '\0') Say(std::string("tavmux: ") + ignored);
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    // For a program at /opt/b/tools/tavmux these are /opt/b/tools/tavmux-sim and
    // /opt/b/sim/tavmux-sim; the first that may be executed wins.
    for (const fs::path& candidate :
         {self.parent_path() / "tavmux-sim", self.parent_path().parent_path() / "sim" / "tavmux-sim"}) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return "tavmux-sim";  // from PATH
}

// -1 means no process and no descriptor; StopSimulator relies on both to know what there is to
// release.
struct Simulator {
  pid_t pid = -1;
  int output = -1;
};

// Starts the simulator and waits for its "listening" line.
bool StartSimulator(const fs::path& dir, Simulator& sim, std::string& reason) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  const std::string path = SimulatorPath();
  const std::string socket = (dir / "lpt1.sock").string();
  const std::string save = (dir / "received").string();
  if (mkdir(save.c_str(), 0700) != 0 && errno != EEXIST) {
    reason = "cannot make " + save + ": " + std::strerror(errno);
    return false;
  }
  const std::string answerBytes = std::to_string(std::strlen(kAnswer));
  // Socket 1 produces the answer and socket 2 takes the job, which must match the sockets RunStage
  // opens. The byte count comes from kAnswer, so it follows any change to the pattern.
  std::vector<std::string> args = {path, "--socket", socket, "--socket-mode", "1=produce,2=sink",
                                   "--save", save, "--produce-bytes", answerBytes,
                                   "--produce-pattern", kAnswer, "--die-with-parent"};
  const pid_t pid = fork();
  if (pid < 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The copy made by dup2 doesn't carry O_CLOEXEC, so it survives the exec while both original
    // pipe ends close.
    dup2(pipeFds[1], STDOUT_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Searches PATH only when the name has no slash, which is how the bare "tavmux-sim" from
    // SimulatorPath is found.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's writing end closed, a simulator that exits early, or an exec that fails with
  // 127, ends the pipe, and the read below returns 0 instead of waiting out the time limit.
  close(pipeFds[1]);
  // Set before the wait, so that after a failed start the caller can still stop and reap the
  // process through StopSimulator.
  sim = Simulator{pid, pipeFds[0]};
  std::string line;
  const uint64_t until = NowMs() + kSimStartMs;
  while (NowMs() < until) {
    pollfd ready{sim.output, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(until - NowMs())) <= 0) break;
    char c = 0;
    // One byte at a time, so nothing after the "listening" line is taken from the pipe.
    if (read(sim.output, &c, 1) != 1) break;
    if (c == '\n') {
      // Lines before the expected one are discarded, so the simulator may print others first.
      if (line.rfind("listening", 0) == 0) return true;
      line.clear();
    } else {
      line += c;
    }
  }
  reason = "the simulator (" + path + ") did not start";
  return false;
}

// Ends and reaps the simulator, then resets the record so that a second call does nothing. It also
// accepts a record that was never filled or only partly used.
void StopSimulator(Simulator& sim) {
  // The test matters: kill with pid -1 would signal every process this user may signal.
  if (sim.pid > 0) {
    kill(sim.pid, SIGTERM);
    int status = 0;
    waitpid(sim.pid, &status, 0);
  }
  // Closed only after the process is gone, so the simulator can't hit a broken pipe while it shuts
  // down.
  if (sim.output >= 0) close(sim.output);
  sim = Simulator{};
}

// A file that cannot be opened gives an empty string, which the comparison in RunStage then
// reports as a job that did not arrive intact.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The second run: everything of the demo, inside its private set-up.
int RunStage(const DemoOptions& options, const fs::path& dir) {
  CatchInterrupts();
  Simulator sim;
  std::string reason;
  int step = 1;
  Step(step++, "starting a simulated peripheral on " + (dir / "lpt1.sock").string() + ", mapped to LPT1");
  if (!StartSimulator(dir, sim, reason)) {
    StopSimulator(sim);
    return Fail(EX_UNAVAILABLE, reason);
  }

  Step(step++, "enumerating the ports");
  // The simulator must be listening by now, since the port map points LPT1 at its socket. Despite
  // its name, `found` is a result code: anything but 0 is treated as failure below.
  const uint32_t found = AppletEnumPeripherals(kPeripheralClass, nullptr, nullptr, 1);
  const std::vector<Peripheral> peripherals = KnownPeripherals();
  for (const Peripheral& peripheral : peripherals) {
    std::printf("    %s: %s (MLC)\n", peripheral.port.c_str(), peripheral.model.c_str());
  }
  if (found != 0 || peripherals.empty()) {
    StopSimulator(sim);
    return Fail(EX_UNAVAILABLE, "the enumeration found no MLC peripheral");
  }

  Host host;
  if (!StartHost(host)) {
    StopSimulator(sim);
    return EX_UNAVAILABLE;
  }
  const std::string job = SampleJob();
  Step(step++, fmt::format("sending a {}-byte sample job through a stream channel to LPT1 socket {}",
                           job.size(), kPrintSocket));
  Channel channel;
  // From here `outcome` carries the first failure through: later transfers are skipped when its
  // code is not 0, while the closing and stopping steps still run, and the failure is reported
  // after them.
  Outcome outcome = OpenChannel(host, "LPT1", kPrintSocket, kStreamKind, false, channel);
  Progress sent;
  sent.startUs = NowUs();
  // Derived from the microsecond value rather than read again, so both fields name the same
  // instant.
  sent.startMs = sent.startUs / 1000;
  sent.total = job.size();
  if (outcome.code == 0) {
    const ProgressSink sink = WantProgressBar(options.quiet) ? TerminalProgress() : ProgressSink{};
    outcome = SendBytes(host, channel, job.data(), job.size(), sent, sink);
    // Called after a failed send too, with true as the last argument to mark the final update.
    if (sink) sink(sent, true);
  }
  // Runs whatever the outcome was; the same variable is opened again for the answer.
  CloseChannel(channel);
  if (outcome.code == 0) std::printf("    %s\n", SummaryLine("sent", sent, "LPT1 socket 2", "to").c_str());

  std::string answer;
  if (outcome.code == 0) {
    Step(step++, "reading the peripheral's answer through a packet channel on LPT1 socket 1");
    outcome = OpenChannel(host, "LPT1", 1, kPacketKind, true, channel);
    Progress received;
    received.startUs = NowUs();
    received.startMs = received.startUs / 1000;
    if (outcome.code == 0) {
      const ReceiveLimits limits{1, kAnswerTimeoutMs};
      // The answer may come in several pieces; they are appended in order, and `answer` outlives
      // the call that holds the reference to it.
      outcome = Receive(host, channel, limits, received, [&answer](const unsigned char* data, std::size_t size) {
        answer.append(reinterpret_cast<const char*>(data), size);
        return true;
      });
    }
    CloseChannel(channel);
    if (outcome.code == 0) std::printf("    answer: \"%s\" (%zu bytes)\n", answer.c_str(), answer.size());
  }
  StopHost(host);

  Step(step++, "stopping the simulator and comparing what it received");
  // Waits for the simulator to exit, so the saved job can no longer change when it is read below.
  StopSimulator(sim);
  if (outcome.code != 0) return Fail(outcome.code, outcome.message);
  std::vector<fs::path> saved;
  std::error_code error;
  // If the directory can't be opened the loop has no items, and the count check below reports 0
  // jobs.
  for (const auto& item : fs::directory_iterator(dir / "received", error)) saved.push_back(item.path());
  if (saved.size() != 1) {
    return Fail(EX_SOFTWARE, fmt::format("the simulator saved {} jobs, expected 1", saved.size()));
  }
  const std::string arrived = ReadFile(saved.front());
  // Written before the comparison, so that a job that arrived damaged leaves both files behind to
  // be compared.
  if (!options.keep.empty()) {
    fs::create_directories(options.keep, error);
    if (!WriteFile(fs::path(options.keep) / "sample-job.bin", job) ||
        !WriteFile(fs::path(options.keep) / "received-job.bin", arrived)) {
      return Fail(EX_CANTCREAT, "cannot write into " + options.keep);
    }
  }
  if (arrived != job) {
    return Fail(EX_SOFTWARE, fmt::format("the job did not arrive intact: {} bytes sent, {} saved",
                                         job.size(), arrived.size()));
  }
  if (answer != kAnswer) return Fail(EX_SOFTWARE, "the answer is not the one the peripheral sent");
  std::printf("demo done: the %zu-byte job arrived byte for byte, and the answer came back (%zu bytes)\n",
              job.size(), answer.size());
  return EX_OK;
}

}  // namespace

// Runs once in each process. The first run prepares the directory and environment, starts this
// program again and waits; the second finds the stage variable set, does the work and returns its
// code, which the first passes on.
int RunDemo(const DemoOptions& options, const char* self) {
  (void)self;  // the demo run starts from /proc/self/exe, whatever name this was called by
  if (!options.keep.empty()) {
    // A directory the results cannot go into fails the demo before it runs, not after.
    std::error_code error;
    fs::create_directories(options.keep, error);
    if (error || access(options.keep.c_str(), W_OK | X_OK) != 0) {
      // errno belongs to access() and is used only when create_directories reported no error,
      // since access() is not called otherwise.
      const std::string why = error ? error.message() : std::strerror(errno);
      return Fail(EX_CANTCREAT, "cannot write into " + options.keep + ": " + why);
    }
  }
  if (const char* stage = std::getenv(kStageVariable); stage != nullptr && stage[0] != '\0') {
    const fs::path dir = stage;
    const int code = RunStage(options, dir);
    std::error_code error;
    // Done after RunStage has returned, on success and failure alike, when the simulator has been
    // stopped and no longer uses the directory.
    fs::remove_all(dir, error);
    return code;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tavmux-demo.XXXXXX";
  // mkdtemp replaces the six X's in place and makes the directory with mode 0700, so `pattern`
  // holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Fail(EX_CANTCREAT, "cannot make a private directory: " + std::string(std::strerror(errno)));
  }
  const fs::path dir = pattern;
  if (!WriteFile(dir / "registry.reg", kRegistry)) {
    fs::remove_all(dir);
    return Fail(EX_CANTCREAT, "cannot write the demo's registry file");
  }
  // These are set before the fork so that the child inherits them and they are in place when the
  // module loads after the exec.
  setenv(kStageVariable, dir.c_str(), 1);
  // The process ID keeps demos that run at the same time in separate namespaces.
  setenv("TAVMUX_NAMESPACE", fmt::format("demo-{}", getpid()).c_str(), 1);
  setenv("TAVMUX_REGISTRY", (dir / "registry.reg").c_str(), 1);
  setenv("TAVMUX_PERIPHERAL_DB", (dir / "peripherals.db").c_str(), 1);
  // For example LPT1=sim:/tmp/tavmux-demo.ab12CD/lpt1.sock; the file name must stay the one
  // StartSimulator passes to the simulator.
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + (dir / "lpt1.sock").string()).c_str(), 1);
  std::vector<std::string> args = {"tavmux", "demo"};
  if (!options.keep.empty()) {
    args.push_back("--keep");
    args.push_back(fs::absolute(options.keep).string());
  }
  if (options.quiet) args.push_back("--quiet");
  // Holds pointers into the strings of `args`, so `args` must not change from here until the exec.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A child, not an exec: this process leaves its own namespace the ordinary way, at exit.
  // Ctrl-C reaches the child from the terminal; this process waits for it to clean up.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  const pid_t child = fork();
  if (child == 0) {
    // An ignored signal stays ignored across an exec, so without these two lines the second run
    // would start with both ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv("/proc/self/exe", argv.data());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which are the
    // parent's to run and flush.
    _exit(EX_OSERR);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    fs::remove_all(dir);
    return Fail(EX_OSERR, std::string("cannot start the demo run: ") + std::strerror(errno));
  }
  std::error_code error;
  fs::remove_all(dir, error);  // the run removes it; this covers a run that was killed
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention for a run ended by a signal: SIGKILL, 9, gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace tavmux::host
