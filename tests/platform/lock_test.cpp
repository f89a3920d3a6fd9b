// The process lock: mutual exclusion across threads and processes, and a holder that dies,
// in another process by SIGKILL or in a thread that ends, hands the lock on.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "fixture.h"

namespace tavmux::test {
namespace {

void Anchor() {}

bool AttachHere() { return ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Anchor))); }

class LockTest : public PlatformTest {};

TEST_F(LockTest, HolderKilledWhileHoldingStateLockDoesNotStopOthers) {
  // This process keeps the namespace alive, so the others meet the very lock the victim held.
  ASSERT_TRUE(AttachHere());
  Child& holder = Start({"attach", "lock-hold"});
  EXPECT_EQ(Line(holder), "attach 1");
  ASSERT_EQ(Line(holder), "locked");

  // A waiter blocks while the holder lives...
  Child& waiter = Start({"attach", "lock-result", "detach"});
  EXPECT_EQ(Line(waiter), "attach 1");
  bool timedOut = false;
  EXPECT_EQ(ReadLine(waiter, 300, &timedOut), "");
  EXPECT_TRUE(timedOut) << "the lock was taken while another process held it";

  // ...and gets the lock, told that its holder died, once the holder is killed.
  Kill(holder, SIGKILL);
  EXPECT_EQ(WaitExit(holder, kExitTimeoutMs), -SIGKILL);
  // Fatal when it fails: this process takes the lock below.
  ASSERT_EQ(Line(waiter), "lock owner-died");
  EXPECT_EQ(Line(waiter), "detached");
  EXPECT_EQ(WaitExit(waiter, kExitTimeoutMs), 0);

  // The lock is whole again for everyone after.
  EXPECT_EQ(Run({"attach", "lock-result", "detach"}),
            (std::vector<std::string>{"attach 1", "lock acquired", "detached"}));
  EXPECT_EQ(platform::AcquireProcessLock(&Process().segment->stateLock), platform::LockResult::Acquired);
  platform::ReleaseProcessLock(&Process().segment->stateLock);
}

TEST_F(LockTest, StateLockSerialisesProcesses) {
  ASSERT_TRUE(AttachHere());
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 30;
  std::vector<Child*> workers;
  for (int i = 0; i < kProcesses; ++i) {
    workers.push_back(&Start({"attach", "increment", std::to_string(kIncrements), "detach"}));
  }
  for (Child* worker : workers) {
    EXPECT_EQ(Line(*worker), "attach 1");
    EXPECT_EQ(Line(*worker), "incremented");
    EXPECT_EQ(Line(*worker), "detached");
    EXPECT_EQ(WaitExit(*worker, kExitTimeoutMs), 0);
  }
  LockState();
  EXPECT_EQ(State().transportUsers, kProcesses * kIncrements);
  UnlockState();
}

TEST_F(LockTest, ThreadsOfOneProcessExcludeEachOther) {
  platform::ProcessLock lock;
  platform::InitProcessLock(&lock);
  constexpr int kThreads = 4;
  constexpr int kIncrements = 5000;
  long counter = 0;  // plain on purpose: only the lock keeps the updates whole
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        ASSERT_EQ(platform::AcquireProcessLock(&lock), platform::LockResult::Acquired);
        const long value = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = value + 1;
        platform::ReleaseProcessLock(&lock);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kIncrements);
}

// Runs `body` in a forked child, so that a lock that wedges cannot hang the test: its exit
// code, or -1 when it did not end within the time limit (it is then killed).
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  for (int waited = 0; waited < 10000; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST_F(LockTest, ThreadThatEndsHoldingTheLockHandsItOn) {
  const int result = InChild([] {
    platform::ProcessLock lock;
    platform::InitProcessLock(&lock);
    std::thread holder([&] { (void)platform::AcquireProcessLock(&lock); });
    holder.join();
    if (platform::AcquireProcessLock(&lock) != platform::LockResult::AcquiredOwnerDied) return 1;
    platform::ReleaseProcessLock(&lock);
    // Made consistent: the next acquirer sees an ordinary lock.
    if (platform::AcquireProcessLock(&lock) != platform::LockResult::Acquired) return 2;
    platform::ReleaseProcessLock(&lock);
    return 0;
  });
  EXPECT_EQ(result, 0) << "1: the dead holder went unreported; 2: not made consistent; -1: wedged";
}

}  // namespace
}  // namespace tavmux::test
