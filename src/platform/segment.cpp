// Joining and leaving a namespace, and its shared segments.
//
// The objects live in the user's object directory (namespace.cpp), checked at every attach.
// Every change of a namespace's set of processes and segments happens under the namespace
// lock (an flock, which the kernel releases when a holder dies). The control object "+control"
// lists the processes attached: pid and start time, so that a reused pid does not pass for
// the process that died. A process that attaches while no listed process is alive (the
// first, or the first after every earlier one was killed) removes every object of the
// namespace first, so no stale image survives; the last one to detach removes them all.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/objects.h"
#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

constexpr const char* kControlObject = "+control";
constexpr uint32_t kControlMagic = 0x4c52544eu;
constexpr int kMaxProcesses = 256;

struct ProcessEntry {
  int32_t pid;  // 0: free
  int32_t count;  // this process's share of the namespace's count (AddToProcessCount)
  uint64_t startTime;  // clock ticks since boot, from /proc/PID/stat; 0 when unknown
};

// Guarded by the namespace lock.
struct ControlSegment {
  uint32_t magic;
  uint32_t reserved;
  ProcessEntry processes[kMaxProcesses];
};

constexpr int kMaxSegments = 16;  // per process

struct Mapping {
  char name[kMaxObjectNameLength + 1];
  void* base;
  std::size_t size;
};

// This process's membership. Guarded by attachMutex. Plain data with nothing to destroy:
// the library's destructor detaches after the C++ static destructors have run.
struct Attachment {
  bool attached;
  pid_t pid;
  uint64_t startTime;
  char ns[kMaxNamespaceLength + 1];
  Mapping segments[kMaxSegments];
  int segmentCount;
};

std::mutex attachMutex;
Attachment attachment = {};
// Why the last ProcessAttach failed; "" after one that succeeded. Plain data, like the
// attachment. Guarded by attachMutex for writing; read without it by AttachFailureText.
char attachFailure[512] = {};

void SetAttachFailure(const std::string& text) {
  std::snprintf(attachFailure, sizeof(attachFailure), "%s", text.c_str());
}

// Fails the attach with `error`, noting what happened in words.
bool RefuseAttach(Error error, const std::string& what) {
  SetAttachFailure(what + ": " + ErrorText(error));
  return Fail(error);
}

bool IsLive(const ProcessEntry& entry) { return ProcessLive(entry.pid, entry.startTime); }

// Frees the entries of processes that are gone; returns how many live ones remain.
int PruneDead(ControlSegment* control) {
  int live = 0;
  for (ProcessEntry& entry : control->processes) {
    if (entry.pid == 0) continue;
    if (IsLive(entry)) {
      ++live;
    } else {
      entry = ProcessEntry{};
    }
  }
  return live;
}

void* MapObject(int fd, std::size_t size) {
  void* base = sys::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    FailFromErrno();
    return nullptr;
  }
  return base;
}

enum class ControlOpen { Opened, Absent, Refused };

// Opens and maps the existing control object. It is made whole under a private name and
// renamed into place, so no process that died making it leaves one of the wrong size or
// without its magic: such a control object is not ours to use or replace (another build of
// the module, say, whose processes may still be attached), and the attach is refused.
ControlOpen OpenControl(const std::string& ns, ControlSegment** control) {
  *control = nullptr;
  const int fd = OpenObject(ObjectFileName(ns, kControlObject), sizeof(ControlSegment));
  if (fd < 0) return LastError() == Error::NotFound ? ControlOpen::Absent : ControlOpen::Refused;
  void* base = MapObject(fd, sizeof(ControlSegment));
  sys::close(fd);
  if (base == nullptr) return ControlOpen::Refused;
  auto* mapped = static_cast<ControlSegment*>(base);
  if (mapped->magic != kControlMagic) {
    sys::munmap(base, sizeof(ControlSegment));
    Fail(Error::WrongSize);
    return ControlOpen::Refused;
  }
  *control = mapped;
  return ControlOpen::Opened;
}

ControlSegment* CreateControl(const std::string& ns) {
  const std::string name = ObjectFileName(ns, kControlObject);
  const std::string newName = ObjectFileName(ns, (std::string(kNewPrefix) + kControlObject).c_str());
  RemoveObject(newName);  // left by a process that died making it
  const int fd = CreateObject(newName, sizeof(ControlSegment), nullptr);
  if (fd < 0) return nullptr;
  void* base = MapObject(fd, sizeof(ControlSegment));
  sys::close(fd);
  auto* control = static_cast<ControlSegment*>(base);
  if (control != nullptr) {
    control->magic = kControlMagic;
    if (!RenameObject(newName, name)) {
      sys::munmap(base, sizeof(ControlSegment));
      control = nullptr;
    }
  }
  if (control == nullptr) {
    const Error failure = LastError();
    RemoveObject(newName);
    SetLastError(failure);
  }
  return control;
}

void UnmapControl(ControlSegment* control) {
  if (control != nullptr) sys::munmap(control, sizeof(ControlSegment));
}

void UnmapSegments() {
  for (int i = 0; i < attachment.segmentCount; ++i) {
    sys::munmap(attachment.segments[i].base, attachment.segments[i].size);
  }
  attachment.segmentCount = 0;
}

void Forget() { attachment = Attachment{}; }

// True when this process is attached itself, not merely a fork of an attached process.
bool AttachedHere() { return attachment.attached && attachment.pid == sys::getpid(); }

}  // namespace

bool ProcessAttach() {
  std::lock_guard<std::mutex> guard(attachMutex);
  if (AttachedHere()) return Fail(Error::Invalid);
  // A forked child inherits the parent's views but not its membership.
  if (attachment.attached) Forget();

  const std::string ns = NamespaceName();
  if (!IsValidNamespace(ns)) {
    SetAttachFailure("TAVMUX_NAMESPACE \"" + ns + "\" is not a namespace name (1 to 64 of A-Z a-z 0-9 _ -)");
    return Fail(Error::Invalid);
  }
  std::string failure;
  if (!CheckObjectDirectory(&failure)) {
    const Error error = LastError();
    SetAttachFailure("object directory: " + failure);
    return Fail(error);
  }
  const pid_t self = sys::getpid();
  const uint64_t startTime = ProcessStartTime(self);

  const std::string where = "namespace " + ns + " in " + ObjectDirectory();
  const int lock = LockNamespace(ns);
  if (lock < 0) return RefuseAttach(LastError(), "cannot take the lock of " + where);

  ControlSegment* control = nullptr;
  const ControlOpen opened = OpenControl(ns, &control);
  if (opened == ControlOpen::Refused) {
    const Error error = LastError();
    // A control object of another user means no process of ours can have joined: leave
    // no lock object of ours behind. (Any other failure may hit a live namespace.)
    if (error == Error::AccessDenied) RemoveNamespaceLock(ns);
    UnlockNamespace(lock);
    return RefuseAttach(error, "the process list \"" + std::string(kControlObject) + "\" of " + where +
                                   " is not one this module can use");
  }
  const bool empty = control == nullptr || PruneDead(control) == 0;
  if (empty) {
    UnmapControl(control);
    SweepNamespace(ns);
    control = CreateControl(ns);
    if (control == nullptr) {
      const Error error = LastError();
      RemoveNamespaceLock(ns);
      UnlockNamespace(lock);
      return RefuseAttach(error, "cannot make the process list of " + where);
    }
  }
  ProcessEntry* slot = nullptr;
  for (ProcessEntry& entry : control->processes) {
    if (entry.pid == 0) {
      slot = &entry;
      break;
    }
  }
  if (slot == nullptr) {
    UnmapControl(control);
    UnlockNamespace(lock);
    return RefuseAttach(Error::Full, where + " has " + std::to_string(kMaxProcesses) + " processes attached");
  }
  slot->pid = self;
  slot->startTime = startTime;
  UnmapControl(control);
  UnlockNamespace(lock);

  attachment.attached = true;
  attachment.pid = self;
  attachment.startTime = startTime;
  std::snprintf(attachment.ns, sizeof(attachment.ns), "%s", ns.c_str());
  attachFailure[0] = '\0';
  SetLastError(Error::None);
  return true;
}

const char* AttachFailureText() { return attachFailure; }

void ProcessDetach() {
  std::lock_guard<std::mutex> guard(attachMutex);
  if (!attachment.attached) return;
  UnmapSegments();
  if (!AttachedHere()) {
    Forget();
    return;
  }
  const std::string ns = attachment.ns;
  const pid_t self = attachment.pid;
  const uint64_t startTime = attachment.startTime;
  Forget();

  const int lock = LockNamespace(ns);
  if (lock < 0) return;  // the namespace was taken over; nothing of ours to remove
  ControlSegment* control = nullptr;
  int live = 0;
  const ControlOpen opened = OpenControl(ns, &control);
  if (opened == ControlOpen::Opened) {
    for (ProcessEntry& entry : control->processes) {
      if (entry.pid == self && entry.startTime == startTime) entry = ProcessEntry{};
    }
    live = PruneDead(control);
    UnmapControl(control);
  }
  // A control object that cannot be read now may still list live processes: remove
  // nothing then, and leave it to the next first attach.
  if (opened != ControlOpen::Refused && live == 0) {
    SweepNamespace(ns);
    RemoveNamespaceLock(ns);
  }
  UnlockNamespace(lock);
}

bool AddToProcessCount(int32_t delta, int32_t* sum) {
  std::lock_guard<std::mutex> guard(attachMutex);
  if (!AttachedHere()) return Fail(Error::Invalid);
  const int lock = LockNamespace(attachment.ns);
  if (lock < 0) return false;
  ControlSegment* control = nullptr;
  const bool opened = OpenControl(attachment.ns, &control) == ControlOpen::Opened;
  if (opened) {
    int64_t total = 0;
    for (ProcessEntry& entry : control->processes) {
      if (entry.pid == 0) continue;
      const bool self = entry.pid == attachment.pid && entry.startTime == attachment.startTime;
      if (self) {  // wrapping, as a shared 32-bit count does
        entry.count = static_cast<int32_t>(static_cast<uint32_t>(entry.count) +
                                           static_cast<uint32_t>(delta));
      }
      if (!self && !IsLive(entry)) {
        entry = ProcessEntry{};  // gone, and its share with it
        continue;
      }
      total += entry.count;
    }
    // Written while the list is still locked, so that no later sum is overwritten by this one.
    std::atomic_ref<int32_t>(*sum).store(static_cast<int32_t>(total));
    UnmapControl(control);
  }
  UnlockNamespace(lock);
  return opened;
}

bool ProcessAttached() {
  std::lock_guard<std::mutex> guard(attachMutex);
  return AttachedHere();
}

void* AttachSegment(const char* name, std::size_t size, SegmentInit init) {
  std::lock_guard<std::mutex> guard(attachMutex);
  if (!AttachedHere() || !IsValidObjectName(name) || size == 0) {
    Fail(Error::Invalid);
    return nullptr;
  }
  for (int i = 0; i < attachment.segmentCount; ++i) {
    const Mapping& mapping = attachment.segments[i];
    if (std::strcmp(mapping.name, name) != 0) continue;
    if (mapping.size != size) {
      Fail(Error::WrongSize);
      return nullptr;
    }
    return mapping.base;
  }
  if (attachment.segmentCount == kMaxSegments) {
    Fail(Error::Full);
    return nullptr;
  }
  const std::string fileName = ObjectFileName(attachment.ns, name);
  const int lock = LockNamespace(attachment.ns);
  if (lock < 0) return nullptr;

  void* base = nullptr;
  int fd = OpenObject(fileName, size);
  if (fd >= 0) {
    base = MapObject(fd, size);
    sys::close(fd);
  } else if (LastError() == Error::NotFound) {
    // Made under a private name and renamed once its image is whole: a process that dies
    // while making it leaves no half image under the real name for others to trust.
    const std::string newName = ObjectFileName(attachment.ns, (std::string(kNewPrefix) + name).c_str());
    RemoveObject(newName);  // left by a process that died making it
    fd = CreateObject(newName, size, nullptr);
    if (fd >= 0) {
      base = MapObject(fd, size);
      sys::close(fd);
      if (base != nullptr) {
        if (init != nullptr) init(base, size);
        if (!RenameObject(newName, fileName)) {
          const Error renameError = LastError();
          sys::munmap(base, size);
          base = nullptr;
          SetLastError(renameError);
        }
      }
      if (base == nullptr) {
        const Error failure = LastError();
        RemoveObject(newName);
        SetLastError(failure);
      }
    }
  }
  const Error error = LastError();
  UnlockNamespace(lock);
  if (base == nullptr) {
    Fail(error);
    return nullptr;
  }
  Mapping& mapping = attachment.segments[attachment.segmentCount++];
  std::snprintf(mapping.name, sizeof(mapping.name), "%s", name);
  mapping.base = base;
  mapping.size = size;
  SetLastError(Error::None);
  return base;
}

std::string AttachedNamespace() {
  std::lock_guard<std::mutex> guard(attachMutex);
  return AttachedHere() ? attachment.ns : std::string();
}

}  // namespace tavmux::platform
