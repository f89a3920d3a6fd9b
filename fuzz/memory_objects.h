// Channel buffers kept in this process's memory instead of the object directory.
//
// A fuzz run opens and closes channels, and every channel makes and removes a few named
// objects; on a real file system that is a dozen system calls per buffer and costs far more
// than the run itself. Installed, this store takes over the platform layer's object calls
// (through its system-call table) for the channel buffers and the namespace lock of one
// namespace, and keeps them in plain memory: open, size, map, rename and remove behave as on
// the file system, and a name that is removed while still open or mapped lives on until the
// last of them goes, as a real object does. Every other path and descriptor goes to the real
// call. A single process uses it, so the lock object needs no real locking.
#pragma once

#include <cstddef>
#include <string>

namespace tavmux::fuzz {

// Takes over the object calls for the objects of namespace `ns` (call once the process has
// attached, so that the state segment itself stays a real object).
void InstallMemoryObjects(const std::string& ns);
// Gives every call back to the real system (before the process detaches).
void RemoveMemoryObjects();

// Buffer objects that still have a name, and store descriptors still open (the lock
// object's name, which lives as long as the namespace, is not counted).
std::size_t NamedBufferObjects();
std::size_t OpenObjectDescriptors();

}  // namespace tavmux::fuzz
