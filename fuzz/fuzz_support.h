// Plumbing that several fuzz targets share: a registry file in memory, and a private
// directory for a socket and ring objects.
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

}  // namespace tavmux::fuzz
