// The CUPS backend "tavmux": device URIs tavmux://LPTn[?socket=N].
//
// With no arguments it lists the MLC peripherals it finds, one discovery line each; with
// the job arguments (job-id user title copies options [file]) it sends the job through a
// stream channel and tells the scheduler how it goes on stderr.
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include <tavmux/applet.h>

#include "cups_uri.h"
#include "host_core.h"
#include "interrupt.h"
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

int Discover() {
  if (TavmuxModuleReady() == 0) {
    std::fprintf(stderr, "ERROR: the module is not ready: %s\n", ModuleFailureReason());
    return kBackendFailed;
  }
  AppletEnumPeripherals(kPeripheralClass, nullptr, nullptr, 0);
  for (const Peripheral& peripheral : KnownPeripherals()) {
    const std::string port = CanonicalPort(peripheral.port);
    if (port.empty() || (peripheral.connectionType & kTransportConnection) == 0) continue;
    DeviceId id;
    std::string reason;
    const bool answered = ReadDeviceId(port, id, reason);
    std::printf("%s\n", DiscoveryLine(port, peripheral.model, answered ? &id : nullptr).c_str());
  }
  std::fflush(stdout);
  return kBackendOk;
}

int PrintJob(const std::string& uri, const char* file, int copies) {
  BackendTarget target;
  std::string problem;
  if (!ParseDeviceUri(uri, target, problem)) {
    std::fprintf(stderr, "ERROR: bad device URI \"%s\": %s\n", uri.c_str(), problem.c_str());
    return kBackendStop;
  }
  int input = STDIN_FILENO;
  if (file != nullptr) {
    input = open(file, O_RDONLY | O_CLOEXEC);
    if (input < 0) {
      std::fprintf(stderr, "ERROR: cannot open %s: %s\n", file, std::strerror(errno));
      return kBackendFailed;
    }
  } else {
    copies = 1;  // the scheduler makes the copies of a job on standard input
  }
  CatchInterrupts();
  Host host;
  if (!StartHost(host)) {
    if (input != STDIN_FILENO) close(input);
    return kBackendFailed;
  }
  std::fprintf(stderr, "STATE: +connecting-to-device\n");
  std::fprintf(stderr, "INFO: Connecting to %s socket %u\n", target.port.c_str(), target.socket);
  Channel channel;
  Outcome outcome = OpenChannel(host, target.port, target.socket, kStreamKind, false, channel);
  std::fprintf(stderr, "STATE: -connecting-to-device\n");
  Progress progress;
  progress.startMs = NowMs();
  if (outcome.code == 0) {
    std::fprintf(stderr, "INFO: Sending data\n");
    for (int copy = 0; copy < copies && outcome.code == 0; ++copy) {
      if (copy != 0 && lseek(input, 0, SEEK_SET) != 0) {
        outcome = Outcome{EX_IOERR, std::string("cannot rewind the job: ") + std::strerror(errno)};
        break;
      }
      outcome = SendStream(host, channel, input, 0, progress, ProgressSink{});
    }
  }
  CloseChannel(channel);
  StopHost(host);
  if (input != STDIN_FILENO) close(input);
  if (outcome.code != 0) {
    std::fprintf(stderr, "ERROR: %s\n", outcome.message.c_str());
    std::string alert = outcome.message;  // a quote would end the attribute's value early
    std::replace(alert.begin(), alert.end(), '"', '\'');
    std::replace(alert.begin(), alert.end(), '\\', '/');
    std::fprintf(stderr, "ATTR: printer-alert-description=\"%s\"\n", alert.c_str());
    if (outcome.code == EX_UNAVAILABLE || outcome.code == EX_TEMPFAIL) {
      std::fprintf(stderr, "STATE: +offline-report\n");
      return kBackendRetry;
    }
    return kBackendFailed;
  }
  std::fprintf(stderr, "STATE: -offline-report\n");
  std::fprintf(stderr, "INFO: %s\n",
               SummaryLine("sent", progress, target.port + " socket " + std::to_string(target.socket), "to").c_str());
  return kBackendOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return Discover();
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }
  // The scheduler gives the URI in DEVICE_URI; argv[0] carries it too.
  const char* fromEnvironment = std::getenv("DEVICE_URI");
  const std::string uri = fromEnvironment != nullptr ? fromEnvironment : argv[0];
  const int copies = std::max(1, std::atoi(argv[4]));
  return PrintJob(uri, argc == 7 ? argv[6] : nullptr, copies);
}
