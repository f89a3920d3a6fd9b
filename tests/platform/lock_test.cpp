// The process lock: mutual exclusion across threads and processes, and a holder that dies,
// in another process by SIGKILL or in a thread that ends, hands the lock on.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "applet/attach.h"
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

// Who holds the lock is known from outside: the holder's pid while it holds it, whether it is
// stopped, and nobody once it has let go (or a later holder after it died).
TEST_F(LockTest, TheHolderOfTheStateLockIsKnownAndWhetherItIsStopped) {
  ASSERT_TRUE(AttachHere());
  platform::ProcessLock* lock = &Process().segment->stateLock;
  int32_t pid = -1;
  uint32_t heldMs = 0;
  EXPECT_FALSE(platform::ProcessLockHolder(lock, &pid, &heldMs));

  Child& holder = Start({"attach", "lock-hold"});
  EXPECT_EQ(Line(holder), "attach 1");
  ASSERT_EQ(Line(holder), "locked");
  usleep(200'000);
  ASSERT_TRUE(platform::ProcessLockHolder(lock, &pid, &heldMs));
  EXPECT_EQ(pid, holder.pid);
  EXPECT_GE(heldMs, 150u);  // 200 ms on a clock of a few ms resolution
  EXPECT_LT(heldMs, 30'000u);
  EXPECT_FALSE(platform::ProcessStopped(holder.pid));
  Kill(holder, SIGSTOP);
  bool stopped = false;
  for (int i = 0; i < 500 && !stopped; ++i) {
    stopped = platform::ProcessStopped(holder.pid);
    if (!stopped) usleep(2'000);
  }
  EXPECT_TRUE(stopped);
  Kill(holder, SIGCONT);
  Kill(holder, SIGKILL);
  EXPECT_EQ(WaitExit(holder, kExitTimeoutMs), -SIGKILL);

  // This process holds it now, and then nobody.
  EXPECT_EQ(platform::AcquireProcessLock(lock), platform::LockResult::AcquiredOwnerDied);
  ASSERT_TRUE(platform::ProcessLockHolder(lock, &pid, &heldMs));
  EXPECT_EQ(pid, getpid());
  EXPECT_LT(heldMs, 1000u);
  platform::ReleaseProcessLock(lock);
  EXPECT_FALSE(platform::ProcessLockHolder(lock, &pid, &heldMs));
}

// A caller that waits long for the lock tells its process's notifier whom it waits for, from
// the waiting thread: once per holder and stopped-or-not, and "over" when it has the lock.
struct NoticeCase {
  const char* name;
  int holdMs;        // how long the holder keeps the lock, stopped time included
  bool stopHolder;   // stopped right after it took the lock, continued once named
  bool told;         // whether the waiter names it at all
};

class LockNoticeTest : public PlatformTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(LockNoticeTest, AWaiterNamesTheHolderOnceItHasWaitedLongAndSaysWhenTheWaitIsOver) {
  const NoticeCase& c = GetParam();
  Child& holder = Start({"attach", "lock-hold-ms", std::to_string(c.holdMs), "detach"});
  EXPECT_EQ(Line(holder), "attach 1");
  ASSERT_EQ(Line(holder), "locked");
  if (c.stopHolder) Kill(holder, SIGSTOP);
  Child& waiter = Start({"attach", "lock-noticed", "detach"});
  ASSERT_EQ(Line(waiter), "attach 1");
  const auto waitFrom = std::chrono::steady_clock::now();
  const std::string named = "notice " + std::to_string(holder.pid) + (c.stopHolder ? " stopped" : " running");
  if (c.told) {
    ASSERT_EQ(Line(waiter), named);
    const auto waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waitFrom).count();
    EXPECT_GE(waitedMs, platform::kLockWaitNoticeMs - 100);  // the clock of the start is a little late
  }
  if (c.stopHolder) {
    // Said once: the waiter looks again several times while the holder stays stopped.
    bool timedOut = false;
    EXPECT_EQ(ReadLine(waiter, 800, &timedOut), "");
    EXPECT_TRUE(timedOut);
    Kill(holder, SIGCONT);
  }
  EXPECT_EQ(Line(holder), "unlocked");
  std::string line = Line(waiter);
  // Between the holder's continuing and its letting go the waiter may have looked once more.
  if (c.stopHolder && line == "notice " + std::to_string(holder.pid) + " running") line = Line(waiter);
  if (c.told) {
    EXPECT_EQ(line, "notice over");
    line = Line(waiter);
  }
  EXPECT_EQ(line, "lock acquired");
  EXPECT_EQ(Line(waiter), "detached");
  EXPECT_EQ(WaitExit(waiter, kExitTimeoutMs), 0);
  EXPECT_EQ(Line(holder), "detached");
  EXPECT_EQ(WaitExit(holder, kExitTimeoutMs), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LockNoticeTest,
    ::testing::Values(NoticeCase{"ShortWaitIsNotTold", 500, false, false},
                      NoticeCase{"LongWaitNamesTheRunningHolder", 4500, false, true},
                      NoticeCase{"StoppedHolderIsNamedUntilContinued", 1000, true, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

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

// A lock with a log of who held it, in memory that forked processes share.
struct SharedLog {
  platform::ProcessLock lock;
  int turns;
  int holder[16];
  int held;  // set by a holder that keeps the lock
};

// Kills and reaps, at the end of a test, whatever process it forked and left running.
struct Forked {
  std::vector<pid_t> pids;
  ~Forked() {
    for (const pid_t pid : pids) {
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  }
};

SharedLog* MapSharedLog() {
  void* memory = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* log = new (memory) SharedLog{};
  platform::InitProcessLock(&log->lock);
  return log;
}

uint32_t Queued(SharedLog* log) { return std::atomic_ref<uint32_t>(log->lock.nextTicket).load(); }

// Waits until `n` callers have queued for the lock (drawn a ticket); false after 5 s.
bool AwaitQueued(SharedLog* log, uint32_t n) {
  for (int waited = 0; waited < 5000 && Queued(log) < n; ++waited) usleep(1000);
  return Queued(log) >= n;
}

// Waits until the first in the queue has waited long enough that nobody may go ahead of it.
bool AwaitStarved(SharedLog* log) {
  const auto starved = [&] { return std::atomic_ref<uint32_t>(log->lock.starved).load() != 0; };
  for (int waited = 0; waited < 5000 && !starved(); ++waited) usleep(1000);
  return starved();
}

// A process that takes the lock once, notes itself and lets go; exits 0.
pid_t ForkTurnTaker(SharedLog* log, int id) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (platform::AcquireProcessLock(&log->lock) == platform::LockResult::Failed) _exit(1);
    log->holder[log->turns++] = id;
    platform::ReleaseProcessLock(&log->lock);
    _exit(0);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < 10000; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1000;
}

// Forks two turn takers, `1` then `2`, each queued for the lock this process holds before the
// next comes; false when one did not queue.
bool QueueTwoTurnTakers(SharedLog* log, Forked& forked, pid_t* first, pid_t* second) {
  *first = ForkTurnTaker(log, 1);
  forked.pids.push_back(*first);
  if (!AwaitQueued(log, 1)) return false;
  *second = ForkTurnTaker(log, 2);
  forked.pids.push_back(*second);
  return AwaitQueued(log, 2);
}

TEST_F(LockTest, AHolderThatTakesTheLockAgainAtOnceQueuesBehindTheProcessesWaiting) {
  SharedLog* log = MapSharedLog();
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(platform::AcquireProcessLock(&log->lock), platform::LockResult::Acquired);
  Forked forked;
  pid_t first = 0;
  pid_t second = 0;
  ASSERT_TRUE(QueueTwoTurnTakers(log, forked, &first, &second));
  ASSERT_TRUE(AwaitStarved(log));
  // Both have waited; letting go and taking the lock again at once must not jump the queue.
  platform::ReleaseProcessLock(&log->lock);
  ASSERT_NE(platform::AcquireProcessLock(&log->lock), platform::LockResult::Failed);
  log->holder[log->turns++] = 0;
  platform::ReleaseProcessLock(&log->lock);
  EXPECT_EQ(Reap(first), 0);
  EXPECT_EQ(Reap(second), 0);
  ASSERT_EQ(log->turns, 3);
  EXPECT_EQ(std::vector<int>(log->holder, log->holder + 3), (std::vector<int>{1, 2, 0}));
  munmap(log, sizeof(SharedLog));
}

TEST_F(LockTest, AWaiterKilledBeforeItsTurnDoesNotStopTheCallersBehindIt) {
  SharedLog* log = MapSharedLog();
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(platform::AcquireProcessLock(&log->lock), platform::LockResult::Acquired);
  Forked forked;
  pid_t victim = 0;
  pid_t survivor = 0;
  ASSERT_TRUE(QueueTwoTurnTakers(log, forked, &victim, &survivor));
  // The next turn is the victim's, and it never comes to take it.
  kill(victim, SIGKILL);
  EXPECT_EQ(Reap(victim), -SIGKILL);
  platform::ReleaseProcessLock(&log->lock);
  EXPECT_EQ(Reap(survivor), 0) << "-1000: the survivor waited for the dead turn for ever";
  ASSERT_EQ(log->turns, 1);
  EXPECT_EQ(log->holder[0], 2);
  // And the lock goes on in order for whoever comes next.
  EXPECT_EQ(platform::AcquireProcessLock(&log->lock), platform::LockResult::Acquired);
  platform::ReleaseProcessLock(&log->lock);
  munmap(log, sizeof(SharedLog));
}

TEST_F(LockTest, AHolderKilledWithCallersQueuedHandsTheLockToTheFirstOfThem) {
  SharedLog* log = MapSharedLog();
  ASSERT_NE(log, nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    (void)platform::AcquireProcessLock(&log->lock);
    std::atomic_ref<int>(log->held).store(1);
    pause();
    _exit(0);
  }
  Forked forked;
  forked.pids.push_back(holder);
  for (int waited = 0; waited < 5000 && std::atomic_ref<int>(log->held).load() == 0; ++waited) usleep(1000);
  ASSERT_EQ(std::atomic_ref<int>(log->held).load(), 1);
  const pid_t first = ForkTurnTaker(log, 1);
  forked.pids.push_back(first);
  ASSERT_TRUE(AwaitQueued(log, 1));
  const pid_t second = ForkTurnTaker(log, 2);
  forked.pids.push_back(second);
  ASSERT_TRUE(AwaitQueued(log, 2));
  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), -SIGKILL);
  EXPECT_EQ(Reap(first), 0);
  EXPECT_EQ(Reap(second), 0);
  ASSERT_EQ(log->turns, 2);
  EXPECT_EQ(std::vector<int>(log->holder, log->holder + 2), (std::vector<int>{1, 2}));
  munmap(log, sizeof(SharedLog));
}

}  // namespace
}  // namespace tavmux::test
