/*
 * Prepares what a fuzz target needs around it: an environment variable that leads to a memory
 * file, and a temporary directory that an exit handler removes. A set-up step that fails prints a
 * message and aborts, so callers need no error path; only the wait reports its outcome.
 */
#include "fuzz_support.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tavmux::fuzz {

namespace {

// Kept here because an exit handler takes no arguments; it holds one directory per process.
PrivateDirectory made;

void RemovePrivateDirectory() {
  unlink(made.socketPath.c_str());
  rmdir(made.directory.c_str());
}

}  // namespace

int MemoryRegistryFile(const char* target) {
  const int fd = memfd_create(target, MFD_CLOEXEC);
  if (fd < 0) {
    std::perror(target);
    std::abort();
  }
  // The path leads to the file only while this descriptor stays open.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  setenv("TAVMUX_REGISTRY", path.c_str(), 1);
  return fd;
}

void WriteMemoryFile(int fd, const std::string& bytes) {
  // Emptying first keeps the tail of longer, earlier contents from surviving.
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "cannot write a memory file\n");
    std::abort();
  }
}

PrivateDirectory MakePrivateDirectory(const char* target) {
  std::string pattern = std::string("/tmp/") + target + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(target);
    std::abort();
  }
  made = {pattern, pattern + "/server.sock"};
  std::atexit(RemovePrivateDirectory);
  return made;
}

bool WaitReadable(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace tavmux::fuzz
