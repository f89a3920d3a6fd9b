// The CUPS backend "tavmux": device URIs tavmux://LPTn[?socket=N].
//
// With no arguments it lists the MLC peripherals it finds, one discovery line each; with
// the job arguments (job-id user title copies options [file]) it sends the job through a
// stream channel and tells the scheduler how it goes on stderr.
#include <fcntl.h>
#include <pwd.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>

#include <tavmux/applet.h>

#include "cups_channels.h"
#include "cups_uri.h"
#include "host_core.h"
#include "interrupt.h"
#include "lock_watch.h"
#include "peripheral.h"
#include "progress.h"
#include "transfer.h"

namespace {

using namespace tavmux::host;

// The scheduler's backend exit codes.
constexpr int kBackendOk = 0;
constexpr int kBackendFailed = 1;
constexpr int kBackendStop = 4;
constexpr int kBackendRetry = 6;

void Say(const char* prefix, const std::string& text) {
  std::fputs(ControlLine(prefix, text).c_str(), stderr);
}

// Whom the job waits for, as an INFO line; while the holder is stopped the printer's state
// says so too, since nothing moves until somebody continues it.
constexpr const char* kStoppedHolderReason = "tavmux-lock-holder-stopped-warning";
bool stoppedHolderShown = false;  // only the thread that uses the module touches it

void SayLockWait(pid_t pid, bool stopped) {
  char text[96];
  if (pid != 0) Say("INFO", LockWaitText(pid, stopped, text, sizeof(text)));
  if (stopped != stoppedHolderShown) {
    std::fprintf(stderr, "STATE: %c%s\n", stopped ? '+' : '-', kStoppedHolderReason);
    stoppedHolderShown = stopped;
  }
}

// Only what answers now is offered: the database also remembers peripherals that have
// gone, and a queue made for one of them could never print.
int Discover() {
  if (TavmuxModuleReady() == 0) {
    Say("ERROR", std::string("the module is not ready: ") + ModuleFailureReason());
    return kBackendFailed;
  }
  AppletEnumPeripherals(kPeripheralClass, nullptr, nullptr, 0);
  std::set<std::string> offered;
  for (const Peripheral& peripheral : KnownPeripherals()) {
    const std::string port = CanonicalPort(peripheral.port);
    if (port.empty() || (peripheral.connectionType & kTransportConnection) == 0) continue;
    if (offered.count(port) != 0) continue;
    DeviceId id;
    std::string reason;
    if (!ReadDeviceId(port, id, reason)) {
      Say("DEBUG", port + " is not offered: " + reason);
      continue;
    }
    if (id.model.empty() || !id.mlc) {
      Say("DEBUG", port + " is not offered: what answers there is no MLC peripheral");
      continue;
    }
    offered.insert(port);
    std::printf("%s\n", DiscoveryLine(port, id).c_str());
  }
  std::fflush(stdout);
  return kBackendOk;
}

// A cancelled job (the scheduler sends SIGTERM) ends as the scheduler expects of it: the
// channel closed, no error, no alert, exit 0.
int Cancelled() {
  Say("DEBUG", "the job was cancelled (signal " + std::to_string(InterruptSignal()) +
                   "); the channel is closed");
  return kBackendOk;
}

std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? "user " + OneLine(entry->pw_name) : "uid " + std::to_string(uid);
}

int PrintJob(const CupsChannels& cups, const std::string& uri, const char* file, int copies) {
  CatchInterrupts();
  BackendTarget target;
  std::string problem;
  if (!ParseDeviceUri(uri, target, problem)) {
    Say("ERROR", "bad device URI \"" + uri + "\": " + problem);
    return kBackendStop;
  }
  int input = STDIN_FILENO;
  if (file != nullptr) {
    input = open(file, O_RDONLY | O_CLOEXEC);
    if (input < 0) {
      Say("ERROR", std::string("cannot open ") + file + ": " + std::strerror(errno));
      return kBackendFailed;
    }
  } else {
    copies = 1;  // the scheduler makes the copies of a job on standard input
  }
  const auto closeInput = [input]() {
    if (input != STDIN_FILENO) close(input);
  };
  if (TavmuxModuleReady() == 0) {
    Say("ERROR", std::string("the module is not ready: ") + ModuleFailureReason());
    closeInput();
    return kBackendFailed;
  }
  const LockWatch watch(SayLockWait);
  Host host;
  if (!StartHost(host)) {
    Say("ERROR", "the host window for the module's notices cannot be made");
    closeInput();
    return kBackendFailed;
  }
  std::fputs("STATE: +connecting-to-device\n", stderr);
  Say("INFO", "Connecting to " + target.port + " socket " + std::to_string(target.socket));
  JobPlan plan{cups, input, copies, ""};
  DeviceId id;
  std::string reason;
  if (ReadDeviceId(target.port, id, reason)) plan.deviceId = id.raw;
  Channel channel;
  Outcome outcome = OpenChannel(host, target.port, target.socket, kStreamKind, true, channel);
  std::fputs("STATE: -connecting-to-device\n", stderr);
  Progress progress;
  progress.startMs = NowMs();
  JobTally tally;
  if (outcome.code == 0 && !Interrupted()) {
    Say("INFO", "Sending data");
    outcome = RunJob(host, channel, plan, progress, tally);
  }
  CloseChannel(channel);
  StopHost(host);
  closeInput();
  if (Interrupted()) return Cancelled();
  if (tally.received != 0) {
    Say("DEBUG", std::to_string(tally.received) + " bytes came back from the peripheral: " +
                     std::to_string(tally.passedBack) + " went to the back channel, " +
                     std::to_string(tally.dropped) + " were dropped (no back channel, or nobody read it)");
  }
  if (outcome.code != 0) {
    if (outcome.code == EX_NOPERM) {
      // Retrying would fail the same way for ever: the queue stops, saying what to mend.
      outcome.message += " (the backend runs as " + UserName(geteuid()) +
                         ": give that user access to the port, then enable the queue again)";
    }
    Say("ERROR", outcome.message);
    std::fputs(AlertLine(outcome.message).c_str(), stderr);
    if (outcome.code == EX_NOPERM) return kBackendStop;
    if (outcome.code == EX_UNAVAILABLE || outcome.code == EX_TEMPFAIL) {
      std::fputs("STATE: +offline-report\n", stderr);
      return kBackendRetry;
    }
    return kBackendFailed;
  }
  std::fputs("STATE: -offline-report\n", stderr);
  Say("INFO", SummaryLine("sent", progress, target.port + " socket " + std::to_string(target.socket), "to"));
  return kBackendOk;
}

}  // namespace

int main(int argc, char** argv) {
  const CupsChannels cups = FindCupsChannels();
  if (argc == 1) return Discover();
  if (argc < 6 || argc > 7) {
    // argv[0] is the device URI when the scheduler starts the backend.
    std::fputs(("Usage: " + OneLine(argv[0]) + " job-id user title copies options [file]\n").c_str(), stderr);
    return kBackendFailed;
  }
  // The scheduler gives the URI in DEVICE_URI; argv[0] carries it too.
  const char* fromEnvironment = std::getenv("DEVICE_URI");
  const std::string uri = fromEnvironment != nullptr ? fromEnvironment : argv[0];
  const int copies = std::max(1, std::atoi(argv[4]));
  return PrintJob(cups, uri, argc == 7 ? argv[6] : nullptr, copies);
}
