// doctor: what is set up and what is wrong with it, part by part: the registry file line by
// line, the port map, each port, the object directory, the database and the CUPS backend.
//
// Every check uses the exports the other commands use (the registry report is the module's
// own reader), so that doctor sees what they see. Exit 0 when nothing is wrong; else 78 when
// a configuration is wrong, or 69 when the configuration is sound and something it names is
// unavailable; the problems are listed last.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <tavmux/host.h>
#include <tavmux/kestra.h>
#include <tavmux/morven.h>
#include <tavmux/registry.h>

#include "commands.h"
#include "peripheral.h"

namespace tavmux::host {

namespace {

constexpr std::array<const char*, 3> kPorts = {"LPT1", "LPT2", "LPT3"};
constexpr const char* kBackendName = "tavmux";
// Where Debian's CUPS reads backends, when neither cups-config nor pkg-config says.
constexpr const char* kDefaultCupsBackendDirectory = "/usr/lib/cups/backend";

struct Problem {
  int code;  // EX_CONFIG or EX_UNAVAILABLE
  std::string text;
};

// What doctor found, as the JSON it prints; the text form is written from the same record.
struct Findings {
  nlohmann::json report = nlohmann::json::object();
  std::vector<Problem> problems;
  std::vector<std::string> lines;  // the text form, in order
};

void Line(Findings& found, const std::string& text) { found.lines.push_back(text); }

void Trouble(Findings& found, int code, const std::string& text) {
  found.problems.push_back(Problem{code, text});
}

const char* StateName(int32_t state) {
  switch (state) {
    case TAVMUX_REGISTRY_READ: return "read";
    case TAVMUX_REGISTRY_MISSING: return "missing (an empty registry)";
    case TAVMUX_REGISTRY_NOT_REGULAR: return "not a regular file (read as empty)";
    case TAVMUX_REGISTRY_TOO_LARGE: return "too large (read as empty)";
    case TAVMUX_REGISTRY_UNREADABLE: return "unreadable (read as empty)";
    case TAVMUX_REGISTRY_NOT_REGISTRY: return "not a registry file (read as empty)";
    default: return "in an unknown state";
  }
}

void CollectLine(const TavmuxRegistryLine* line, void* context) {
  auto* lines = static_cast<nlohmann::json*>(context);
  lines->push_back({{"line", line->line},
                    {"skipped", line->skipped != 0},
                    {"text", line->text},
                    {"reason", line->reason},
                    {"key", line->key},
                    {"value", line->valueName}});
}

void CheckRegistry(Findings& found) {
  std::string path(4096, '\0');
  nlohmann::json lines = nlohmann::json::array();
  const int32_t state = TavmuxRegistryCheck(&CollectLine, &lines, path.data(), static_cast<uint32_t>(path.size()));
  path.resize(path.find('\0'));
  Line(found, "registry file " + path + ": " + StateName(state));
  nlohmann::json skipped = nlohmann::json::array();
  for (const nlohmann::json& line : lines) {
    if (!line["skipped"].get<bool>()) continue;
    skipped.push_back(line);
    const std::string text = fmt::format("line {} skipped: {}: {}", line["line"].get<uint32_t>(),
                                         line["reason"].get<std::string>(), line["text"].get<std::string>());
    Line(found, "  " + text);
    Trouble(found, EX_CONFIG, path + " " + text);
  }
  if (state != TAVMUX_REGISTRY_READ && state != TAVMUX_REGISTRY_MISSING) {
    Trouble(found, EX_CONFIG, path + " is " + StateName(state));
  }
  const std::string off = EnumerationOffReason();
  Line(found, "  enumeration: " + (off.empty() ? std::string("on") : "off: " + off));
  found.report["registry"] = {{"path", path},
                              {"state", StateName(state)},
                              {"readable", state == TAVMUX_REGISTRY_READ},
                              {"skipped", skipped},
                              {"enumeration", off.empty()},
                              {"enumeration_reason", off}};
}

struct MappedPort {
  std::string port;
  std::string entry;  // "sim:/run/a.sock"
};

std::vector<MappedPort> CheckPortMap(Findings& found) {
  const char* variable = std::getenv("TAVMUX_PORTS");
  const bool fromVariable = variable != nullptr && variable[0] != '\0';
  Line(found, std::string("port map (from ") + (fromVariable ? "TAVMUX_PORTS" : "the registry file") + "):");
  std::vector<MappedPort> mapped;
  nlohmann::json ports = nlohmann::json::array();
  for (const char* port : kPorts) {
    std::string text(4096, '\0');
    const int32_t result = VCOMM_DescribePort(port, text.data(), static_cast<uint32_t>(text.size()));
    text.resize(text.find('\0'));
    // A wrong entry's reason begins with the port's name, which the lines below give already.
    if (result < 0 && text.rfind(std::string(port) + ": ", 0) == 0) text.erase(0, std::strlen(port) + 2);
    ports.push_back({{"port", port}, {"mapped", result == 1}, {result == 1 ? "entry" : "reason", text}});
    if (result == 1) {
      Line(found, std::string("  ") + port + ": " + text);
      mapped.push_back(MappedPort{port, text});
      // A simulator socket is named by an absolute path: a relative one depends on where
      // the program happens to run.
      if (text.rfind("sim:", 0) == 0 && text.compare(4, 1, "/") != 0) {
        Trouble(found, EX_CONFIG, std::string(port) + ": the sim: path \"" + text.substr(4) + "\" is not absolute");
      }
    } else {
      Line(found, std::string("  ") + port + ": " + (result == 0 ? "" : "wrong: ") + text);
      if (result < 0) Trouble(found, EX_CONFIG, std::string(port) + ": " + text);
    }
  }
  if (mapped.empty()) Trouble(found, EX_CONFIG, "no port is mapped to a back-end");
  found.report["port_map"] = {{"source", fromVariable ? "TAVMUX_PORTS" : "registry"}, {"ports", ports}};
  return mapped;
}

void CheckPorts(Findings& found, const std::vector<MappedPort>& mapped) {
  Line(found, "ports:");
  nlohmann::json ports = nlohmann::json::array();
  for (const MappedPort& entry : mapped) {
    DeviceId id;
    std::string reason;
    const bool answered = ReadDeviceId(entry.port, id, reason);
    nlohmann::json item{{"port", entry.port}, {"reachable", answered}};
    if (answered) {
      item["device_id"] = id.raw;
      item["model"] = id.model;
      item["mlc"] = id.mlc;
      Line(found, fmt::format("  {}: reachable, device ID {}; model {}, MLC {}", entry.port, id.raw,
                              id.model.empty() ? "none" : id.model, id.mlc ? "yes" : "no"));
      if (!id.mlc) Line(found, "    (" + entry.port + " answers, but not as an MLC peripheral)");
    } else {
      item["reason"] = reason;
      Line(found, "  " + entry.port + ": not reachable: " + reason);
      Trouble(found, EX_UNAVAILABLE, entry.port + ": " + reason);
    }
    ports.push_back(item);
  }
  found.report["ports"] = ports;
}

void CheckObjectDirectory(Findings& found) {
  const bool ready = TavmuxModuleReady() != 0;
  const std::string directory = TavmuxObjectDirectory();
  const std::string failure = TavmuxModuleFailure();
  if (ready) {
    Line(found, "object directory " + directory + ": usable");
  } else {
    Line(found, "object directory: the module is not ready: " + failure);
    Trouble(found, EX_CONFIG, "the module is not ready: " + failure);
  }
  found.report["object_directory"] = {{"ready", ready}, {"path", directory}, {"reason", failure}};
}

// Returns how many peripherals of this transport the database holds.
std::size_t CheckDatabase(Findings& found) {
  std::vector<KestraEntryInfo> entries;
  if (!AllEntries(entries)) {
    const std::string why = KestraLastError();
    Line(found, "database: cannot be read: " + why);
    Trouble(found, EX_CONFIG, "the peripheral database cannot be read: " + why);
    found.report["database"] = {{"readable", false}, {"reason", why}};
    return 0;
  }
  const std::vector<Peripheral> known = KnownPeripherals();
  Line(found, fmt::format("database: {} {}, {} of this transport", entries.size(),
                          entries.size() == 1 ? "entry" : "entries", known.size()));
  nlohmann::json peripherals = nlohmann::json::array();
  for (const Peripheral& peripheral : known) {
    Line(found, "  " + peripheral.port + ": " + peripheral.model);
    peripherals.push_back({{"entry", peripheral.entry}, {"port", peripheral.port}, {"model", peripheral.model}});
  }
  found.report["database"] = {{"readable", true}, {"entries", entries.size()}, {"peripherals", peripherals}};
  return known.size();
}

// The first line a program prints, or "" when it cannot be run. No shell: the arguments go
// to the program as they are.
std::string FirstLineOf(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char chunk[512];
  for (;;) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) break;  // a program that hangs does not hang doctor
    const ssize_t got = read(fds[0], chunk, sizeof(chunk));
    if (got <= 0 || out.size() > 4096) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  out = out.substr(0, out.find('\n'));
  return out;
}

// Where CUPS looks for backends: cups-config's server directory, else pkg-config's, else
// Debian's.
std::string CupsBackendDirectory(std::string& source) {
  std::string serverbin = FirstLineOf({"cups-config", "--serverbin"});
  source = "cups-config --serverbin";
  if (serverbin.empty()) {
    serverbin = FirstLineOf({"pkg-config", "--variable=cups_serverbin", "cups"});
    source = "pkg-config cups_serverbin";
  }
  if (!serverbin.empty() && serverbin[0] == '/') return serverbin + "/backend";
  source = "the default";
  return kDefaultCupsBackendDirectory;
}

// Whether `uid` (with its groups) may open `path` for reading and writing, by its mode bits.
bool MayReadWrite(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups) {
  if (uid == 0) return true;
  if (info.st_uid == uid) return (info.st_mode & S_IRUSR) != 0 && (info.st_mode & S_IWUSR) != 0;
  for (gid_t group : groups) {
    if (group == info.st_gid) return (info.st_mode & S_IRGRP) != 0 && (info.st_mode & S_IWGRP) != 0;
  }
  return (info.st_mode & S_IROTH) != 0 && (info.st_mode & S_IWOTH) != 0;
}

// Whether the backend's user reaches a mapped port, and if not, why.
std::string WhyUserCannotReach(const MappedPort& entry, uid_t uid, const std::vector<gid_t>& groups,
                               const std::string& user) {
  const std::size_t colon = entry.entry.find(':');
  const std::string scheme = entry.entry.substr(0, colon);
  const std::string target = entry.entry.substr(colon + 1);
  struct stat info {};
  if (scheme == "sim") {
    // The port library speaks only to a simulator of its own user, and the socket belongs to
    // the user who serves it.
    if (stat(target.c_str(), &info) != 0) return "there is no socket at " + target;
    if (info.st_uid != uid) {
      return fmt::format("the simulator's socket {} belongs to uid {}, and the port library speaks "
                         "only to a simulator run by its own user ({}); run tavmux-sim as {}",
                         target, info.st_uid, user, user);
    }
    return "";
  }
  if (scheme == "parport" || scheme == "usb") {
    if (target.rfind("serial=", 0) == 0) return "";  // a device found by its serial number: any node
    if (stat(target.c_str(), &info) != 0) return "there is no device " + target;
    if (!MayReadWrite(info, uid, groups)) {
      return fmt::format("{} (mode {:04o}, uid {}, gid {}) is not readable and writable by {}", target,
                         info.st_mode & 07777, info.st_uid, info.st_gid, user);
    }
    return "";
  }
  return "";
}

void CheckCupsBackend(Findings& found, const std::vector<MappedPort>& mapped) {
  std::string source;
  const std::string directory = CupsBackendDirectory(source);
  const std::string path = directory + "/" + kBackendName;
  nlohmann::json report{{"directory", directory}, {"directory_from", source}, {"path", path}};
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    Line(found, "CUPS backend: not installed at " + path + " (where CUPS looks, from " + source + ")");
    report["installed"] = false;
    found.report["cups_backend"] = report;
    return;
  }
  report["installed"] = true;
  report["mode"] = fmt::format("{:04o}", info.st_mode & 07777);
  // CUPS runs a backend as root when it is readable and executable by its owner only, and as
  // its unprivileged user otherwise; it refuses one that others may change.
  const bool asRoot = (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  std::string user = "lp";
  const passwd* account = asRoot ? getpwuid(0) : getpwnam("lp");
  if (asRoot) user = "root";
  Line(found, fmt::format("CUPS backend {} (from {}): mode {:04o}, runs as {}", path, source, info.st_mode & 07777, user));
  report["runs_as"] = user;
  if (!S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    Trouble(found, EX_CONFIG, path + " is not an executable file");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || info.st_uid != 0) {
    Trouble(found, EX_CONFIG, fmt::format("{} must belong to root and be writable by nobody else "
                                          "(uid {}, mode {:04o}); CUPS will not run it",
                                          path, info.st_uid, info.st_mode & 07777));
  }
  nlohmann::json reach = nlohmann::json::array();
  if (account == nullptr) {
    Trouble(found, EX_CONFIG, "the backend would run as " + user + ", and there is no such user");
  } else {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) count = 0;
    groups.resize(static_cast<std::size_t>(count));
    for (const MappedPort& entry : mapped) {
      const std::string why = WhyUserCannotReach(entry, account->pw_uid, groups, user);
      reach.push_back({{"port", entry.port}, {"reaches", why.empty()}, {"reason", why}});
      Line(found, "  " + entry.port + ": " + (why.empty() ? user + " reaches it" : user + " cannot reach it: " + why));
      if (!why.empty()) Trouble(found, EX_UNAVAILABLE, "the CUPS backend (as " + user + ") cannot reach " + entry.port + ": " + why);
    }
  }
  report["ports"] = reach;
  found.report["cups_backend"] = report;
}

}  // namespace

int RunDoctor(const DoctorOptions& options) {
  Findings found;
  CheckRegistry(found);
  const std::vector<MappedPort> mapped = CheckPortMap(found);
  CheckPorts(found, mapped);
  CheckObjectDirectory(found);
  const std::size_t known = CheckDatabase(found);
  if (!found.report["registry"]["enumeration"].get<bool>() && known == 0) {
    Trouble(found, EX_CONFIG,
            "enumeration is off and the database knows no peripheral: nothing can be reached "
            "(" + found.report["registry"]["enumeration_reason"].get<std::string>() + ")");
  }
  CheckCupsBackend(found, mapped);

  int code = EX_OK;
  nlohmann::json problems = nlohmann::json::array();
  for (const Problem& problem : found.problems) {
    if (problem.code == EX_CONFIG || code == EX_OK) code = problem.code;
    problems.push_back({{"code", problem.code}, {"problem", problem.text}});
  }
  found.report["problems"] = problems;
  found.report["exit"] = code;
  if (options.json) {
    PrintJson(found.report);
    return code;
  }
  for (const std::string& line : found.lines) std::printf("%s\n", ForTerminal(line).c_str());
  if (found.problems.empty()) {
    std::printf("all is well\n");
    return code;
  }
  std::printf("problems:\n");
  for (const Problem& problem : found.problems) {
    std::printf("  [%d] %s\n", problem.code, ForTerminal(problem.text).c_str());
  }
  return code;
}

}  // namespace tavmux::host
