// Named objects of a namespace: naming, checked create and open, the namespace lock, the
// sweep. Internal to the platform layer (segment.cpp, buffers.cpp, the window system).
#pragma once

#include <cstddef>
#include <string>

namespace tavmux::platform {

constexpr std::size_t kMaxNamespaceLength = 64;
constexpr std::size_t kMaxObjectNameLength = 128;
// Prefix of the private name under which an object is made before it gets its real name.
constexpr const char* kNewPrefix = "+new.";

// A namespace holds only [A-Za-z0-9_-], 1 to 64 characters.
bool IsValidNamespace(const std::string& name);
// A caller's object name: [A-Za-z0-9_-], 1 to 128 characters. The layer's own objects
// ("+lock", "+control") use a character outside that set, so no caller's name can meet them.
bool IsValidObjectName(const char* name);
// "NS.NAME", the file of object NAME of namespace NS in the object directory.
std::string ObjectFileName(const std::string& ns, const char* name);

// Checks the object directory (see ObjectDirectory), making it when absent, and keeps its
// descriptor for every later object call of this process. False, with *failure naming the
// directory and what is wrong with it, when it cannot be used.
bool CheckObjectDirectory(std::string* failure);

// The descriptor of the checked object directory (CheckObjectDirectory), -1 when it cannot
// be used. Kept for the life of the process.
int ObjectDirectoryFd();

// Creates the object exclusively, mode 0600 whatever the umask, `size` bytes of zeros with
// their space reserved (a full file system fails here with NoSpace, never later in a store).
// -1 on failure with LastError; *exists is set when it failed because the name exists.
// A half-made object is removed again.
int CreateObject(const std::string& fileName, std::size_t size, bool* exists);
// Opens an existing object read/write and checks it: a regular object of this user, no
// permission for group or others, exactly `size` bytes. -1 on failure (NotFound,
// AccessDenied, WrongSize).
int OpenObject(const std::string& fileName, std::size_t size);

// Gives object `fromFileName` the name `toFileName` in one step: an object made whole under
// a private name appears whole or not at all. Called only when the name is free.
bool RenameObject(const std::string& fromFileName, const std::string& toFileName);
// Removes the object's name.
bool RemoveObject(const std::string& fileName);

// The namespace lock: an flock on the namespace's lock object, created 0600 when absent.
// Returns the descriptor holding the lock, -1 on failure. The last process of a namespace
// removes the lock object; a waiter that then gets the lock of a removed object opens the
// new one and waits again, so two holders never hold two different objects.
int LockNamespace(const std::string& ns);
void UnlockNamespace(int fd);
// Removes the lock object's name. Call with the lock held, just before UnlockNamespace.
void RemoveNamespaceLock(const std::string& ns);

// Removes every object of the namespace that belongs to this user, except the lock object.
// Objects of other users are left where they are (and refused when opened).
void SweepNamespace(const std::string& ns);

// The start time of process `pid` (clock ticks since boot); 0 when it cannot be read.
uint64_t ProcessStartTime(int32_t pid);
// True while process `pid`, started at `startTime` (0: not known), lives and is not on its
// way out: an ended process not yet reaped, a process that is exiting or has been sent
// SIGKILL, and a process that reuses the pid all count as gone.
bool ProcessLive(int32_t pid, uint64_t startTime);

// The namespace this process joined with ProcessAttach; "" when not attached.
std::string AttachedNamespace();

}  // namespace tavmux::platform
