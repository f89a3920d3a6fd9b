/*
 * Moves bytes and packets between the host and a peripheral socket, and turns each failure into a
 * sysexits code with a message for the user. OpenChannel fills a Channel whose handle the read and
 * write calls use until CloseChannel gives it back. WriteNow and ReadNow make single attempts that
 * may move nothing. SendBytes and Receive build loops on them, calling AwaitPeripheral when an
 * attempt moves nothing and checking for an interrupt on each turn. SendStream feeds SendBytes
 * from a file descriptor.
 */
#include "transfer.h"

#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>


#include <tavmux/mlc.h>

#include "interrupt.h"
#include "peripheral.h"

namespace tavmux::host {

namespace {

// Lengths cross the module's interface as 16-bit counts.
constexpr int32_t kLargestTransfer = 0xFFFF;
constexpr uint64_t kProgressEveryMs = 200;

struct ResultName {
  int32_t code;
  const char* text;
};
// The declared size must equal the number of rows. A larger one would add entries with code 0 and
// a null text, and ResultText(0) would then build a string from a null pointer.
constexpr std::array<ResultName, 22> kResultNames{{
    {MLC_ERR_BAD_PORT, "the port cannot be opened"},
    {MLC_ERR_BAD_KIND, "bad channel kind"},
    {MLC_ERR_BAD_WINDOW, "the notice window is not a window"},
    {MLC_ERR_NO_HOST_SOCKET, "no free host socket of that kind on the port"},
    {MLC_ERR_CONFIG_SOCKET, "the peripheral refused or did not answer the socket configuration"},
    {MLC_ERR_LINK, "the port or the link failed"},
    {MLC_ERR_INIT, "the peripheral refused or did not answer the link start (Init)"},
    {MLC_ERR_BUFFER, "a shared buffer cannot be made"},
    {MLC_ERR_LENGTH, "bad length"},
    {MLC_ERR_BAD_CHANNEL, "the channel is gone"},
    {MLC_ERR_NO_RING, "the channel has no receive ring"},
    {MLC_ERR_OPEN_CHANNEL, "the peripheral refused or did not answer the channel open"},
    {MLC_ERR_CLOSE_CHANNEL, "the channel close did not complete"},
    {MLC_ERR_BUFFER_SHORT, "a packet longer than the buffer"},
    {MLC_ERR_NO_PACKET, "no packet held"},
    {MLC_ERR_TIMEOUT, "timed out"},
    {MLC_ERR_WRITE, "writing to the port failed"},
    {MLC_ERR_WOULD_WAIT, "the packet cannot go out at once"},
    {MLC_ERR_WINDOW, "a window cannot be made"},
    {MLC_ERR_NO_SOCKET_ENTRY, "no free socket entry on the port"},
    {MLC_ERR_NO_STREAM_CHANNEL, "no free stream channel"},
    {MLC_ERR_NO_PACKET_CHANNEL, "no free packet channel"},
}};

// Sorts a failed open by what the caller can do: a shortage of sockets or channels may pass, so it
// is worth a retry; a bad argument, buffer or window is a fault on this side; the rest counts as
// an unavailable peripheral. OpenChannel handles MLC_ERR_BAD_PORT itself and does not send it
// here.
int OpenFailureCode(int32_t result) {
  switch (result) {
    case MLC_ERR_NO_HOST_SOCKET:
    case MLC_ERR_NO_SOCKET_ENTRY:
    case MLC_ERR_NO_STREAM_CHANNEL:
    case MLC_ERR_NO_PACKET_CHANNEL: return EX_TEMPFAIL;
    case MLC_ERR_BAD_KIND:
    case MLC_ERR_BAD_WINDOW:
    case MLC_ERR_BUFFER:
    case MLC_ERR_WINDOW: return EX_SOFTWARE;
    default: return EX_UNAVAILABLE;
  }
}

// A port that does not open: unavailable, unless this user may not reach it.
int PortFailureCode(const std::string& reason) {
  return IsPermissionFailure(reason) ? EX_NOPERM : EX_UNAVAILABLE;
}

std::string Where(const Channel& channel) {
  return channel.port + " socket " + std::to_string(channel.socket);
}

// A read or write the module refused: its code, or the offline port that refused it at once.
Outcome TransferFailure(const std::string& doing, const TransferOptions& options) {
  // A refusal that left options.result at its initial 0 carries no module code, and is told as an
  // offline port.
  return Outcome{EX_IOERR, doing + " failed: " +
                               (options.result < 0 ? ResultText(options.result)
                                                   : std::string("the port is offline"))};
}

// Follows the shell convention of 128 plus the signal number, so SIGINT (2) gives 130. The
// transfer loops return this without touching the handle; calling CloseChannel stays with the
// caller.
Outcome InterruptedOutcome() {
  return Outcome{128 + InterruptSignal(), "interrupted; the channel is closed"};
}

void Report(Progress& progress, const ProgressSink& sink, uint64_t& lastReportMs) {
  if (!sink) return;
  const uint64_t now = NowMs();
  // With a last report at 1000 ms, a call at 1150 is dropped and one at 1200 goes through.
  if (now - lastReportMs < kProgressEveryMs) return;
  lastReportMs = now;
  sink(progress, false);
}

}  // namespace

std::string ResultText(int32_t result) {
  for (const ResultName& name : kResultNames) {
    if (name.code == result) return std::string(name.text) + " (" + std::to_string(result) + ")";
  }
  return "an unknown failure (result " + std::to_string(result) + ")";
}

Outcome OpenChannel(Host& host, const std::string& port, uint32_t socket, int kind, bool forReading,
                    Channel& channel) {
  // Reset first, so that a failed open leaves a null handle, which CloseChannel accepts, while
  // port and socket are already there for Where to name in the messages.
  channel = Channel{nullptr, port, socket, kind};
  std::string reason;
  const uint32_t peripheral = FindPeripheral(port, reason);
  if (peripheral == 0) return Outcome{PortFailureCode(reason), port + ": " + reason};

  ChannelOpenParams params{};
  params.result = 0;
  params.kind = static_cast<uint8_t>(kind);
  uint16_t bufferSize = 0xFFFF;  // the module rounds it to what the socket allows
  params.bufferSize = forReading ? &bufferSize : nullptr;
  params.notifyWindow = host.window;
  params.notifyMessage = kNoticeMessage;
  params.notifyParam = socket;
  ChannelHandle* handle = nullptr;
  const uint32_t rc = AppletOpenChannel(peripheral, socket, 0, &params, &handle);
  // Both conditions are needed: a zero return with a null handle is treated as a failure too.
  if (rc == 0 && handle != nullptr) {
    channel.handle = handle;
    return Outcome{};
  }
  if (params.result < 0) {
    // The module's open of the port failed in this thread: the port library says why.
    const std::string why =
        params.result == MLC_ERR_BAD_PORT ? PortOpenFailure(port) : ResultText(params.result);
    // The same text serves twice: it is shown to the user and tells PortFailureCode whether
    // permission was the cause.
    const int code = params.result == MLC_ERR_BAD_PORT ? PortFailureCode(why) : OpenFailureCode(params.result);
    return Outcome{code, "cannot open a channel to " + Where(channel) + ": " + why};
  }
  return Outcome{EX_TEMPFAIL, "cannot open a channel to " + Where(channel) +
                                  ": the port is offline after a failure (it is probed again "
                                  "30 s after it) or its shared channel is gone"};
}

void CloseChannel(Channel& channel) {
  // Clearing the handle afterwards makes a second close do nothing.
  if (channel.handle != nullptr) AppletCloseChannel(channel.handle);
  channel.handle = nullptr;
}

Outcome WriteNow(Channel& channel, const unsigned char* data, std::size_t size, std::size_t& written) {
  // A larger size is cut, not refused. With 262144 bytes to send, the first call offers 65535, and
  // the caller must come back for what remains.
  int32_t length = static_cast<int32_t>(std::min<std::size_t>(size, kLargestTransfer));
  TransferOptions options{0, 0, TAVMUX_NO_TIME_LIMIT};
  const uint32_t rc = AppletWriteChannel(channel.handle, data, &length, &options);
  // Zero written together with code 0 means that nothing could go out now, which SendBytes takes
  // as its cue to wait. A failure also sets it to 0.
  written = rc == 0 && length > 0 ? static_cast<std::size_t>(length) : 0;
  return rc == 0 ? Outcome{} : TransferFailure("writing to " + Where(channel), options);
}

Outcome ReadNow(Channel& channel, unsigned char* buffer, std::size_t size, std::size_t& got) {
  int32_t length = static_cast<int32_t>(std::min<std::size_t>(size, kLargestTransfer));
  TransferOptions options{0, 0, TAVMUX_NO_TIME_LIMIT};
  const uint32_t rc = AppletReadChannel(channel.handle, buffer, &length, &options);
  got = rc == 0 && length > 0 ? static_cast<std::size_t>(length) : 0;
  return rc == 0 ? Outcome{} : TransferFailure("reading from " + Where(channel), options);
}

Outcome SendBytes(Host& host, Channel& channel, const void* data, std::size_t size,
                  Progress& progress, const ProgressSink& sink) {
  const auto* from = static_cast<const unsigned char*>(data);
  std::size_t left = size;
  uint64_t lastReportMs = 0;
  while (left != 0) {
    // Checked before each attempt, so an interrupt can stop the job part way; progress.bytes then
    // holds what has already gone into the channel.
    if (Interrupted()) return InterruptedOutcome();
    std::size_t length = 0;
    Outcome written = WriteNow(channel, from, left, length);
    if (written.code != 0) return written;
    if (length > 0) {
      from += length;
      left -= length;
      progress.bytes += static_cast<uint64_t>(length);
      progress.lastUs = NowUs();
      Report(progress, sink, lastReportMs);
      continue;
    }
    // No credit: the peripheral's grant comes in as input, which wakes the turn. A progress
    // bar is redrawn at its pace even while the peripheral holds the job up.
    host.notices.credit = false;
    AwaitPeripheral(host, sink ? static_cast<int>(kProgressEveryMs) : -1);
    Report(progress, sink, lastReportMs);
  }
  return Outcome{};
}

Outcome SendStream(Host& host, Channel& channel, int input, uint64_t total, Progress& progress,
                   const ProgressSink& sink) {
  progress.total = total;
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    if (Interrupted()) return InterruptedOutcome();
    const ssize_t got = read(input, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal can break off the read. Going round again lets the check above decide whether it
      // was an interrupt that ends the job.
      if (errno == EINTR) continue;
      return Outcome{EX_IOERR, std::string("reading the input failed: ") + std::strerror(errno)};
    }
    if (got == 0) break;
    Outcome sent = SendBytes(host, channel, buffer.data(), static_cast<std::size_t>(got), progress, sink);
    if (sent.code != 0) return sent;
  }
  // The closing call comes only after the whole input has been sent; an error or interrupt returns
  // earlier without it.
  if (sink) sink(progress, true);
  return Outcome{};
}

Outcome Receive(Host& host, Channel& channel, const ReceiveLimits& limits, Progress& progress,
                const std::function<bool(const unsigned char*, std::size_t)>& deliver) {
  std::vector<unsigned char> buffer(kLargestTransfer);
  // Starting from now makes the timeout also cover the wait for the first data.
  uint64_t lastDataMs = NowMs();
  for (;;) {
    if (Interrupted()) return InterruptedOutcome();
    const uint64_t done = channel.kind == kPacketKind ? progress.packets : progress.bytes;
    if (limits.count != 0 && done >= limits.count) return Outcome{};
    std::size_t length = buffer.size();
    // Only streams are cut to the remaining count, so no byte past the limit is taken: for 70000,
    // the first read asks for 65535 and, if that is filled, the next for 4465. Packets keep the
    // full buffer, since their limit counts packets, not bytes.
    if (channel.kind == kStreamKind && limits.count != 0) {
      length = static_cast<std::size_t>(std::min<uint64_t>(limits.count - done, length));
    }
    host.notices.data = false;
    host.notices.packet = false;
    // One variable is both limit and result: the size goes in by value, and the count comes back
    // by reference.
    Outcome read = ReadNow(channel, buffer.data(), length, length);
    if (read.code != 0) return read;
    if (length > 0) {
      // The message relies on errno, so deliver should leave it set when it returns false.
      if (!deliver(buffer.data(), length)) {
        return Outcome{EX_IOERR, std::string("writing the output failed: ") + std::strerror(errno)};
      }
      progress.bytes += static_cast<uint64_t>(length);
      if (channel.kind == kPacketKind) ++progress.packets;
      progress.lastUs = NowUs();
      lastDataMs = NowMs();
      continue;
    }
    // Looked at only once a read comes back empty, so data still held by the channel is delivered
    // before the reset ends the transfer.
    if (host.notices.reset) return Outcome{EX_IOERR, "the link of " + channel.port + " was reset"};
    const uint64_t quiet = NowMs() - lastDataMs;
    if (limits.timeoutMs != 0 && quiet >= limits.timeoutMs) {
      // Without a count, silence is the normal end of the transfer; with one, it means the
      // requested amount did not arrive.
      if (limits.count == 0) return Outcome{};
      return Outcome{EX_TEMPFAIL, "timed out after " + std::to_string(limits.timeoutMs) +
                                      " ms without data from " + Where(channel)};
    }
    // Waits only for the rest of the pause: with a 5000 ms limit and 1200 ms quiet, 3800. The
    // check above keeps the difference above zero, and waking without data does not restart the
    // pause.
    AwaitPeripheral(host, limits.timeoutMs != 0 ? static_cast<int>(limits.timeoutMs - quiet) : -1);
  }
}

}  // namespace tavmux::host
