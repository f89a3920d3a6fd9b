// A host process that holds channels of LPT1 open while a test looks at them from outside.
// It prints "ready", then runs one command per line of the FIFO named by argv[1], answering
// each on standard output once it is done:
//   open NAME stream|packet SOCKET  -> "opened NAME" or "failed NAME: why"
//   write NAME BYTES                -> "wrote NAME BYTES" once all of them went out (the
//                                      pattern byte k = k mod 251); while credit lacks the
//                                      answer waits, and other commands still run
//   pace NAME BYTES_PER_SECOND      -> "pacing NAME": from now on writes at that rate
//   read NAME BYTES                 -> "read NAME BYTES" once that many came in
//   drain NAME                      -> "draining NAME": from now on reads all that comes
//   wait-read NAME MS               -> "wait-read NAME RC RESULT": one read that waits up
//                                      to MS ms in the module, as a blocking host reads
//   quit                            -> closes every channel, ends the host, exits 0
// Between commands it keeps the host loop turning, as a real host does.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tavmux/applet.h>

#include "host_core.h"
#include "transfer.h"

namespace {

using namespace tavmux::host;

struct Held {
  Channel channel;
  uint64_t toWrite = 0;   // bytes of the current write still to go
  uint64_t written = 0;   // pattern position
  uint64_t wantRead = 0;  // bytes the current read waits for; 0 when none
  uint64_t read = 0;
  double pace = 0;        // bytes per second, 0 when not pacing
  uint64_t paceStartMs = 0;
  uint64_t pacedFrom = 0;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::vector<unsigned char> PatternFrom(uint64_t at, std::size_t n) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((at + i) % 251);
  return bytes;
}

// Moves what credit lets out now, and reads what has come.
void Advance(const std::string& name, Held& held) {
  uint64_t due = held.toWrite;
  if (held.pace > 0) {
    const uint64_t allowed =
        held.pacedFrom + static_cast<uint64_t>(held.pace * static_cast<double>(NowMs() - held.paceStartMs) / 1000.0);
    due = allowed > held.written ? allowed - held.written : 0;
  }
  if (due > 0) {
    const std::vector<unsigned char> bytes = PatternFrom(held.written, static_cast<std::size_t>(std::min<uint64_t>(due, 65535)));
    std::size_t written = 0;
    const Outcome outcome = WriteNow(held.channel, bytes.data(), bytes.size(), written);
    if (outcome.code != 0) {
      Say("failed " + name + ": " + outcome.message);
      held.toWrite = 0;
      held.pace = 0;
      return;
    }
    held.written += written;
    if (held.pace == 0) {
      held.toWrite -= written;
      if (held.toWrite == 0) Say("wrote " + name + " " + std::to_string(held.written));
    }
  }
  if (held.wantRead > held.read) {
    std::vector<unsigned char> buffer(65535);
    std::size_t got = 0;
    const Outcome outcome = ReadNow(held.channel, buffer.data(), buffer.size(), got);
    if (outcome.code != 0) {
      Say("failed " + name + ": " + outcome.message);
      held.wantRead = 0;
      return;
    }
    held.read += got;
    if (held.read >= held.wantRead) {
      Say("read " + name + " " + std::to_string(held.read));
      held.wantRead = 0;
    }
  }
}

void Run(Host& host, std::map<std::string, Held>& held, const std::string& line) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb >> name;
  if (verb == "open") {
    std::string kind;
    uint32_t socket = 0;
    words >> kind >> socket;
    Held& entry = held[name];
    const Outcome outcome =
        OpenChannel(host, "LPT1", socket, kind == "packet" ? kPacketKind : kStreamKind, true, entry.channel);
    Say(outcome.code == 0 ? "opened " + name : "failed " + name + ": " + outcome.message);
    return;
  }
  auto found = held.find(name);
  if (found != held.end() && verb == "wait-read") {
    uint32_t ms = 0;
    words >> ms;
    std::vector<unsigned char> buffer(65535);
    int32_t length = static_cast<int32_t>(buffer.size());
    TransferOptions options{0, 1, ms};
    const uint32_t rc = AppletReadChannel(found->second.channel.handle, buffer.data(), &length, &options);
    Say("wait-read " + name + " " + std::to_string(rc) + " " + std::to_string(options.result));
    return;
  }
  if (found == held.end()) {
    Say("failed " + name + ": no such channel");
    return;
  }
  uint64_t amount = 0;
  words >> amount;
  if (verb == "write") found->second.toWrite += amount;
  if (verb == "read") found->second.wantRead = found->second.read + amount;
  if (verb == "drain") {
    found->second.wantRead = UINT64_MAX;
    Say("draining " + name);
  }
  if (verb == "pace") {
    found->second.pace = static_cast<double>(amount);
    found->second.paceStartMs = NowMs();
    found->second.pacedFrom = found->second.written;
    Say("pacing " + name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Host host;
  if (!StartHost(host)) return 3;
  const int fifo = open(argv[1], O_RDWR | O_NONBLOCK);
  if (fifo < 0) return 4;
  std::map<std::string, Held> held;
  Say("ready");
  std::string pending;
  bool quit = false;
  while (!quit) {
    char buffer[256];
    for (ssize_t n; (n = read(fifo, buffer, sizeof(buffer))) > 0;) pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "quit") quit = true;
      else Run(host, held, line);
    }
    for (auto& [name, entry] : held) Advance(name, entry);
    // Sleeps on the module and the command pipe; 20 ms at most, for the paced writers.
    pollfd watch{fifo, POLLIN, 0};
    RunHostTurn(host, 20, std::span<pollfd>(&watch, 1));
  }
  for (auto& [name, entry] : held) CloseChannel(entry.channel);
  StopHost(host);
  close(fifo);
  Say("done");
  return 0;
}
