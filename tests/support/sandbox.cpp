/*
 * Gives each test an isolated environment and runs helper processes inside it. A Sandbox points
 * the process's environment variables at a fresh temporary directory and puts the old values back
 * when it is destroyed, so a child has to be started while the Sandbox lives in order to inherit
 * them. Spawn hands back a Child holding a pid and the read end of a pipe; ReadLine drains that
 * pipe through the Child's pending text, and WaitExit reaps the process and closes the pipe, so
 * output is read before waiting.
 */
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/platform.h"

extern char** environ;

namespace tavmux::test {

namespace {

// The pid separates test processes running side by side, the counter separates sandboxes within
// one process, and the random part covers a pid that comes round again, as in t4711_0_9f3c01ab.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof(name), "t%d_%d_%08x", static_cast<int>(getpid()), counter++,
                static_cast<unsigned>(random()));
  return name;
}

const char* const kIsolatedVariables[] = {"TAVMUX_NAMESPACE", "TAVMUX_REGISTRY",
                                          "TAVMUX_PERIPHERAL_DB", "TAVMUX_PORTS",
                                          "XDG_RUNTIME_DIR"};

}  // namespace

Sandbox::Sandbox() : namespace_(UniqueName()) {
  char pattern[] = "/tmp/tavmux-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  } else {
    directory_ = made;
  }
  for (const char* name : kIsolatedVariables) {
    const char* value = std::getenv(name);
    // An unset variable is saved as a single NUL character, which no real environment value can
    // contain. The destructor can thus tell unset from set but empty.
    savedEnvironment_.emplace_back(name, value != nullptr ? value : std::string(1, '\0'));
  }
  setenv("TAVMUX_NAMESPACE", namespace_.c_str(), 1);
  setenv("TAVMUX_REGISTRY", RegistryPath().c_str(), 1);
  setenv("TAVMUX_PERIPHERAL_DB", DatabasePath().c_str(), 1);
  unsetenv("TAVMUX_PORTS");
  // The test's own runtime directory: its objects, ring files and sockets stay inside it.
  if (!directory_.empty()) setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1);
  platform::ResetNamespaceForTests();
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : savedEnvironment_) {
    if (value.size() == 1 && value[0] == '\0') {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  platform::ResetNamespaceForTests();
  if (!directory_.empty()) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(directory_, ignored);
  }
}

void Sandbox::WriteRegistry(const std::string& text) const {
  const std::string temporary = RegistryPath() + ".new";
  {
    // The inner scope closes the stream, and so flushes the text, before the rename. The rename
    // swaps the file in one step: a reader opening the path finds the old text or the new, not a
    // partly written file.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), RegistryPath().c_str());
}

std::vector<std::string> Sandbox::SharedObjects() const {
  std::vector<std::string> names;
  const std::string prefix = namespace_ + ".";
  DIR* dir = opendir(platform::ObjectDirectory().c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      names.emplace_back(entry->d_name + prefix.size());
    }
  }
  closedir(dir);
  return names;
}

std::string Sandbox::ObjectPath(const std::string& name) const {
  return platform::ObjectDirectory() + "/" + namespace_ + "." + name;
}

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment) {
  Child child;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy dup2 makes on standard
  // output does not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return child;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const std::string& entry : extraEnvironment) environment.push_back(entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The strings and pointer arrays are built before the fork, leaving the child only dup2, execve
  // and _exit, which are allowed even when the parent has other threads.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    execve(argp[0], argp.data(), envp.data());
    // Reached only when execve failed; WaitExit then reports 127. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    _exit(127);
  }
  // With the parent's write end left open, ReadLine would never see the end of output.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return child;
  }
  child.pid = pid;
  child.outputFd = pipeFds[0];
  return child;
}

std::string ReadLine(Child& child, int timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  // Fixed once, so output trickling in without a newline cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t newline = child.pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = child.pending.substr(0, newline);
      child.pending.erase(0, newline + 1);
      return line;
    }
    if (child.outputFd < 0) return "";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (timedOut != nullptr) *timedOut = true;
      return "";
    }
    pollfd waiting{child.outputFd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(child.outputFd, buffer, sizeof(buffer));
    // A last line without a newline is still returned; later calls find the descriptor at -1 and
    // return "".
    if (n <= 0) {
      close(child.outputFd);
      child.outputFd = -1;
      std::string rest;
      rest.swap(child.pending);
      return rest;
    }
    child.pending.append(buffer, static_cast<size_t>(n));
  }
}

int WaitExit(Child& child, int timeoutMs) {
  if (child.pid < 0) return -1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      child.pid = -1;
      if (child.outputFd >= 0) close(child.outputFd);
      child.outputFd = -1;
      return -1000;
    }
    usleep(2000);
  }
  // Marks the child as reaped: a later WaitExit returns -1000 at once and Kill does nothing, so a
  // reused pid is not touched.
  child.pid = -1;
  if (child.outputFd >= 0) close(child.outputFd);
  child.outputFd = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -999;
}

std::vector<std::string> RunUntilDone(const std::vector<std::string>& argv, int* exitCode) {
  Child child = Spawn(argv);
  std::vector<std::string> lines;
  for (;;) {
    bool timedOut = false;
    std::string line = ReadLine(child, 10000, &timedOut);
    if (timedOut || line.empty() || line == "done") break;
    lines.push_back(line);
  }
  *exitCode = WaitExit(child, 10000);
  return lines;
}

void Kill(Child& child, int signal) {
  // The check matters because kill with -1 would signal every process this user may signal.
  if (child.pid > 0) kill(child.pid, signal);
}

std::string BuiltProgram(const std::string& relativePath) {
  return std::string(TAVMUX_BINARY_DIR) + "/" + relativePath;
}

}  // namespace tavmux::test
