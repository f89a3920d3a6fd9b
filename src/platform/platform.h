// The platform layer: the operating-system services the module is written against.
//
// The protocol core (module, mlc, channels, applet) includes this header and nothing of
// Linux. Every service here is built on POSIX/Linux primitives in src/platform/*.cpp, and
// every system call they make goes through the table in syscalls.h, so that a test can make
// any of them fail.
//
// Named objects live in a namespace: TAVMUX_NAMESPACE if set and not empty, else
// "u<uid>". Every namespace of a user lives in the user's object directory (ObjectDirectory),
// which only that user can write; object "NAME" of namespace "NS" is the file "NS.NAME" in
// it. Objects are created mode 0600 with O_EXCL | O_NOFOLLOW; an existing object that
// belongs to another user, is open to other users, is not a regular file or has the wrong
// size is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavmux::platform {

// ---------------------------------------------------------------------------------------
// Errors, mapped from errno at this edge.
enum class Error : int32_t {
  None = 0,
  NotFound,      // no such object
  AccessDenied,  // wrong owner or open to others
  WrongSize,     // an existing object has another size than asked
  Full,          // a table or queue has no room
  Invalid,       // bad argument, bad handle, dead window
  NoMemory,
  Io,            // any other system failure
  NoSpace,       // the file system that holds the objects is full
};
// The error of the last failing call of this thread.
Error LastError();
const char* ErrorText(Error error);

// ---------------------------------------------------------------------------------------
// Clock: milliseconds of a monotonic clock, as an unsigned 32-bit value that wraps.
uint32_t TickCount();
// The same clock read at the kernel tick's resolution (a few ms late at most) for a fraction
// of the cost: for stamps that only ever show as ages, taken where every packet passes.
uint32_t CoarseTickCount();
// Test seam: while a source is set, TickCount() and CoarseTickCount() return what it returns. nullptr restores
// the real clock.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);
// Wall-clock time in nanoseconds since 1970, for timestamps a person or a capture file reads.
uint64_t WallClockNs();

// Who this process is (its pid and start time) and whether such a process still runs; a
// pid that was given to another process since counts as gone.
struct ProcessStamp {
  int32_t pid;
  uint64_t startTime;
};
ProcessStamp ThisProcess();
bool StillRunning(const ProcessStamp& process);
// Whether the process is stopped (by a signal, or under a tracer): /proc/PID/stat state
// 'T' or 't'.
bool ProcessStopped(int32_t pid);

// A 32-bit word in shared memory that other processes wait on: WaitWordChange sleeps while
// the word holds `seen`, at most timeoutMs (false on time-out); WakeWordWaiters wakes every
// process waiting on it.
bool WaitWordChange(uint32_t* word, uint32_t seen, uint32_t timeoutMs);
void WakeWordWaiters(uint32_t* word);

// ---------------------------------------------------------------------------------------
// Namespace and process lifecycle.

// The directory of this user's objects, the first of: $XDG_RUNTIME_DIR/tavmux when
// XDG_RUNTIME_DIR is an absolute path; /run/tavmux/<user name> when root made it for the
// user (root makes its own); /dev/shm/tavmux-<uid>, made 0700 when absent. Every attach
// checks it: no symbolic link anywhere on its path, nothing above it that another user could
// change (owned by root or the user, and writable by others only when sticky; /run/tavmux
// not at all), and the directory itself the user's and open to nobody else. An attach that
// meets anything else fails, and AttachFailureText says which directory and what is wrong
// with it. The virtual port's sockets and the port daemons' live there too.
std::string ObjectDirectory();

// Checks the object directory as an attach does (making it when absent) without joining
// anything: true with *directory its path, else false with *failure naming it and what is
// wrong with it. For the programs that keep sockets there.
bool CheckPrivateDirectory(std::string* directory, std::string* failure);
// Test seam: moves /run/tavmux and /dev/shm, the roots of the fallback directories, to
// `run` and `shared` (nullptr: the real one). Call before anything uses the directory.
void SetFallbackRootsForTests(const char* run, const char* shared);

// The namespace of this process, read once from TAVMUX_NAMESPACE (or derived from the uid).
// A namespace holds only [A-Za-z0-9_-], 1 to 64 characters; anything else is refused.
const std::string& NamespaceName();
// Re-reads TAVMUX_NAMESPACE; for tests that switch namespaces inside one process while not
// attached.
void ResetNamespaceForTests();

// Joins the namespace. The first live process of a namespace (also after every earlier one
// died without leaving) first removes every object of the namespace, so that nothing stale
// survives. Returns false, with LastError(), when the namespace cannot be joined (also when
// another user owns one of its objects). Pairs with ProcessDetach; a second attach without
// detach is refused. Processes are told apart by pid and start time, so a killed process
// counts as gone even when its pid is reused.
bool ProcessAttach();
// Why the last ProcessAttach failed, in words (the directory and what is wrong with it, a
// bad namespace name, ...); "" after one that succeeded.
const char* AttachFailureText();
// Leaves the namespace. The last live process removes every object of this user in the
// namespace (objects of other users are left alone, and refused by every open).
void ProcessDetach();
bool ProcessAttached();

// A count of which each process keeps its own share, in its entry of the namespace's list
// of processes, so that the share goes with the process: a process found gone (killed,
// exited without detaching) is dropped from the list, and its share with it; a detach
// drops it too. Adds `delta` to this process's share and stores the sum of the shares of
// every live process at *sum, while the list is still locked, so that a sum kept in a
// shared segment is never overwritten by an older one. False when this process is not
// attached or the list cannot be read (*sum is left alone).
bool AddToProcessCount(int32_t delta, int32_t* sum);

// Attaches the named segment of the namespace, creating it when absent with `size` bytes
// on which `init` runs once (the initial image) before any other process can see it.
// An existing segment of another size or owner is refused (nullptr). Needs ProcessAttach.
// The segment stays mapped until ProcessDetach. Names: [A-Za-z0-9_-], 1 to 128 characters
// (the same for buffers).
using SegmentInit = void (*)(void* base, std::size_t size);
void* AttachSegment(const char* name, std::size_t size, SegmentInit init);

// ---------------------------------------------------------------------------------------
// Process-shared lock: mutual exclusion across all threads of all processes of the
// namespace, not recursive. Lives in shared memory. A holder that dies hands the lock on:
// the next acquirer gets it (and AcquireProcessLock reports that the previous holder died).
// Fair: a caller that finds the lock taken queues (a ticket each). Callers may take a free
// lock ahead of the queue only while nobody in it has waited long (kStarvedNs in lock.cpp);
// after that the lock goes strictly in queue order, so a caller waits behind at most one turn
// of each other caller. The first two in the queue spin briefly before they sleep; the
// others sleep at once, and a release wakes only the turn's caller and the next.
struct alignas(16) ProcessLock {
  unsigned char storage[48];  // the robust mutex
  uint32_t nextTicket;        // the ticket the next caller to queue draws
  uint32_t nowServing;        // the ticket whose turn it is
  uint32_t holderTicket;      // the holder's ticket, kNoTicket when it came ahead of the queue
  uint32_t starved;           // 1 while the queue's first has waited long: no one goes ahead
  uint32_t releases;          // bumped at every release and turn change (the futex word)
  uint32_t sleepers;          // callers in a futex wait on `releases`
  int32_t holderPid;          // the process holding the lock, 0 when free (for the curious)
  uint32_t heldSince;         // TickCount() when it took the lock
};
void InitProcessLock(ProcessLock* lock);  // once, in a segment's initial image
enum class LockResult { Acquired, AcquiredOwnerDied, Failed, Busy };
LockResult AcquireProcessLock(ProcessLock* lock);
// Takes the lock only when nobody holds it, ahead of any queue: Busy while a live holder
// has it. A lock only ever taken this way tells whether its holder still lives.
LockResult TryAcquireProcessLock(ProcessLock* lock);
void ReleaseProcessLock(ProcessLock* lock);
// Who holds the lock and for how long, in ms; false when nobody does. A glance from outside:
// the holder may let go at any moment.
bool ProcessLockHolder(const ProcessLock* lock, int32_t* pid, uint32_t* heldMs);
// A caller of AcquireProcessLock that has waited kLockWaitNoticeMs says whom it waits for:
// the notifier this process set is called on the waiting thread with the holder's pid and
// whether it is stopped, again at each change of either, and with pid 0 when the wait that
// was told of ends. The waiter sleeps in timed futex waits meanwhile, so telling costs no
// thread and no wake-up of a process that waits for nothing. The notifier must not take a
// process lock. nullptr: nobody is told.
constexpr uint32_t kLockWaitNoticeMs = 3000;
using LockWaitNotifier = void (*)(int32_t pid, int stopped, void* context);  // stopped: 1 or 0
void SetLockWaitNotifier(LockWaitNotifier notifier, void* context);
// A word in shared memory to sleep on: WaitOnWord sleeps while *word holds `seen`, at most
// timeoutMs; WakeWord wakes every sleeper of the word, in any process. Change the word
// before waking (atomically).
void WaitOnWord(uint32_t* word, uint32_t seen, uint32_t timeoutMs);
void WakeWord(uint32_t* word);

// ---------------------------------------------------------------------------------------
// Named shared buffers (create-or-open by name with a size). A BufferHandle is this
// process's handle of the object; 0 is no handle. Creating or opening needs ProcessAttach
// (the buffers belong to the namespace and go with it at the last detach). Thread-safe.
using BufferHandle = int32_t;
// Creates the object NAME of `size` bytes, or opens it when it exists with exactly that
// size. An existing object of another size or owner is refused (0, LastError WrongSize or
// AccessDenied). `created` (optional) tells which of the two happened.
BufferHandle OpenOrCreateBuffer(const char* name, std::size_t size, bool* created = nullptr);
// Maps the whole object read/write. nullptr on failure. A view stays valid after its handle
// is closed, until UnmapBuffer.
void* MapBuffer(BufferHandle handle);
std::size_t BufferSize(BufferHandle handle);
void CloseBuffer(BufferHandle handle);
void UnmapBuffer(void* view, std::size_t size);
// Removes the name; objects still open or mapped live on until closed and unmapped.
bool RemoveBufferName(const char* name);
// Number of buffer handles this process holds (for leak checks in tests).
int OpenBufferHandleCount();

// ---------------------------------------------------------------------------------------
// Registry: read-only values from a registry file in the regedit text format
// ("REGEDIT4" or "Windows Registry Editor Version 5.00"). The file is TAVMUX_REGISTRY if
// set, else /etc/tavmux/registry.reg; a missing file is an empty registry; a malformed line
// is skipped. Key and value names compare ignoring case. The file is read at every OpenKey
// and OpenSubKey (once per lookup batch inside one), so a change takes effect at the next
// open.
enum RegistryType : uint32_t {
  kRegNone = 0,
  kRegString = 1,  // "text"    data: the bytes and a terminating zero
  kRegBinary = 3,  // hex:      data: the bytes
  kRegDword = 4,   // dword:    data: 4 bytes, little-endian
};
struct RegistryKey;  // opaque; a snapshot of one key's values
// Opens "HKEY_LOCAL_MACHINE\\Software\\..." (a full path with the root key name first).
// nullptr when the key does not exist.
RegistryKey* RegistryOpenKey(const std::string& path);
// Opens a subkey of an open key; nullptr when it does not exist.
RegistryKey* RegistryOpenSubKey(RegistryKey* key, const std::string& name);
// Reads a value. *size is the buffer size in, the data size out. Returns Error::None;
// NotFound when there is no such value; Full when the buffer is too small (nothing is
// copied; *size tells the size needed). `data` may be nullptr to ask the size only.
Error RegistryQueryValue(RegistryKey* key, const std::string& name, uint32_t* type, void* data,
                         uint32_t* size);
void RegistryCloseKey(RegistryKey* key);
// A lookup batch of the calling thread: from Begin to the matching End (batches nest), every
// key the thread opens comes from one reading of the file, taken at the first open.
void RegistryBeginBatch();
void RegistryEndBatch();

// What one reading of the registry file made of it, for a person who wants to know why a
// setting is not taken: the same reader, reporting what it otherwise skips in silence.
enum class RegistryFileState {
  Read,         // read (also when it reads as empty)
  Missing,      // no such file: an empty registry
  NotRegular,   // not a regular file: an empty registry
  TooLarge,     // larger than the reader takes: an empty registry
  Unreadable,   // it cannot be opened or read: an empty registry
  NotRegistry,  // no REGEDIT4 (or version 5) first line: an empty registry
};
struct RegistryNote {
  uint32_t line = 0;      // the physical line (from 1) that the logical line starts on
  bool skipped = false;   // true: skipped, for `reason`; false: a key or value line taken
  std::string text;       // the logical line, continuations joined (of a too-long line, its start)
  std::string reason;
  std::string key;        // canonical path of the key the line opened, deleted or stood under; "" none
  std::string valueName;  // of a value line, its name lower-cased ("@": the default value)
                          // when it could be read
  bool deletesKey = false;  // a key line "[-...]" taken: `key` went, with every key below it
};
struct RegistryReport {
  std::string path;
  RegistryFileState state = RegistryFileState::Missing;
  std::vector<RegistryNote> notes;  // in file order
};
RegistryReport RegistryCheck();
// A key path in the form RegistryNote::key has (lower case, full root name); "" when the
// reader would refuse the path.
std::string RegistryCanonicalPath(const std::string& path);
// Why the report's reading gives no value `valueName` under `keyPath`, in words; "" when it
// gives one. Names the file and what is wrong with it as a whole, the line that set the
// value and was skipped (and why), or the absent key or value and a line that comes near
// it (a typo).
std::string RegistryExplainAbsence(const RegistryReport& report, const std::string& keyPath,
                                   const std::string& valueName);
// "not a registry file, so read as empty", ...
std::string RegistryFileStateText(RegistryFileState state);

// ---------------------------------------------------------------------------------------
// Privileged processes: euid 0, or started set-id (AT_SECURE).
bool RunsPrivileged();
// The program that environment variable `variable` names, "" when it is unset or empty. A
// privileged process takes it only when it resolves to a regular file that belongs to root,
// in directories of root's, none of them writable by anybody else: then the resolved path
// comes back. Otherwise "" comes back and *ignored says why, for a person.
std::string ProgramFromEnvironment(const char* variable, std::string* ignored);

// ---------------------------------------------------------------------------------------
// Beep: the audible trace of a broken packet. Counted per process; a host may set a hook.
using BeepHook = void (*)(uint32_t type);
void Beep(uint32_t type);
void SetBeepHook(BeepHook hook);
uint64_t BeepCount();

// ---------------------------------------------------------------------------------------
// True when `address` lies in an executable mapping of this process.
bool IsExecutableAddress(const void* address);

// The instance handle of the loaded module (shared object or executable) that contains
// `address`: its load address. 0 when the address lies in no module.
using ModuleInstance = uintptr_t;
ModuleInstance ModuleInstanceOf(const void* address);

}  // namespace tavmux::platform
