// The subcommands of tavmux. Each returns a sysexits code; data goes to stdout,
// diagnostics to stderr.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavmux::host {

struct ListOptions {
  bool scan = false;
  std::string port;
  bool json = false;
};
struct IdOptions {
  std::string port;
  bool json = false;
};
struct SendOptions {
  std::string port;
  uint32_t socket = 2;
  std::string file = "-";
  bool quiet = false;
};
struct RecvOptions {
  std::string port;
  uint32_t socket = 0;
  bool packet = false;
  uint64_t count = 0;
  uint32_t timeoutMs = 0;
  std::string output;
  bool quiet = false;
};
struct StatusOptions {
  std::string port;
  bool json = false;
};
struct TraceOptions {
  std::string port;
  std::string pcapng;     // also write the packets here
  uint64_t count = 0;     // stop after N packets (0: never)
  uint64_t durationMs = 0;  // stop after MS ms (0: never)
  bool noTime = false;
};
struct TopOptions {
  std::string port;       // the port shown first ("" for all)
  double interval = 1.0;  // seconds between refreshes
  uint64_t iterations = 0;  // refreshes before it stops by itself (0: until q)
};
struct DbOptions {
  std::string action;  // list, add, remove
  std::string port;
  std::string model;
  uint32_t connectionType = 0x20;
  uint32_t entry = 0;
  bool json = false;
};
struct DemoOptions {
  std::string keep;  // a directory that receives the sample job and what the simulator saved
  bool quiet = false;
};

int RunList(const ListOptions& options);
int RunId(const IdOptions& options);
int RunSend(const SendOptions& options);
int RunRecv(const RecvOptions& options);
int RunStatus(const StatusOptions& options);
// Port index of "LPT1".."LPT3" (canonical), -1 for "".
int PortIndex(const std::string& port);
int RunDb(const DbOptions& options);
int RunTrace(const TraceOptions& options);
int RunTop(const TopOptions& options);
int RunDemo(const DemoOptions& options, const char* self);

struct DoctorOptions {
  bool json = false;
};
int RunDoctor(const DoctorOptions& options);

// True when the module attached; otherwise says why and gives false.
bool ModuleReadyOrSay();
// "tavmux: message" on stderr, made safe for a terminal.
void Say(const std::string& message);
// Says the message and gives the code.
int Fail(int code, const std::string& message);
// JSON on stdout; text that is not UTF-8 becomes U+FFFD instead of failing the output.
void PrintJson(const nlohmann::json& value);

}  // namespace tavmux::host
