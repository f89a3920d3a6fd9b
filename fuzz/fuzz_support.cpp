#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavmux::fuzz {

namespace {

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
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  setenv("TAVMUX_REGISTRY", path.c_str(), 1);
  return fd;
}

void WriteMemoryFile(int fd, const std::string& bytes) {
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

}  // namespace tavmux::fuzz
