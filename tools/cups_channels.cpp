#include "cups_channels.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cups/sidechannel.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cups_uri.h"
#include "interrupt.h"
#include "peripheral.h"

namespace tavmux::host {

namespace {

constexpr int kBackChannelFd = 3;  // where the scheduler gives a backend the back channel
constexpr std::size_t kInputChunk = 64 * 1024;
// What the peripheral sent is held for a back-channel reader that is slow, up to this
// much; past it, and when there is no reader, it is dropped rather than left in the
// channel's ring: a peripheral that cannot send may stop taking the job.
constexpr std::size_t kBackHeld = 64 * 1024;
// A pipe write of at most PIPE_BUF bytes to a pipe that polls writable does not block.
constexpr std::size_t kBackPiece = PIPE_BUF;
constexpr double kSideChannelTimeoutS = 1.0;

struct Job {
  Host* host = nullptr;
  Channel* channel = nullptr;
  Progress* progress = nullptr;
  JobTally* tally = nullptr;
  const JobPlan* plan = nullptr;
  CupsChannels cups;  // a channel that fails is forgotten
  int copiesLeft = 1;
  bool inputEnded = false;
  std::vector<unsigned char> out;  // read from the input, not yet in the channel: [outAt, end)
  std::size_t outAt = 0;
  std::vector<unsigned char> back;  // from the peripheral, not yet on the back channel
  bool readRing = true;             // the ring may hold bytes: read it at the next turn
  bool drainWanted = false;         // a drain request waits for the input sent so far
  // What the last look at the descriptors found.
  bool inputReady = false;
  bool sideReady = false;
  bool backWritable = false;
};

bool IsLocalStreamSocket(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return false;
  size = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && type == SOCK_STREAM &&
         domain == AF_UNIX;
}

bool IsWritablePipe(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
}

// Looks at the descriptors the job waits on, for at most `timeoutMs` (-1: until one is
// ready): beside the module's in one turn of the host loop when `host` is given.
void Watch(Job& job, Host* host, int timeoutMs) {
  std::array<pollfd, 3> watched{};
  nfds_t count = 0;
  int inputAt = -1;
  int sideAt = -1;
  int backAt = -1;
  if (!job.inputEnded && job.outAt == job.out.size()) {
    inputAt = static_cast<int>(count);
    watched[count++] = pollfd{job.plan->input, POLLIN, 0};
  }
  if (job.cups.side >= 0 && !job.drainWanted) {
    sideAt = static_cast<int>(count);
    watched[count++] = pollfd{job.cups.side, POLLIN, 0};
  }
  if (job.cups.back >= 0 && !job.back.empty()) {
    backAt = static_cast<int>(count);
    watched[count++] = pollfd{job.cups.back, POLLOUT, 0};
  }
  for (pollfd& entry : watched) entry.revents = 0;
  if (host != nullptr) {
    RunHostTurn(*host, timeoutMs, std::span<pollfd>(watched.data(), count));
  } else if (poll(watched.data(), count, timeoutMs) <= 0) {
    for (pollfd& entry : watched) entry.revents = 0;
  }
  const auto seen = [&](int at, short events) {
    return at >= 0 && (watched[static_cast<std::size_t>(at)].revents & events) != 0;
  };
  job.inputReady = seen(inputAt, POLLIN | POLLHUP | POLLERR);
  job.sideReady = seen(sideAt, POLLIN | POLLHUP | POLLERR);
  job.backWritable = seen(backAt, POLLOUT | POLLHUP | POLLERR);
}

// The input's next piece; at its end the next copy starts, or the input has ended.
Outcome ReadInput(Job& job) {
  job.out.resize(kInputChunk);
  job.outAt = 0;
  const ssize_t got = read(job.plan->input, job.out.data(), job.out.size());
  if (got < 0) {
    job.out.clear();
    if (errno == EINTR || errno == EAGAIN) return Outcome{};
    return Outcome{EX_IOERR, std::string("reading the job failed: ") + std::strerror(errno)};
  }
  job.out.resize(static_cast<std::size_t>(got));
  if (got > 0) return Outcome{};
  if (job.copiesLeft > 1) {
    --job.copiesLeft;
    if (lseek(job.plan->input, 0, SEEK_SET) != 0) {
      return Outcome{EX_IOERR, std::string("cannot rewind the job: ") + std::strerror(errno)};
    }
    return Outcome{};
  }
  job.inputEnded = true;
  return Outcome{};
}

// Job bytes into the channel, as far as its credit goes. True when any went.
bool SendSome(Job& job, Outcome& outcome) {
  if (job.outAt == job.out.size()) return false;
  std::size_t written = 0;
  outcome = WriteNow(*job.channel, job.out.data() + job.outAt, job.out.size() - job.outAt, written);
  job.outAt += written;
  job.progress->bytes += written;
  return written != 0;
}

// What the peripheral sent, out of the ring. A read that finds the ring empty arms the
// channel's data notice, so the ring is read again when that comes, not at every turn.
bool ReceiveSome(Job& job, Outcome& outcome) {
  if (job.host->notices.data) job.readRing = true;
  job.host->notices.data = false;
  if (!job.readRing) return false;
  std::array<unsigned char, 16384> piece{};
  std::size_t got = 0;
  outcome = ReadNow(*job.channel, piece.data(), piece.size(), got);
  if (got == 0) {
    job.readRing = false;
    return false;
  }
  job.tally->received += got;
  const std::size_t kept = job.cups.back < 0 ? 0 : std::min(got, kBackHeld - std::min(kBackHeld, job.back.size()));
  job.back.insert(job.back.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(kept));
  job.tally->dropped += got - kept;
  return true;
}

// Held bytes onto the back channel, one piece a turn that cannot block.
bool PassBack(Job& job) {
  if (job.cups.back < 0 || job.back.empty() || !job.backWritable) return false;
  job.backWritable = false;
  const std::size_t size = std::min(job.back.size(), kBackPiece);
  const ssize_t put = cupsBackChannelWrite(reinterpret_cast<const char*>(job.back.data()), size, 0.0);
  if (put <= 0) {
    if (errno != EPIPE && errno != EBADF) return false;  // tried again when it polls writable
    // The reader is gone: from now on what comes back is dropped.
    job.tally->dropped += job.back.size();
    job.back.clear();
    job.cups.back = -1;
    return false;
  }
  job.back.erase(job.back.begin(), job.back.begin() + put);
  job.tally->passedBack += static_cast<uint64_t>(put);
  return true;
}

void Answer(cups_sc_command_t command, cups_sc_status_t status, const std::string& data = "") {
  cupsSideChannelWrite(command, status, data.data(), static_cast<int>(data.size()), kSideChannelTimeoutS);
}

// A drain is answered once everything the input held when it came has gone into the
// channel: nothing read is left unsent, and the input has nothing more waiting now (a
// fresh look: a writer's piece may have come in only in part).
void AnswerDrainWhenDone(Job& job) {
  if (!job.drainWanted || job.outAt != job.out.size()) return;
  if (!job.inputEnded) {
    pollfd input{job.plan->input, POLLIN, 0};
    if (poll(&input, 1, 0) > 0 && (input.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      job.inputReady = true;
      return;
    }
  }
  job.drainWanted = false;
  Answer(CUPS_SC_CMD_DRAIN_OUTPUT, CUPS_SC_STATUS_OK);
}

// One request of the side channel, answered from the link.
void ServeSideChannel(Job& job) {
  if (!job.sideReady) return;
  job.sideReady = false;
  cups_sc_command_t command = CUPS_SC_CMD_NONE;
  cups_sc_status_t status = CUPS_SC_STATUS_NONE;
  std::array<char, 2048> data{};
  int length = static_cast<int>(data.size());
  if (cupsSideChannelRead(&command, &status, data.data(), &length, kSideChannelTimeoutS) != 0) {
    // At the end of the socket every filter has closed its end: nobody asks any more.
    char next = 0;
    const ssize_t peeked = recv(job.cups.side, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) job.cups.side = -1;
    return;
  }
  const bool waiting = job.outAt != job.out.size();
  switch (command) {
    case CUPS_SC_CMD_GET_DEVICE_ID: {
      // The port is asked afresh where it can be; while this process holds the link's
      // port open the port library refuses a second open, and the ID read when the job
      // began is the answer.
      DeviceId id;
      std::string reason;
      if (ReadDeviceId(job.channel->port, id, reason)) {
        Answer(command, CUPS_SC_STATUS_OK, id.raw);
      } else if (!job.plan->deviceId.empty()) {
        Answer(command, CUPS_SC_STATUS_OK, job.plan->deviceId);
      } else {
        Answer(command, CUPS_SC_STATUS_NO_RESPONSE);
      }
      break;
    }
    case CUPS_SC_CMD_GET_STATE:
      Answer(command, CUPS_SC_STATUS_OK,
             std::string(1, static_cast<char>(CUPS_SC_STATE_ONLINE | (waiting ? CUPS_SC_STATE_BUSY : 0))));
      break;
    case CUPS_SC_CMD_GET_CONNECTED:
      Answer(command, CUPS_SC_STATUS_OK,
             std::string(1, static_cast<char>(job.channel->handle != nullptr ? CUPS_SC_CONNECTED
                                                                             : CUPS_SC_NOT_CONNECTED)));
      break;
    case CUPS_SC_CMD_GET_BIDI:
      Answer(command, CUPS_SC_STATUS_OK, std::string(1, static_cast<char>(CUPS_SC_BIDI_SUPPORTED)));
      break;
    case CUPS_SC_CMD_DRAIN_OUTPUT:
      job.drainWanted = true;
      AnswerDrainWhenDone(job);
      break;
    default:
      Answer(command, CUPS_SC_STATUS_NOT_IMPLEMENTED);
      break;
  }
}

}  // namespace

CupsChannels FindCupsChannels() {
  CupsChannels found;
  if (IsLocalStreamSocket(CUPS_SC_FD)) found.side = CUPS_SC_FD;
  if (IsWritablePipe(kBackChannelFd)) found.back = kBackChannelFd;
  return found;
}

Outcome RunJob(Host& host, Channel& channel, const JobPlan& plan, Progress& progress, JobTally& tally) {
  Job job;
  job.host = &host;
  job.channel = &channel;
  job.progress = &progress;
  job.tally = &tally;
  job.plan = &plan;
  job.cups = plan.cups;
  job.copiesLeft = plan.copies;
  job.inputReady = true;  // the first turn reads without a look: a file polls ready anyway
  Outcome outcome;
  for (;;) {
    if (Interrupted()) break;
    bool moved = false;
    if (job.outAt == job.out.size() && !job.inputEnded && job.inputReady) {
      job.inputReady = false;
      outcome = ReadInput(job);
      if (outcome.code != 0) break;
      moved = true;
    }
    moved = SendSome(job, outcome) || moved;
    if (outcome.code != 0) break;
    moved = ReceiveSome(job, outcome) || moved;
    if (outcome.code != 0) break;
    moved = PassBack(job) || moved;
    ServeSideChannel(job);
    AnswerDrainWhenDone(job);
    if (job.inputEnded && job.outAt == job.out.size()) break;

    // Sleeps only when nothing moved: then only a descriptor (the job's, the module's, an
    // interrupt) can bring more.
    Watch(job, &host, moved ? 0 : -1);
  }
  if (Interrupted()) return Outcome{128 + InterruptSignal(), "the job was cancelled"};
  if (outcome.code != 0) {
    if (job.drainWanted) Answer(CUPS_SC_CMD_DRAIN_OUTPUT, CUPS_SC_STATUS_IO_ERROR);
    return outcome;
  }
  // What came back by the end and the back channel takes now.
  Outcome last;
  job.readRing = true;
  ReceiveSome(job, last);
  Watch(job, nullptr, 0);
  while (PassBack(job)) Watch(job, nullptr, 0);
  tally.dropped += job.back.size();
  return outcome;
}

}  // namespace tavmux::host
