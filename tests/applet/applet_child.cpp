// A second process of the namespace that calls the applet exports. It joins the module,
// prints "ready", then runs one command per line read from the FIFO named by argv[1] and
// prints one answer line each:
//   begin NAME | end NAME  -> the export's result
//   many N                 -> N begins at once, then "many done"
//   fewer N                -> N ends (name MLC), then "fewer done"
//   open PERIPHERAL SOCKET -> "open RESULT CHANNELID" (hex id, of a stream channel)
//   close                  -> closes every handle this child opened: "close RESULT"
//   write N                -> N bytes ('w') through the last handle opened, without waiting:
//                             "write RESULT OPTIONS-RESULT LENGTH"
//   readwait N             -> a read of N bytes through the last handle, waiting without a time
//                             limit (MLCSetup first, for the wait window class): "readwait RESULT OPTIONS-RESULT LENGTH TEXT" (TEXT: the
//                             buffer up to its first zero byte, "-" when empty)
//   quit                   -> leaves the module and exits
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applet/applet.h"
#include "module/module.h"
#include "support/command_child.h"

namespace {

using namespace tavmux;
using tavmux::test::Answer;

std::vector<ChannelHandle*> handles;

void Run(const std::string& line) {
  char command[32] = {};
  char name[64] = {};
  const int fields = std::sscanf(line.c_str(), "%31s %63s", command, name);
  const std::string word = fields >= 2 ? name : "";
  if (std::strcmp(command, "begin") == 0) {
    Answer(std::to_string(AppletTransportBegin(word.c_str())));
  } else if (std::strcmp(command, "end") == 0) {
    Answer(std::to_string(AppletTransportEnd(word.c_str())));
  } else if (std::strcmp(command, "many") == 0) {
    for (long i = std::stol(word); i > 0; --i) AppletTransportBegin("MLC");
    Answer("many done");
  } else if (std::strcmp(command, "fewer") == 0) {
    for (long i = std::stol(word); i > 0; --i) AppletTransportEnd("MLC");
    Answer("fewer done");
  } else if (std::strcmp(command, "open") == 0) {
    unsigned long peripheral = 0;
    unsigned long socket = 0;
    std::sscanf(line.c_str(), "%*s %lu %lu", &peripheral, &socket);
    uint16_t size = 4096;
    ChannelOpenParams params{};
    params.kind = 1;
    params.bufferSize = &size;
    ChannelHandle* handle = nullptr;
    const uint32_t result = AppletOpenChannel(static_cast<uint32_t>(peripheral),
                                              static_cast<uint32_t>(socket), 0, &params, &handle);
    ChannelHandle copy{};
    if (handle != nullptr && FindChannelHandle(handle, &copy)) handles.push_back(handle);
    char out[64];
    std::snprintf(out, sizeof(out), "open %u %x", result, static_cast<unsigned>(copy.channelId));
    Answer(out);
  } else if (std::strcmp(command, "write") == 0 || std::strcmp(command, "readwait") == 0) {
    const bool write = command[0] == 'w';
    int32_t length = static_cast<int32_t>(std::stol(word));
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, write ? 'w' : '\0');
    TransferOptions options{0, write ? 0u : 1u, 0xFFFFFFFFu};
    // A waiting read needs this process's wait window class; the test holds the host window.
    if (!write) (void)MLCSetup(0);
    const uint32_t result =
        handles.empty() ? 0xFFFFFFFFu
        : write ? AppletWriteChannel(handles.back(), buffer.data(), &length, &options)
                : AppletReadChannel(handles.back(), buffer.data(), &length, &options);
    std::string out = std::string(command) + " " + std::to_string(result) + " " +
                      std::to_string(options.result) + " " + std::to_string(length);
    if (!write) out += std::string(" ") + (buffer[0] == '\0' ? "-" : buffer.data());
    Answer(out);
  } else if (std::strcmp(command, "close") == 0) {
    uint32_t result = 0;
    for (ChannelHandle* handle : handles) result |= AppletCloseChannel(handle);
    handles.clear();
    Answer("close " + std::to_string(result));
  } else {
    Answer("unknown " + line);
  }
}

}  // namespace

int main(int argc, char** argv) { return tavmux::test::RunCommandChild(argc, argv, Run); }
