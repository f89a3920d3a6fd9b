// A child process for the multi-process tests: runs the commands given on argv in order
// and prints one line of result per command on stdout (flushed at once, so the parent can
// follow it step by step).
//
//   fallback-roots RUN SHARED  moves the fallback directories' roots ("-": the real one),
//                       as the parent test did                       -> nothing
//   attach              ModuleAttach          -> "attach 1" / "attach 0 <error>"
//   detach              ModuleDetach          -> "detached"
//   platform-attach     ProcessAttach only    -> "platform-attach 1" / "... 0"
//   platform-detach     ProcessDetach         -> "platform-detached"
//   write-links         writes the sample fields under the lock      -> "written"
//   read-links          prints the sample fields under the lock      -> "links ..."
//   image               compares SharedState with the initial image  -> "image initial" / "image differs"
//   increment N         N read-modify-writes of a counter under the lock -> "incremented"
//   counter             prints the counter                            -> "counter N"
//   lock-hold           takes the lock and keeps it until killed      -> "locked"
//   lock-result         takes and releases the lock                   -> "lock acquired" / "lock owner-died"
//   lock-hold-ms MS     takes the lock and keeps it until MS ms of the clock have passed
//                       (time stopped counts)                         -> "locked", then "unlocked"
//   lock-noticed        as lock-result, telling of a long wait for it -> "notice PID stopped" /
//                       "notice PID running" at each change, "notice over" when it ends
//   state-inode         inode of the namespace's STATE object         -> "inode N"
//   segment-die NAME    attaches segment NAME (4096 bytes) and dies by SIGKILL halfway
//                       through its initial image                       -> "initialising"
//   ready               -> "ready"
//   wait-file PATH      waits (at most 20 s) until PATH exists        -> "go" / "no-go"
//   hold                stays alive (at most 30 s) until killed       -> "holding"
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet/attach.h"
#include "module/module.h"
#include "platform/platform.h"

namespace {

using tavmux::SharedState;
using tavmux::StateSegment;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Anchor() {}

// The sample fields another process must see as this one left them.
constexpr int kPort = 1;
constexpr int kSlot = 3;
constexpr int kStreamIndex = 7;

void WriteLinks() {
  tavmux::LockState();
  SharedState& state = tavmux::State();
  tavmux::PortLink& link = state.portLinks[kPort];
  link.channelMap[kSlot] = kStreamIndex;
  link.channelCount = 1;
  link.initialized = 1;
  link.port = 42;
  link.peerRevision = 0x10;
  link.sockets[0] = tavmux::SocketEntry{1, 1018, 4090, 2, 7};
  tavmux::StreamChannel& channel = state.streamChannels[kStreamIndex];
  channel.inUse = 1;
  channel.open = 1;
  channel.channelId = tavmux::MakeChannelId(kPort, 0x80 + kSlot);
  channel.bufSize = 4096;
  channel.bytesAvailable = 300;
  channel.sendCredit = 5;
  channel.peerSocket = 2;
  std::strcpy(state.peripheralSlots[kPort].model, "Model 7");
  state.openChannelCount = 1;
  tavmux::UnlockState();
}

std::string ReadLinks() {
  tavmux::LockState();
  const SharedState& state = tavmux::State();
  const tavmux::PortLink& link = state.portLinks[kPort];
  const tavmux::StreamChannel& channel = state.streamChannels[kStreamIndex];
  char line[512];
  std::snprintf(line, sizeof(line),
                "links map=%d count=%u init=%u port=%d rev=%u sock=%u/%u/%u/%u/%u "
                "channel=%u/%u/0x%x/%u/%u/%u/%u model=%s open=%u",
                link.channelMap[kSlot], link.channelCount, link.initialized, link.port,
                link.peerRevision, link.sockets[0].inUse, link.sockets[0].maxSendPayload,
                link.sockets[0].maxRecvPayload, link.sockets[0].socketId, link.sockets[0].statusLevel,
                channel.inUse, channel.open, channel.channelId, channel.bufSize, channel.bytesAvailable,
                channel.sendCredit, channel.peerSocket, state.peripheralSlots[kPort].model,
                state.openChannelCount);
  tavmux::UnlockState();
  return line;
}

bool IsInitialImage() {
  // Built the way the first process builds it; the lock's own bytes are not compared.
  auto* reference = static_cast<StateSegment*>(std::calloc(1, sizeof(StateSegment)));
  tavmux::InitStateSegment(reference, sizeof(StateSegment));
  tavmux::LockState();
  const bool same = std::memcmp(&reference->state, &tavmux::State(), sizeof(SharedState)) == 0;
  tavmux::UnlockState();
  std::free(reference);
  return same;
}

void Increment(int times) {
  for (int i = 0; i < times; ++i) {
    tavmux::LockState();
    // Read, pause, write: without mutual exclusion other processes' updates are lost.
    const int32_t value = tavmux::State().transportUsers;
    usleep(200);
    tavmux::State().transportUsers = value + 1;
    tavmux::UnlockState();
  }
}

void DieHalfwayThroughImage(void* base, std::size_t size) {
  std::memset(base, 0x5A, size / 2);
  Say("initialising");
  raise(SIGKILL);
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

void HoldLockFor(int64_t holdMs) TAVMUX_TSA(no_thread_safety_analysis) {
  tavmux::LockState();
  const int64_t since = MonotonicMs();
  Say("locked");
  while (MonotonicMs() - since < holdMs) usleep(10'000);
  tavmux::UnlockState();
  Say("unlocked");
}

void SayNotice(int32_t pid, int stopped, void*) {
  Say(pid == 0 ? std::string("notice over")
               : "notice " + std::to_string(pid) + (stopped != 0 ? " stopped" : " running"));
}

void SayLockResult(tavmux::platform::LockResult result) {
  Say(result == tavmux::platform::LockResult::Acquired          ? "lock acquired"
      : result == tavmux::platform::LockResult::AcquiredOwnerDied ? "lock owner-died"
                                                                  : "lock failed");
}

void TakeAndRelease() {
  const tavmux::platform::LockResult result =
      tavmux::platform::AcquireProcessLock(&tavmux::Process().segment->stateLock);
  if (result != tavmux::platform::LockResult::Failed) {
    tavmux::platform::ReleaseProcessLock(&tavmux::Process().segment->stateLock);
  }
  SayLockResult(result);
}

// Takes the lock and keeps it until killed (the lock is never released on purpose).
int HoldLock() TAVMUX_TSA(no_thread_safety_analysis) {
  tavmux::LockState();
  Say("locked");
  for (int second = 0; second < 30; ++second) sleep(1);
  return 3;  // never reached in a passing test: the parent kills this process
}

bool WaitFile(const char* path) {
  for (int i = 0; i < 20000; ++i) {
    struct stat info {};
    if (stat(path, &info) == 0) return true;
    usleep(1000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const char* argument = i + 1 < argc ? argv[i + 1] : "";
    if (command == "fallback-roots") {
      // RUN SHARED, "-" for the real one: where the parent test moved them.
      const std::string shared = i + 2 < argc ? argv[i + 2] : "-";
      tavmux::platform::SetFallbackRootsForTests(std::string(argument) == "-" ? nullptr : argument,
                                                 shared == "-" ? nullptr : shared.c_str());
      i += 2;
    } else if (command == "attach") {
      const bool attached = tavmux::ModuleAttach(
          tavmux::platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Anchor)));
      Say(attached ? "attach 1"
                   : std::string("attach 0 ") + tavmux::platform::ErrorText(tavmux::platform::LastError()));
    } else if (command == "detach") {
      tavmux::ModuleDetach();
      Say("detached");
    } else if (command == "platform-attach") {
      Say(tavmux::platform::ProcessAttach() ? "platform-attach 1" : "platform-attach 0");
    } else if (command == "platform-detach") {
      tavmux::platform::ProcessDetach();
      Say("platform-detached");
    } else if (command == "write-links") {
      WriteLinks();
      Say("written");
    } else if (command == "read-links") {
      Say(ReadLinks());
    } else if (command == "image") {
      Say(IsInitialImage() ? "image initial" : "image differs");
    } else if (command == "increment") {
      Increment(std::atoi(argument));
      ++i;
      Say("incremented");
    } else if (command == "counter") {
      tavmux::LockState();
      const int32_t value = tavmux::State().transportUsers;
      tavmux::UnlockState();
      Say("counter " + std::to_string(value));
    } else if (command == "lock-hold") {
      return HoldLock();
    } else if (command == "lock-result") {
      TakeAndRelease();
    } else if (command == "lock-hold-ms") {
      HoldLockFor(std::atoll(argument));
      ++i;
    } else if (command == "lock-noticed") {
      tavmux::platform::SetLockWaitNotifier(SayNotice, nullptr);
      TakeAndRelease();
      tavmux::platform::SetLockWaitNotifier(nullptr, nullptr);
    } else if (command == "state-inode") {
      struct stat info {};
      const std::string path =
          tavmux::platform::ObjectDirectory() + "/" + tavmux::platform::NamespaceName() + ".STATE";
      Say(stat(path.c_str(), &info) == 0 ? "inode " + std::to_string(info.st_ino) : "inode none");
    } else if (command == "segment-die") {
      tavmux::platform::AttachSegment(argument, 4096, DieHalfwayThroughImage);
      Say("survived");
      return 3;
    } else if (command == "ready") {
      Say("ready");
    } else if (command == "wait-file") {
      Say(WaitFile(argument) ? "go" : "no-go");
      ++i;
    } else if (command == "hold") {
      Say("holding");
      for (int second = 0; second < 30; ++second) sleep(1);
      return 3;
    } else {
      Say("unknown " + command);
      return 2;
    }
  }
  return 0;
}
