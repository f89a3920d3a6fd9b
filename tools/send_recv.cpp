// send and recv: one channel, one direction, driven by the host loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "host_core.h"
#include "interrupt.h"
#include "lock_watch.h"
#include "progress.h"
#include "transfer.h"

namespace tavmux::host {

namespace {

// write() may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
// other 6. A signal that interrupts it before anything was written leads to a retry, not to a
// failure. A size of 0 succeeds without a call.
bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string Where(const std::string& port, uint32_t socket) {
  return port + " socket " + std::to_string(socket);
}

}  // namespace

int RunSend(const SendOptions& options) {
  int input = STDIN_FILENO;
  // 0 stands for an unknown size, as with a pipe; the progress line then shows no percentage and
  // no time left.
  uint64_t total = 0;
  if (options.file != "-") {
    input = open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) return Fail(EX_NOINPUT, "cannot open " + options.file + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (fstat(input, &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      if (input != STDIN_FILENO) close(input);
      return Fail(EX_NOINPUT, "cannot send " + options.file + ": it is a directory");
    }
    // Standard input redirected from a regular file gets its size here as well.
    if (S_ISREG(info.st_mode)) total = static_cast<uint64_t>(info.st_size);
  }

  CatchInterrupts();
  // Declared before the host so that it outlives it: waits for the lock while the host starts or
  // stops are reported too.
  const LockWatch watch(SayLockWaitOnStderr);
  Host host;
  if (!StartHost(host)) {
    if (input != STDIN_FILENO) close(input);
    return EX_UNAVAILABLE;
  }
  Channel channel;
  // A failed open does not return early. It skips the transfer and goes through the same closing
  // steps as a finished one.
  Outcome outcome = OpenChannel(host, options.port, options.socket, kStreamKind, false, channel);
  Progress progress;
  // The clock starts once the open has returned, so the time it took does not lower the reported
  // rate.
  progress.startUs = NowUs();
  progress.startMs = progress.startUs / 1000;
  if (outcome.code == 0) {
    const ProgressSink sink = WantProgressBar(options.quiet) ? TerminalProgress() : ProgressSink{};
    outcome = SendStream(host, channel, input, total, progress, sink);
    // Ends the line of a bar that may still be on the screen, so that the error message starts on
    // a line of its own.
    if (outcome.code != 0 && sink) std::fputs("\n", stderr);
  }
  // The channel goes before the host it was opened on, and both before the outcome is reported.
  CloseChannel(channel);
  StopHost(host);
  if (input != STDIN_FILENO) close(input);
  if (outcome.code != 0) return Fail(outcome.code, outcome.message);
  if (!options.quiet) {
    std::fprintf(stderr, "%s\n", SummaryLine("sent", progress, Where(options.port, options.socket), "to").c_str());
  }
  return EX_OK;
}

int RunRecv(const RecvOptions& options) {
  int output = STDOUT_FILENO;
  if (!options.output.empty() && options.output != "-") {
    // The file is created or emptied before the port is tried, so earlier contents are gone even
    // when the channel then fails to open.
    output = open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (output < 0) {
      return Fail(EX_CANTCREAT, "cannot write " + options.output + ": " + std::strerror(errno));
    }
  }
  CatchInterrupts();
  const LockWatch watch(SayLockWaitOnStderr);
  Host host;
  if (!StartHost(host)) {
    if (output != STDOUT_FILENO) close(output);
    return EX_UNAVAILABLE;
  }
  Channel channel;
  const int kind = options.packet ? kPacketKind : kStreamKind;
  Outcome outcome = OpenChannel(host, options.port, options.socket, kind, true, channel);
  Progress progress;
  progress.startUs = NowUs();
  progress.startMs = progress.startUs / 1000;
  if (outcome.code == 0) {
    const ReceiveLimits limits{options.count, options.timeoutMs};
    // The callback's false is how Receive learns that the output can take no more.
    outcome = Receive(host, channel, limits, progress, [output](const unsigned char* data, std::size_t size) {
      return WriteAll(output, data, size);
    });
  }
  CloseChannel(channel);
  StopHost(host);
  // Some file systems report a failed write only at close(), so its result counts. An earlier
  // failure keeps its own code and message, and standard output is not closed here.
  if (output != STDOUT_FILENO && close(output) != 0 && outcome.code == 0) {
    outcome = Outcome{EX_IOERR, "cannot write " + options.output + ": " + std::strerror(errno)};
  }
  if (outcome.code != 0) return Fail(outcome.code, outcome.message);
  if (!options.quiet) {
    std::fprintf(stderr, "%s\n",
                 SummaryLine("received", progress, Where(options.port, options.socket), "from").c_str());
  }
  return EX_OK;
}

}  // namespace tavmux::host
