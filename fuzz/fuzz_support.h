// Plumbing that several fuzz targets share: a registry file in memory, a private
// directory for a socket and ring objects, and a wait for a socket.
#pragma once

#include <string>

namespace tavmux::fuzz {

// Points TAVMUX_REGISTRY at a memory file (through /proc/self/fd) and returns its
// descriptor, so that a run's registry file costs no file system work.
int MemoryRegistryFile(const char* target);
// Replaces the file's bytes.
void WriteMemoryFile(int fd, const std::string& bytes);

// A fresh directory under /tmp, with the path of a socket inside it. Both go when the
// process exits.
struct PrivateDirectory {
  std::string directory;
  std::string socketPath;
};
PrivateDirectory MakePrivateDirectory(const char* target);

// Waits until `fd` is readable (or hung up) for at most `timeoutMs`; false when the time
// ran out. A signal does not end the wait: libFuzzer's timer interrupts calls in any thread.
bool WaitReadable(int fd, int timeoutMs);

}  // namespace tavmux::fuzz
