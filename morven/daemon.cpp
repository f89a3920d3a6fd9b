// Starting tavmux-portd on demand and finding the running one (see daemon.h).
//
// Starts are serialised per device by an exclusive lock on a file beside the socket, held
// from the look at the socket until the new daemon listens, so racing opens in several
// processes end with one daemon. A socket that nobody answers on is a dead daemon's: the new
// daemon replaces it. A socket or directory of another user is refused, never used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tavmux/morven.h>

#include "daemon.h"
#include "platform/platform.h"

extern char** environ;

#ifndef TAVMUX_PORTD_INSTALLED
#define TAVMUX_PORTD_INSTALLED "/usr/local/bin/tavmux-portd"
#endif

namespace tavmux::morven {

namespace {

constexpr int kStartTimeoutMs = 10000;  // a daemon that neither listens nor says why by then
constexpr int kLockTimeoutMs = 15000;   // another process starting the same daemon
constexpr const char* kIdleExitMs = "3000";

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// The program to start: TAVMUX_PORTD when set (tests, a build tree), else the installed one.
// A privileged process takes TAVMUX_PORTD only when root alone can have made the program;
// *ignored says so otherwise.
std::string DaemonProgram(std::string* ignored) {
  const std::string given = platform::ProgramFromEnvironment("TAVMUX_PORTD", ignored);
  return given.empty() ? TAVMUX_PORTD_INSTALLED : given;
}

// What the daemon finds in its environment: a fixed PATH, the locale and time zone, the
// TAVMUX_ settings (the program-naming ones aside) and the sanitizers' options (read by
// instrumented test builds only); nothing for the dynamic loader, no home, shell or other
// program paths.
std::vector<std::string> DaemonEnvironment() {
  static constexpr const char* kKept[] = {"LANG",         "LC_ALL",        "LC_CTYPE",     "LC_MESSAGES", "TZ",
                                          "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  std::vector<std::string> environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    bool keep = name.starts_with("TAVMUX_") && name != "TAVMUX_PORTD" && name != "TAVMUX_SIM";
    for (const char* kept : kKept) keep = keep || name == kept;
    if (keep && name.size() < text.size()) environment.emplace_back(text);
  }
  return environment;
}

bool CheckOurs(const std::string& path, const struct stat& st, bool directory, std::string* reason) {
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISSOCK(st.st_mode)) {
    *reason = path + (directory ? " is not a directory" : " is not a socket") + "; not using it";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *reason = path + " belongs to another user (uid " + std::to_string(st.st_uid) + "); not using it";
    return false;
  }
  if (directory && (st.st_mode & 077) != 0) {
    *reason = path + " is open to other users; not using it";
    return false;
  }
  return true;
}

enum class Probe { Live, Dead, Missing, Refused };

// Whether a daemon answers on the socket.
Probe ProbeSocket(const std::string& path, std::string* reason) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Probe::Missing;
    *reason = path + ": " + std::strerror(errno);
    return Probe::Refused;
  }
  if (!CheckOurs(path, st, false, reason)) return Probe::Refused;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = std::string("socket: ") + std::strerror(errno);
    return Probe::Refused;
  }
  const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return live ? Probe::Live : Probe::Dead;
}

// Waits for the exclusive lock on `fd`, bounded.
bool LockWithin(int fd, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (NowMs() >= deadline) return false;
    SleepMs(5);
  }
  return true;
}

// Starts the daemon detached from this process (its own session, not our child) and reads
// what it says until it listens or gives up. Its first line is "listening PATH" or its reason.
bool StartDaemon(std::string_view device, const std::string& socketPath, std::string* reason) {
  std::string setting;
  const std::string program = DaemonProgram(&setting);
  if (access(program.c_str(), X_OK) != 0) {
    *reason = "cannot run the port daemon " + program + ": " + std::strerror(errno);
    if (!setting.empty())
      *reason += " (" + setting + ")";
    else
      *reason += " (TAVMUX_PORTD names another one, e.g. the tavmux-portd of a build tree)";
    return false;
  }
  std::vector<std::string> environment = DaemonEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    *reason = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const std::string deviceText(device);
  const pid_t child = fork();
  if (child < 0) {
    *reason = std::string("fork: ") + std::strerror(errno);
    close(output[0]);
    close(output[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    if (fork() != 0) _exit(0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    closefrom(3);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* argv[] = {program.c_str(), "--device", deviceText.c_str(), "--socket", socketPath.c_str(),
                          "--foreground", "--idle-exit", kIdleExitMs, nullptr};
    execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
    const char failed[] = "tavmux-portd: cannot be started\n";
    [[maybe_unused]] const ssize_t ignored = write(1, failed, sizeof(failed) - 1);
    _exit(127);
  }
  close(output[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::string said;
  const int64_t deadline = NowMs() + kStartTimeoutMs;
  bool ended = false;
  while (said.find('\n') == std::string::npos && !ended) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd fd{output[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(output[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      said.append(chunk, static_cast<size_t>(n));
    }
  }
  close(output[0]);
  const std::string line = said.substr(0, said.find('\n'));
  if (line == "listening " + socketPath) return true;
  constexpr std::string_view kPrefix = "tavmux-portd: ";
  if (line.rfind(kPrefix, 0) == 0) {
    *reason = line.substr(kPrefix.size());
  } else if (line.empty()) {
    *reason = "the port daemon did not come up within " + std::to_string(kStartTimeoutMs / 1000) + " s";
  } else {
    *reason = "the port daemon said: " + line;
  }
  return false;
}

std::string JoinPath(std::string_view device, std::string* reason) {
  const std::string directory = DaemonDirectory(reason);
  if (directory.empty()) return "";
  return DaemonSocketPath(directory, device);
}

// The back-ends: the virtual-port client on the daemon's socket.
bool Open(const char* scheme, std::string_view target, uint32_t* token, void** state, std::string* reason) {
  const std::string device = std::string(scheme) + ":" + std::string(target);
  // A daemon found running may be stopping for idleness at this very moment: then the open
  // is refused or cut, and a second look starts a new daemon.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string socketPath;
    if (!EnsureDaemon(device, &socketPath, reason)) return false;
    if (kSimBackend.open(socketPath, token, state, reason)) return true;
    SleepMs(50);
  }
  return false;
}

bool ParportOpen(std::string_view target, uint32_t* token, void** state, std::string* reason) {
  return Open("parport", target, token, state, reason);
}

bool UsbOpen(std::string_view target, uint32_t* token, void** state, std::string* reason) {
  return Open("usb", target, token, state, reason);
}

// A join never starts a daemon: a session lives only in the daemon that made it.
uint32_t Join(const char* scheme, std::string_view target, uint32_t token, void** state, std::string* reason) {
  const std::string socketPath = JoinPath(std::string(scheme) + ":" + std::string(target), reason);
  if (socketPath.empty()) return VCOMM_ERROR_IO;
  return kSimBackend.join(socketPath, token, state, reason);
}

uint32_t ParportJoin(std::string_view target, uint32_t token, void** state, std::string* reason) {
  return Join("parport", target, token, state, reason);
}

uint32_t UsbJoin(std::string_view target, uint32_t token, void** state, std::string* reason) {
  return Join("usb", target, token, state, reason);
}

uint32_t Close(void* state) { return kSimBackend.close(state); }
void Release(void* state) { kSimBackend.release(state); }
void Interrupt(void* state) { kSimBackend.interrupt(state); }
bool Stale(void* state) { return kSimBackend.stale(state); }
uint32_t Read(void* state, uint8_t* buffer, uint32_t count, uint32_t* received) {
  return kSimBackend.read(state, buffer, count, received);
}
uint32_t Write(void* state, const uint8_t* buffer, uint32_t count, uint32_t* written) {
  return kSimBackend.write(state, buffer, count, written);
}
uint32_t SetMode(void* state, uint8_t mode) { return kSimBackend.setMode(state, mode); }
uint32_t DeviceId(void* state, std::span<uint8_t> answer, uint32_t* delivered) {
  return kSimBackend.deviceId(state, answer, delivered);
}
uint32_t Wait(void* state, uint32_t timeoutMs, bool* ready) { return kSimBackend.wait(state, timeoutMs, ready); }
uint32_t Arm(void* state, int epollFd, uint64_t tag, uint32_t fired, bool* ready) {
  return kSimBackend.arm(state, epollFd, tag, fired, ready);
}
void Unwatch(void* state) { kSimBackend.unwatch(state); }
bool Pending(void* state) { return kSimBackend.pending(state); }

}  // namespace

const Backend kParportBackend = {"parport", ParportOpen, ParportJoin, Close, Release, Interrupt,
                                 Stale, Read, Write, SetMode, DeviceId, Wait, Arm, Unwatch, Pending};
const Backend kUsbBackend = {"usb", UsbOpen, UsbJoin, Close, Release, Interrupt,
                             Stale, Read, Write, SetMode, DeviceId, Wait, Arm, Unwatch, Pending};

bool EnsureDaemon(std::string_view device, std::string* socketPath, std::string* reason) {
  const std::string directory = DaemonDirectory(reason);
  if (directory.empty()) return false;
  *socketPath = DaemonSocketPath(directory, device);
  if (socketPath->size() >= sizeof(sockaddr_un::sun_path)) {
    *reason = "the runtime directory's path is too long for a local socket: " + *socketPath;
    return false;
  }
  Probe probe = ProbeSocket(*socketPath, reason);
  if (probe == Probe::Live) return true;
  if (probe == Probe::Refused) return false;

  const std::string lockPath = socketPath->substr(0, socketPath->size() - 5) + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    *reason = "cannot open " + lockPath + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  bool ok = fstat(lock, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (!ok) {
    *reason = lockPath + " is not a lock file of ours; not using it";
  } else if (!LockWithin(lock, kLockTimeoutMs)) {
    *reason = "another process is still starting the daemon for " + std::string(device);
    ok = false;
  } else {
    // Another process may have started it while we waited for the lock.
    probe = ProbeSocket(*socketPath, reason);
    if (probe == Probe::Refused) {
      ok = false;
    } else if (probe != Probe::Live) {
      // A daemon started by hand at the same moment may have won: then it serves.
      ok = StartDaemon(device, *socketPath, reason);
      if (!ok) {
        std::string ignored;
        ok = ProbeSocket(*socketPath, &ignored) == Probe::Live;
      }
    }
  }
  close(lock);  // releases the lock
  return ok;
}

}  // namespace tavmux::morven
