// Windows and messages: classes, hidden windows and their extra bytes, thread queues, waits,
// dispatch, and the same across real processes; the host API in libtavmux.so.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "platform/window.h"
#include "support/sandbox.h"

namespace tavmux::platform {
namespace {

using test::BuiltProgram;
using test::Child;
using test::ReadLine;
using test::Sandbox;
using test::RunUntilDone;
using test::Spawn;
using test::WaitExit;

constexpr const char* kClass = "TestWindowClass";
// Sets the limits for the index tests: the last index that fits is 10 for a word, 8 for a long and
// 4 for a pointer.
constexpr int kExtraBytes = 12;
// Kept apart from kMsgUser because RecordingProc answers this one itself, while kMsgUser falls
// through to the default procedure and gives 0.
constexpr uint32_t kTestMessage = kMsgUser + 7;

// What the test procedure saw, in order.
struct Call {
  WindowHandle window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  // The thread that ran the procedure, so a test can check that it was the window's owner.
  std::thread::id thread;
};
// Guards calls, since the procedure runs in whichever thread dispatches.
std::mutex callsMutex;
std::vector<Call> calls;

// Records every message before handling it, so messages that go on to the default procedure, such
// as a close, show up in Calls() as well.
intptr_t RecordingProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  {
    // The inner block releases the lock before the default procedure runs, so the mutex is not
    // held while that call destroys a window.
    std::lock_guard<std::mutex> hold(callsMutex);
    calls.push_back({window, message, wParam, lParam, std::this_thread::get_id()});
  }
  // For ordinary values the result is nonzero and tied to the message: wParam 1 gives 2. That
  // tells a real call from the 0 of a dispatch that reached no procedure.
  if (message == kTestMessage) return static_cast<intptr_t>(wParam) + 1;
  return DefaultWindowProc(window, message, wParam, lParam);
}

// Returns a copy made under the lock, so a test can walk it while the original may still grow.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> hold(callsMutex);
  return calls;
}

ModuleInstance Instance() { return ModuleInstanceOf(reinterpret_cast<const void*>(&RecordingProc)); }

// Gives each test a sandbox, an attached process and window system, and one registered class.
// Tests destroy the windows they make, and TearDown checks for that.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(callsMutex);
      calls.clear();
    }
    ASSERT_TRUE(ProcessAttach()) << ErrorText(LastError());
    // Each flag is set only after its step worked. TearDown also runs when an assertion in SetUp
    // fails, and then undoes just the steps that were reached.
    processAttached_ = true;
    ASSERT_TRUE(AttachWindowSystem()) << ErrorText(LastError());
    windowsAttached_ = true;
    ASSERT_TRUE(RegisterWindowClass(kClass, Instance(), RecordingProc, kExtraBytes, 0));
  }

  void TearDown() override {
    if (windowsAttached_) {
      // Counted before the detach, which would destroy a forgotten window and so hide it.
      EXPECT_EQ(OwnedWindowCount(), 0) << "a test left a window behind";
      Message leftover{};
      // Takes messages still queued for this thread, with 0 as the filter for any window, so that
      // nothing carries over to the next test.
      while (PeekMessage(&leftover, 0, true)) {
      }
      // The result is not checked, because a test that detached and attached again no longer has
      // the class.
      UnregisterWindowClass(kClass, Instance());
      DetachWindowSystem();
    }
    if (processAttached_) ProcessDetach();
    // Comes after both detaches, since the shared objects are expected to be gone only then.
    EXPECT_TRUE(sandbox_.SharedObjects().empty()) << "shared objects left after detach";
  }

  // Uses EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value. On failure the caller gets 0.
  WindowHandle MakeWindow() {
    const WindowHandle window = CreateHiddenWindow(kClass, Instance());
    EXPECT_NE(window, 0u) << ErrorText(LastError());
    return window;
  }

  // As a member it is constructed before SetUp attaches and destroyed after TearDown has detached,
  // so the whole attach happens inside it.
  Sandbox sandbox_;
  bool processAttached_ = false;
  bool windowsAttached_ = false;
};

// Returns the word after the first "key " in the line: for "received 1000 ordered 1" the key
// "ordered" gives "1". For the last word, find returns npos, and substr cuts the huge length to
// the end of the line.
std::string Field(const std::string& line, const std::string& key) {
  const std::string prefix = key + " ";
  const size_t at = line.find(prefix);
  // An absent key gives an empty string, which strtoul turns into 0, so the window checks treat it
  // as no window.
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  return line.substr(start, line.find(' ', start) - start);
}

// ---------------------------------------------------------------------------------------
// Classes

TEST_F(WindowTest, ClassRegistrationRules) {
  // Just a number that differs from the fixture's instance; no module has to stand behind it.
  const ModuleInstance other = Instance() + 0x1000;
  struct Case {
    const char* what;
    const char* name;
    ModuleInstance instance;
    WindowProc procedure;
    int extraBytes;
    bool accepted;
  };
  // Must outlive the table below, which keeps only a pointer to its characters.
  const std::string longName(64, 'n');
  const Case cases[] = {
      {"same name and instance again", kClass, Instance(), RecordingProc, 0, false},
      {"same name in other case", "testwindowCLASS", Instance(), RecordingProc, 0, false},
      {"same name, other instance", kClass, other, RecordingProc, 0, true},
      {"most extra bytes", "Roomy", Instance(), RecordingProc, kMaxWindowExtraBytes, true},
      {"too many extra bytes", "TooRoomy", Instance(), RecordingProc, kMaxWindowExtraBytes + 1, false},
      {"negative extra bytes", "Negative", Instance(), RecordingProc, -1, false},
      {"no procedure", "NoProc", Instance(), nullptr, 0, false},
      {"empty name", "", Instance(), RecordingProc, 0, false},
      {"no name", nullptr, Instance(), RecordingProc, 0, false},
      {"name too long", longName.c_str(), Instance(), RecordingProc, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegisterWindowClass(c.name, c.instance, c.procedure, c.extraBytes, 0), c.accepted) << c.what;
    // An accepted class is removed at once, so each case starts with the fixture's class as the
    // only one and a later refusal cannot come from an earlier case.
    if (c.accepted) {
      EXPECT_TRUE(FindWindowClass(c.name, c.instance)) << c.what;
      EXPECT_TRUE(UnregisterWindowClass(c.name, c.instance)) << c.what;
      EXPECT_FALSE(FindWindowClass(c.name, c.instance)) << c.what;
    }
  }
  // The fixture's class survived all of it.
  EXPECT_TRUE(FindWindowClass("TESTWINDOWCLASS", Instance()));
  // The class was registered for this instance and removed again in the table, while the fixture's
  // entry of the same name is still there. The lookup must therefore go by instance as well as by
  // name.
  EXPECT_FALSE(FindWindowClass(kClass, other));
  EXPECT_FALSE(UnregisterWindowClass("NeverRegistered", Instance()));
  EXPECT_EQ(LastError(), Error::NotFound);
}

// The global style widens who may find and use a class, not who may unregister it. A window made
// by the asker also keeps the owner from removing the class.
TEST_F(WindowTest, GlobalClassIsFoundByAnyInstanceButOnlyItsOwnUnregistersIt) {
  const ModuleInstance owner = 0x10000;
  const ModuleInstance asker = 0x20000;
  ASSERT_TRUE(RegisterWindowClass("SharedClass", owner, RecordingProc, 0, kClassStyleGlobal));
  ASSERT_TRUE(RegisterWindowClass("LocalClass", owner, RecordingProc, 0, 0));
  EXPECT_TRUE(FindWindowClass("SharedClass", asker));
  EXPECT_FALSE(FindWindowClass("LocalClass", asker));
  EXPECT_EQ(CreateHiddenWindow("LocalClass", asker), 0u);

  const WindowHandle window = CreateHiddenWindow("SharedClass", asker);
  ASSERT_NE(window, 0u);
  // The asker can make windows of the class but did not register it, so this is refused whether or
  // not a window exists.
  EXPECT_FALSE(UnregisterWindowClass("SharedClass", asker));
  EXPECT_FALSE(UnregisterWindowClass("SharedClass", owner)) << "a class in use stays registered";
  EXPECT_TRUE(FindWindowClass("SharedClass", owner));
  // Once the only window is gone, the same unregister call that failed above succeeds.
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterWindowClass("SharedClass", owner));
  EXPECT_TRUE(UnregisterWindowClass("LocalClass", owner));
  EXPECT_EQ(CreateHiddenWindow("SharedClass", owner), 0u);
}

// Registers until the first refusal, so the test needs no assumption about which call that is, and
// then compares the number of successes with the limit.
TEST_F(WindowTest, ClassTableFillsAndEmptiesAgain) {
  std::vector<std::string> names;
  for (int i = 0;; ++i) {
    std::string name = "Filler" + std::to_string(i);
    if (!RegisterWindowClass(name.c_str(), Instance(), RecordingProc, 0, 0)) {
      EXPECT_EQ(LastError(), Error::Full);
      break;
    }
    names.push_back(name);
    // The loop has no end condition of its own; this stops it if the table keeps accepting names.
    ASSERT_LE(i, kMaxWindowClasses) << "the class table never filled";
  }
  // The table is full at kMaxWindowClasses entries, and one of them was taken in SetUp.
  EXPECT_EQ(static_cast<int>(names.size()), kMaxWindowClasses - 1);  // the fixture holds one
  for (const std::string& name : names) EXPECT_TRUE(UnregisterWindowClass(name.c_str(), Instance()));
  // Shows that the entries given back can be used again after the table was full.
  EXPECT_TRUE(RegisterWindowClass("AfterFull", Instance(), RecordingProc, 0, 0));
  EXPECT_TRUE(UnregisterWindowClass("AfterFull", Instance()));
}

// ---------------------------------------------------------------------------------------
// Handles and extra bytes

TEST_F(WindowTest, ExtraBytesByIndexWithinTheClassCount) {
  const WindowHandle window = MakeWindow();
  struct Case {
    int width;  // 2 word, 4 long, 8 pointer
    int index;
    bool inRange;
  };
  const Case cases[] = {
      {2, 0, true},  {2, 10, true}, {2, 11, false}, {2, 12, false}, {2, -1, false},
      {4, 0, true},  {4, 8, true},  {4, 9, false},  {4, 12, false}, {4, -4, false},
      {8, 4, true},  {8, 5, false}, {8, -1, false},
  };
  for (const Case& c : cases) {
    // Fill with a known pattern, write at the index, and read every byte back as words.
    for (int i = 0; i < kExtraBytes; i += 2) ASSERT_TRUE(SetWindowWord(window, i, 0xEEEE));
    bool written = false;
    uint64_t read = 0;
    if (c.width == 2) {
      written = SetWindowWord(window, c.index, 0x1234);
      read = GetWindowWord(window, c.index);
    } else if (c.width == 4) {
      written = SetWindowLong(window, c.index, 0x89ABCDEFu);
      read = GetWindowLong(window, c.index);
    } else {
      written = SetWindowPointer(window, c.index, static_cast<uintptr_t>(0x0102030405060708ull));
      read = GetWindowPointer(window, c.index);
    }
    const uint64_t expected = c.width == 2 ? 0x1234 : c.width == 4 ? 0x89ABCDEFu : 0x0102030405060708ull;
    EXPECT_EQ(written, c.inRange) << "width " << c.width << " index " << c.index;
    // A refused read gives 0 and not the 0xEE pattern, so no byte of the window shows through, not
    // even for an index that is partly in range.
    EXPECT_EQ(read, c.inRange ? expected : 0) << "width " << c.width << " index " << c.index;
    if (!c.inRange) {
      // For a partly fitting write, such as a long at index 9, bytes 9 to 11 exist. They must keep
      // the pattern, so the range is checked before anything is written.
      for (int i = 0; i < kExtraBytes; i += 2) {
        EXPECT_EQ(GetWindowWord(window, i), 0xEEEE) << "a refused write changed byte " << i;
      }
    }
  }
  // Little-endian: a long is two words, low word first.
  ASSERT_TRUE(SetWindowLong(window, 4, 0x11223344u));
  // In memory the long is 44 33 22 11 from byte 4 on, so word 4 is 0x3344 and word 6 is 0x1122.
  EXPECT_EQ(GetWindowWord(window, 4), 0x3344);
  EXPECT_EQ(GetWindowWord(window, 6), 0x1122);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(SetWindowWord(window, 0, 1));
  EXPECT_EQ(GetWindowLong(window, 0), 0u);
}

TEST_F(WindowTest, StaleHandleNeverNamesTheNextWindowOfItsSlot) {
  const WindowHandle first = MakeWindow();
  // A value that stands out, so that bytes left over from the first window would be visible in the
  // second.
  ASSERT_TRUE(SetWindowLong(first, 0, 0xDEADBEEFu));
  ASSERT_TRUE(DestroyWindow(first));
  const WindowHandle second = MakeWindow();
  ASSERT_NE(second, 0u);
  // The second handle must differ even if the window takes the same place; otherwise code that
  // still holds the first handle would act on the wrong window.
  EXPECT_NE(first, second);
  EXPECT_FALSE(IsWindow(first));
  EXPECT_TRUE(IsWindow(second));
  EXPECT_EQ(GetWindowLong(second, 0), 0u) << "a new window starts with zeroed extra bytes";
  EXPECT_FALSE(PostMessage(first, kTestMessage, 1, 1));
  EXPECT_FALSE(SetWindowLong(first, 0, 1));
  EXPECT_FALSE(DestroyWindow(first));
  EXPECT_TRUE(IsWindow(second)) << "the stale destroy must not hit the new window";
  Message message{};
  // The refused post must leave nothing in the queue, neither under the old handle nor for the new
  // window.
  EXPECT_FALSE(PeekMessage(&message, 0, false));
  EXPECT_TRUE(DestroyWindow(second));
}

TEST_F(WindowTest, HandlesThatWereNeverMadeAreNoWindows) {
  const WindowHandle window = MakeWindow();
  // Near misses as well as nonsense: the neighbour of a live handle, the same handle with its top
  // bit flipped, zero, all ones, and a small number above the window limit.
  const WindowHandle bogus[] = {0u, window + 1, window ^ 0x80000000u, 0xFFFFFFFFu,
                                static_cast<WindowHandle>(kMaxWindows + 1)};
  for (WindowHandle handle : bogus) {
    // One of the numbers could happen to be the desktop's handle, which is a window and would
    // rightly pass IsWindow.
    if (handle == DesktopWindow()) continue;
    EXPECT_FALSE(IsWindow(handle)) << handle;
    EXPECT_FALSE(PostMessage(handle, kTestMessage, 0, 0)) << handle;
    EXPECT_EQ(LastError(), Error::Invalid) << handle;
    EXPECT_FALSE(DestroyWindow(handle)) << handle;
  }
  EXPECT_TRUE(DestroyWindow(window));
}

// Posts to the desktop go into the queue of the posting thread and can be taken there, but
// dispatching them runs no procedure. The desktop itself cannot be destroyed.
TEST_F(WindowTest, DesktopWindowTakesThePostersOwnMessages) {
  const WindowHandle desktop = DesktopWindow();
  ASSERT_NE(desktop, 0u);
  EXPECT_TRUE(IsWindow(desktop));
  const WindowHandle window = MakeWindow();
  ASSERT_TRUE(PostMessage(window, kTestMessage, 1, 0));
  ASSERT_TRUE(PostMessage(desktop, kTestMessage, 2, 0));
  ASSERT_TRUE(PostMessage(desktop, kTestMessage, 3, 0));

  Message message{};
  std::vector<uintptr_t> drained;
  while (PeekMessage(&message, desktop, true)) {
    EXPECT_EQ(message.window, desktop);
    // RecordingProc would have returned wParam + 1, that is 3 or 4, so 0 shows that it was not
    // called.
    EXPECT_EQ(DispatchMessage(message), 0);
    drained.push_back(message.wParam);
  }
  // The window's message 1 was posted first, yet the filter passes over it and keeps the order of
  // the two desktop messages.
  EXPECT_EQ(drained, (std::vector<uintptr_t>{2, 3}));
  EXPECT_TRUE(Calls().empty()) << "desktop messages reach no procedure";
  ASSERT_TRUE(PeekMessage(&message, 0, true)) << "the window's message stays queued";
  EXPECT_EQ(message.window, window);
  EXPECT_FALSE(DestroyWindow(desktop));
  EXPECT_TRUE(IsWindow(desktop));

  // Another thread's desktop posts land in that thread's queue, not in ours.
  std::thread other([&] { EXPECT_TRUE(PostMessage(desktop, kTestMessage, 9, 0)); });
  // The join makes sure that the post is finished, so an empty peek afterwards means that it went
  // elsewhere and not that it came late.
  other.join();
  EXPECT_FALSE(PeekMessage(&message, desktop, true));
  EXPECT_TRUE(DestroyWindow(window));
}

// ---------------------------------------------------------------------------------------
// Queues

TEST_F(WindowTest, PeekFiltersByWindowAndRemovesOnlyWhenAsked) {
  const WindowHandle a = MakeWindow();
  const WindowHandle b = MakeWindow();
  ASSERT_TRUE(PostMessage(a, kTestMessage, 1, 0));
  ASSERT_TRUE(PostMessage(b, kTestMessage, 2, 0));
  ASSERT_TRUE(PostMessage(a, kTestMessage, 3, 0));

  Message message{};
  // Looks without removing, so the next peek with the same filter must find the same message.
  ASSERT_TRUE(PeekMessage(&message, b, false));
  EXPECT_EQ(message.wParam, 2u);
  ASSERT_TRUE(PeekMessage(&message, b, true));
  EXPECT_EQ(message.wParam, 2u);
  EXPECT_FALSE(PeekMessage(&message, b, true));
  ASSERT_TRUE(PeekMessage(&message, 0, false));
  EXPECT_EQ(message.wParam, 1u);
  ASSERT_TRUE(PeekMessage(&message, 0, true));
  EXPECT_EQ(message.window, a);
  EXPECT_EQ(message.wParam, 1u);
  ASSERT_TRUE(PeekMessage(&message, a, true));
  EXPECT_EQ(message.wParam, 3u);
  EXPECT_FALSE(PeekMessage(&message, 0, true));
  EXPECT_FALSE(PeekMessage(nullptr, 0, true));
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_TRUE(DestroyWindow(b));
}

TEST_F(WindowTest, FullQueueRefusesPostsUntilDrained) {
  const WindowHandle a = MakeWindow();
  const WindowHandle b = MakeWindow();  // same thread, same queue
  // Posts go to both windows in turn, so the limit that is reached belongs to the thread's queue
  // and not to one window.
  for (int i = 0; i < kQueueCapacity; ++i) {
    ASSERT_TRUE(PostMessage(i % 2 == 0 ? a : b, kTestMessage, static_cast<uintptr_t>(i), 0)) << i;
  }
  EXPECT_FALSE(PostMessage(a, kTestMessage, 9999, 0));
  EXPECT_EQ(LastError(), Error::Full);
  // The other window shares the full queue and is refused too.
  EXPECT_FALSE(PostMessage(b, kTestMessage, 9999, 0));
  EXPECT_TRUE(IsWindow(a)) << "a full queue does not make its windows go";

  Message message{};
  ASSERT_TRUE(PeekMessage(&message, 0, true));
  EXPECT_EQ(message.wParam, 0u);
  // Fills the one place just freed. Its wParam continues the numbering, so the queue now holds 1
  // to kQueueCapacity without a gap, and the refused 9999 would stand out.
  ASSERT_TRUE(PostMessage(a, kTestMessage, static_cast<uintptr_t>(kQueueCapacity), 0));
  // Everything comes out in posting order, nothing lost, nothing doubled.
  for (int expected = 1; expected <= kQueueCapacity; ++expected) {
    ASSERT_TRUE(PeekMessage(&message, 0, true)) << expected;
    EXPECT_EQ(message.wParam, static_cast<uintptr_t>(expected));
  }
  EXPECT_FALSE(PeekMessage(&message, 0, true));
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_TRUE(DestroyWindow(b));
}

TEST_F(WindowTest, WaitReportsAWaitingMessageAndTimesOutWithoutOne) {
  const WindowHandle a = MakeWindow();
  const WindowHandle b = MakeWindow();
  // A time-out of 0 only looks; the next call really waits 30 ms. Both must report that nothing
  // came.
  EXPECT_FALSE(WaitMessage(0, 0));
  EXPECT_FALSE(WaitMessage(0, 30));
  ASSERT_TRUE(PostMessage(a, kTestMessage, 5, 0));
  EXPECT_TRUE(WaitMessage(0, 0));
  EXPECT_TRUE(WaitMessage(a, 0));
  EXPECT_TRUE(WaitMessage(a, 5000));
  // The queue is not empty here, so the wait has to apply its window filter and not just look for
  // any message.
  EXPECT_FALSE(WaitMessage(b, 30)) << "a message for another window does not end the wait";
  Message message{};
  ASSERT_TRUE(PeekMessage(&message, a, true)) << "waiting removes nothing";
  EXPECT_EQ(message.wParam, 5u);
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_TRUE(DestroyWindow(b));
}

// The futex waits of the waiting thread, with how each ended.
std::mutex futexMutex;
std::vector<int> waitErrors;  // 0 woken, else errno (EAGAIN: the word moved first)

// Stands in for the futex call and passes everything on. Only waits are recorded, so the wake
// calls made by posting threads do not mix with them.
long RecordingFutex(uint32_t* address, int op, uint32_t value, const timespec* timeout) {
  const long result = FutexCall(address, op, value, timeout);
  // The mask strips the private and clock flags from the operation, so waits with such flags are
  // recognised too.
  if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT) {
    // errno is saved at once, because the lock and the vector's growth may change it, and is put
    // back below for the caller, which decides by it whether to sleep again.
    const int error = result == 0 ? 0 : errno;
    std::lock_guard<std::mutex> hold(futexMutex);
    waitErrors.push_back(error);
    errno = error;
  }
  return result;
}

TEST_F(WindowTest, PostFromAnotherThreadWakesTheWaiterBeforeItsTimeOut) {
  const WindowHandle window = MakeWindow();
  waitErrors.clear();
  ASSERT_TRUE(SetSyscallTo("futex", &RecordingFutex));
  std::thread poster([window] {
    // Gives the main thread time to fall asleep first. If it never slept, no wait would be
    // recorded and the test would prove nothing about waking.
    usleep(50 * 1000);
    EXPECT_TRUE(PostMessage(window, kTestMessage, 77, 0));
  });
  const bool woke = WaitMessage(window, 20000);
  // The poster has ended before the real call is put back, so no thread is inside the hook while
  // it is exchanged.
  poster.join();
  SetSyscall("futex", nullptr);
  EXPECT_TRUE(woke);
  {
    std::lock_guard<std::mutex> hold(futexMutex);
    ASSERT_FALSE(waitErrors.empty()) << "the waiter never slept";
    // The result alone is not enough, since a wait could run out and then still find the message.
    // Only ETIMEDOUT is ruled out; EAGAIN, for a word that moved before the sleep, is fine.
    for (int error : waitErrors) EXPECT_NE(error, ETIMEDOUT) << "the post did not wake the waiter";
  }
  Message message{};
  ASSERT_TRUE(PeekMessage(&message, window, true));
  EXPECT_EQ(message.wParam, 77u);
  EXPECT_TRUE(DestroyWindow(window));
}

// A post that finds the queue full is lost, but wakes a waiter that counts such posts; one
// the owner makes itself does not (it learns from the result), nor does a plain wait for a
// message end without one.
TEST_F(WindowTest, APostThatFindsTheQueueFullWakesAWaitThatCountsMissedPosts) {
  // Both windows belong to this thread and share its queue, so filling it through one makes posts
  // to the other fail, while the other has no message of its own.
  const WindowHandle filled = MakeWindow();
  const WindowHandle waiting = MakeWindow();
  int queued = 0;
  while (PostMessage(filled, kTestMessage, 0, 0)) ++queued;
  ASSERT_EQ(queued, kQueueCapacity);
  // The waiter hands this number to the wait, which ends when the count has moved past it. A
  // missed post between reading the count and falling asleep is therefore noticed as well.
  const uint32_t before = MissedPostCount();
  EXPECT_FALSE(PostMessage(waiting, kTestMessage, 1, 0));
  EXPECT_EQ(MissedPostCount(), before) << "the owner's own post counts as missed";
  EXPECT_FALSE(WaitMessageOrMissedPost(waiting, before, 30));

  std::thread poster([waiting] {
    usleep(50 * 1000);
    EXPECT_FALSE(PostMessage(waiting, kTestMessage, 2, 0));
  });
  const auto start = std::chrono::steady_clock::now();
  const bool message = WaitMessageOrMissedPost(waiting, before, 20000);
  const auto slept = std::chrono::steady_clock::now() - start;
  poster.join();
  // The wait was ended by the missed post, but no message arrived, so the result is false. The
  // caller learns the reason from the changed count.
  EXPECT_FALSE(message);
  EXPECT_EQ(MissedPostCount(), before + 1);
  // The result would also be false after a time-out, so the elapsed time decides. Ten seconds lies
  // far from both the 50 ms delay and the 20 s limit.
  EXPECT_LT(slept, std::chrono::seconds(10)) << "the missed post did not wake the waiter";
  // Already counted: the next wait with the new count sleeps to its time-out.
  EXPECT_FALSE(WaitMessageOrMissedPost(waiting, before + 1, 30));
  std::thread another([waiting] { EXPECT_FALSE(PostMessage(waiting, kTestMessage, 3, 0)); });
  another.join();
  // The count has just moved again, to before + 2, yet this kind of wait must not take that for a
  // message.
  EXPECT_FALSE(WaitMessage(waiting, 30)) << "a plain wait ends only with a message";
  EXPECT_EQ(MissedPostCount(), before + 2);

  Message m{};
  int left = 0;
  while (PeekMessage(&m, 0, true)) {
    // None of the refused posts to the waiting window may have got into the queue.
    EXPECT_EQ(m.window, filled);
    ++left;
  }
  EXPECT_EQ(left, kQueueCapacity);
  EXPECT_TRUE(DestroyWindow(filled));
  EXPECT_TRUE(DestroyWindow(waiting));
}

// Returns at once as if a signal had come, without sleeping. A wait that meets this has to look at
// the clock and the queue itself to come to an end.
long InterruptedFutex(uint32_t*, int, uint32_t, const timespec*) {
  errno = EINTR;
  return -1;
}

// Covers both ways out under constant interruption: without a message the 20 ms must still run
// out, and with one the wait must report it and not the interruption.
TEST_F(WindowTest, InterruptedSleepsStillEndAtTheTimeOutOrTheMessage) {
  const WindowHandle window = MakeWindow();
  ASSERT_TRUE(SetSyscallTo("futex", &InterruptedFutex));
  const bool withoutMessage = WaitMessage(window, 20);
  ASSERT_TRUE(PostMessage(window, kTestMessage, 1, 0));
  const bool withMessage = WaitMessage(window, 20);
  // The results are kept in variables and checked after this, when the real call is back in place.
  SetSyscall("futex", nullptr);
  EXPECT_FALSE(withoutMessage);
  EXPECT_TRUE(withMessage);
  EXPECT_TRUE(DestroyWindow(window));
}

// ---------------------------------------------------------------------------------------
// Dispatch, close and destroy

TEST_F(WindowTest, DispatchCallsTheProcedureInTheOwnerThreadOnly) {
  const WindowHandle window = MakeWindow();
  // Built by hand and never queued, so the test is about dispatch alone. The values at the ends of
  // their ranges would show any narrowing or lost sign on the way to the procedure.
  const Message message{window, kTestMessage, UINTPTR_MAX - 1, INTPTR_MIN};
  // Starts at a value other than the expected 0, so the check fails unless the thread stored a
  // result. The procedure itself would have returned -1 for this wParam.
  intptr_t foreign = -1;
  std::thread other([&] { foreign = DispatchMessage(message); });
  other.join();
  EXPECT_EQ(foreign, 0);
  EXPECT_TRUE(Calls().empty()) << "another thread ran the window's procedure";

  // wParam is UINTPTR_MAX - 1, which is -2 as a signed value, and adding 1 gives -1, the same as
  // UINTPTR_MAX cast to signed.
  EXPECT_EQ(DispatchMessage(message), static_cast<intptr_t>(UINTPTR_MAX));  // wParam + 1
  const std::vector<Call> seen = Calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window, window);
  EXPECT_EQ(seen[0].message, kTestMessage);
  EXPECT_EQ(seen[0].wParam, UINTPTR_MAX - 1);
  EXPECT_EQ(seen[0].lParam, INTPTR_MIN);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(DispatchMessage(message), 0) << "a destroyed window gets nothing";
  // The one call is the earlier dispatch by the owner; the dispatch after the destroy added none.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(WindowTest, DefaultProcedureDestroysOnCloseOnly) {
  const WindowHandle window = MakeWindow();
  EXPECT_EQ(DefaultWindowProc(window, kMsgTimer, 0, 0), 0);
  EXPECT_TRUE(IsWindow(window));
  ASSERT_TRUE(PostMessage(window, kMsgClose, 0, 0));
  Message message{};
  ASSERT_TRUE(PeekMessage(&message, window, true));
  // RecordingProc passes the close on to DefaultWindowProc, and that call destroys the window
  // before the dispatch returns.
  DispatchMessage(message);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(OwnedWindowCount(), 0);
}

// The messages of the two windows alternate, so removing 1 and 3 has to close gaps inside the
// owner's queue and keep 2 and 4 in order. The thread that destroys is not the one that owns the
// queue.
TEST_F(WindowTest, DestroyFromAnotherThreadDropsTheWindowsQueuedMessages) {
  const WindowHandle doomed = MakeWindow();
  const WindowHandle kept = MakeWindow();
  ASSERT_TRUE(PostMessage(doomed, kTestMessage, 1, 0));
  ASSERT_TRUE(PostMessage(kept, kTestMessage, 2, 0));
  ASSERT_TRUE(PostMessage(doomed, kTestMessage, 3, 0));
  ASSERT_TRUE(PostMessage(kept, kTestMessage, 4, 0));
  bool destroyed = false;
  std::thread other([&] { destroyed = DestroyWindow(doomed); });
  other.join();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(IsWindow(doomed));
  Message message{};
  std::vector<uintptr_t> left;
  while (PeekMessage(&message, 0, true)) {
    EXPECT_EQ(message.window, kept);
    left.push_back(message.wParam);
  }
  EXPECT_EQ(left, (std::vector<uintptr_t>{2, 4}));
  EXPECT_TRUE(DestroyWindow(kept));
}

TEST_F(WindowTest, DestroyAfterQueuedLetsQueuedMessagesThroughFirst) {
  const WindowHandle idle = MakeWindow();
  EXPECT_TRUE(DestroyWindowAfterQueued(idle));
  EXPECT_FALSE(IsWindow(idle)) << "nothing queued: destroyed at once";
  // The window is already gone, so the handle is refused like any other dead one.
  EXPECT_FALSE(DestroyWindowAfterQueued(idle));

  const WindowHandle busy = MakeWindow();
  ASSERT_TRUE(PostMessage(busy, kTestMessage, 1, 0));
  ASSERT_TRUE(PostMessage(busy, kTestMessage, 2, 0));
  bool done = false;
  std::thread other([&] { done = DestroyWindowAfterQueued(busy); });
  // The result is read only after the join, so the plain bool needs no lock.
  other.join();
  EXPECT_TRUE(done);
  // The call reported success although the window is still there: true means that the destruction
  // is arranged, not that it is done.
  EXPECT_TRUE(IsWindow(busy)) << "kept until its queued messages are handled";
  Message message{};
  while (PeekMessage(&message, busy, true)) DispatchMessage(message);
  EXPECT_FALSE(IsWindow(busy));
  std::vector<std::pair<uint32_t, uintptr_t>> seen;
  for (const Call& call : Calls()) {
    // The idle window is left out; only what reached the busy one counts for the order.
    if (call.window == busy) seen.emplace_back(call.message, call.wParam);
  }
  // A close arrives behind the two messages that were queued first, and handling it destroys the
  // window. Nothing that was waiting is lost.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uintptr_t>>{
                      {kTestMessage, 1}, {kTestMessage, 2}, {kMsgClose, 0}}));
}

// ---------------------------------------------------------------------------------------
// Lifetimes within this process

TEST_F(WindowTest, AThreadsWindowsAndQueueGoWhenItEnds) {
  // More threads than there are queues, one after the other: each must get a queue, so
  // ended threads give theirs back.
  std::vector<WindowHandle> made;
  // The threads run one at a time, so at most one worker's queue is in use. If ended threads kept
  // theirs, creation would fail before the loop was done.
  for (int i = 0; i < kMaxThreadQueues + 8; ++i) {
    WindowHandle window = 0;
    std::thread worker([&] {
      window = CreateHiddenWindow(kClass, Instance());
      // Leaves a message behind on purpose, so the thread ends with a queue that is not empty.
      if (window != 0) PostMessage(window, kTestMessage, 0, 0);
    });
    worker.join();
    ASSERT_NE(window, 0u) << "thread " << i << ": " << ErrorText(LastError());
    made.push_back(window);
  }
  for (WindowHandle window : made) {
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessage(window, kTestMessage, 0, 0));
  }
  EXPECT_EQ(OwnedWindowCount(), 0);
}

// Windows, queued messages and classes all belong to one attach. A new attach starts empty, and
// the old handle must not come back to life with it.
TEST_F(WindowTest, DetachDestroysTheProcessWindows) {
  const WindowHandle window = MakeWindow();
  ASSERT_TRUE(PostMessage(window, kTestMessage, 0, 0));
  DetachWindowSystem();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessage(window, kTestMessage, 0, 0));
  EXPECT_EQ(CreateHiddenWindow(kClass, Instance()), 0u);
  // Also needed for the fixture: its flag still says attached, so TearDown will detach once more.
  ASSERT_TRUE(AttachWindowSystem());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(OwnedWindowCount(), 0);
  Message message{};
  EXPECT_FALSE(PeekMessage(&message, 0, true)) << "the old queue's messages went with it";
  EXPECT_FALSE(FindWindowClass(kClass, Instance())) << "classes belong to the attach";
}

// Uses no fixture, because only the process is attached and AttachWindowSystem is left out.
// Classes can still be registered in that state, but windows, posts and waits are refused.
TEST(WindowSystemDetached, EverythingFailsQuietly) {
  Sandbox sandbox;
  ASSERT_TRUE(ProcessAttach());
  ASSERT_TRUE(RegisterWindowClass(kClass, Instance(), RecordingProc, 0, 0));
  EXPECT_EQ(CreateHiddenWindow(kClass, Instance()), 0u);
  EXPECT_TRUE(UnregisterWindowClass(kClass, Instance()));
  EXPECT_FALSE(IsWindow(1025));
  EXPECT_FALSE(PostMessage(1025, kTestMessage, 0, 0));
  EXPECT_FALSE(PostMessage(DesktopWindow(), kTestMessage, 0, 0));
  Message message{};
  EXPECT_FALSE(PeekMessage(&message, 0, true));
  // With nothing to wait on, the call must come back with false and not hang.
  EXPECT_FALSE(WaitMessage(0, 10));
  EXPECT_EQ(OwnedWindowCount(), 0);
  ProcessDetach();
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

// ---------------------------------------------------------------------------------------
// Across processes

TEST_F(WindowTest, OtherProcessThreadReceivesInOrderAndItsWindowGoesWithTheThread) {
  constexpr int kCount = 1000;
  // The child's worker thread owns the window and checks each message in its own procedure; this
  // process only posts and reads the child's report lines.
  test::Child child = Spawn({BuiltProgram("tests/windows/windows_child"), "serve", std::to_string(kCount)});
  const std::string first = ReadLine(child, 10000);
  const auto window = static_cast<WindowHandle>(std::strtoul(Field(first, "window").c_str(), nullptr, 10));
  ASSERT_NE(window, 0u) << first;
  EXPECT_TRUE(IsWindow(window));

  int posted = 0;
  // A full queue is expected, since 1000 posts can outrun the child. The pause of 1 ms per retry
  // lets it catch up, and 20000 retries, at least 20 s, bound the loop if it never does.
  for (int retries = 0; posted < kCount && retries < 20000;) {
    // Message 3 carries wParam 3 and lParam -3. The child compares both with its own count, so a
    // lost, doubled or swapped message shows up as "ordered 0".
    if (PostMessage(window, kMsgUser, static_cast<uintptr_t>(posted), -static_cast<intptr_t>(posted))) {
      ++posted;
    } else {
      ASSERT_EQ(LastError(), Error::Full) << "post " << posted;
      ++retries;
      usleep(1000);  // the other process drains meanwhile
    }
  }
  EXPECT_EQ(posted, kCount);
  const std::string received = ReadLine(child, 20000);
  EXPECT_EQ(Field(received, "received"), std::to_string(kCount)) << received;
  EXPECT_EQ(Field(received, "ordered"), "1") << received;
  // Reported by the child after its worker has ended but before it detaches, so it shows that the
  // end of the thread alone removed the window.
  const std::string after = ReadLine(child, 10000);
  EXPECT_EQ(Field(after, "iswindow"), "0") << after;
  EXPECT_EQ(Field(after, "owned"), "0") << after;
  EXPECT_FALSE(IsWindow(window)) << "the owner thread ended";
  EXPECT_FALSE(PostMessage(window, kMsgUser, 0, 0));
  EXPECT_EQ(WaitExit(child, 10000), 0);
}

// SIGKILL leaves the child no chance to clean up, so the other processes must find out for
// themselves that the owner is dead.
TEST_F(WindowTest, KilledOwnerProcessLeavesNoWindow) {
  test::Child child = Spawn({BuiltProgram("tests/windows/windows_child"), "hold"});
  const std::string first = ReadLine(child, 10000);
  const auto window = static_cast<WindowHandle>(std::strtoul(Field(first, "window").c_str(), nullptr, 10));
  ASSERT_NE(window, 0u) << first;
  EXPECT_TRUE(IsWindow(window));
  // The child never takes messages, but as long as it lives a post is accepted. The refusal after
  // the kill is thus due to the owner's death.
  EXPECT_TRUE(PostMessage(window, kMsgUser, 1, 1));
  test::Kill(child, SIGKILL);
  // WaitExit reports death by a signal as the negative signal number, which tells it from an exit
  // code.
  EXPECT_EQ(WaitExit(child, 10000), -SIGKILL);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessage(window, kMsgUser, 2, 2));
}

TEST_F(WindowTest, PostsFromAnotherProcessWakeAndReachThisThreadInOrder) {
  constexpr int kCount = 1000;
  const WindowHandle window = MakeWindow();
  test::Child child = Spawn({BuiltProgram("tests/windows/windows_child"), "post", std::to_string(window),
                             std::to_string(kCount)});
  waitErrors.clear();
  ASSERT_TRUE(SetSyscallTo("futex", &RecordingFutex));
  int received = 0;
  bool ordered = true;
  // The inner loop empties the queue before the next wait, so one wake-up may stand for many
  // posts. The 20 s limit ends the test if posts stop coming.
  while (received < kCount && WaitMessage(window, 20000)) {
    Message message{};
    while (PeekMessage(&message, window, true)) {
      if (DispatchMessage(message) != 0) continue;  // kMsgUser goes to the default: 0
      // The child numbers its posts from 0 and sends the negated number as lParam, so message 5
      // must be 5 and -5 when received is 5.
      if (message.message != kMsgUser || message.wParam != static_cast<uintptr_t>(received) ||
          message.lParam != -static_cast<intptr_t>(received)) {
        ordered = false;
      }
      ++received;
    }
  }
  SetSyscall("futex", nullptr);
  EXPECT_EQ(received, kCount);
  EXPECT_TRUE(ordered);
  // RecordingProc noted every dispatch, so this catches messages that were taken from the queue
  // but never reached the procedure.
  EXPECT_EQ(Calls().size(), static_cast<size_t>(kCount)) << "each message was dispatched here";
  {
    // Posts from the other process wake this thread: no sleep ran into its time-out.
    std::lock_guard<std::mutex> hold(futexMutex);
    for (int error : waitErrors) EXPECT_NE(error, ETIMEDOUT);
  }
  EXPECT_EQ(ReadLine(child, 10000), "posted " + std::to_string(kCount));
  EXPECT_EQ(WaitExit(child, 10000), 0);
  EXPECT_TRUE(DestroyWindow(window));
}

// ---------------------------------------------------------------------------------------
// The queue's descriptor, for a thread that sleeps in poll

std::atomic<int> wakeSends{0};
// Counts the sends that wake a descriptor and still performs them, so poll behaves as usual. The
// counter is atomic because posts from other threads come through here too.
ssize_t CountingSendmsg(int fd, const msghdr* message, int flags) {
  ++wakeSends;
  return ::sendmsg(fd, message, flags);
}

// Only looks and reads nothing, so the descriptor stays readable until an arm takes the wake-up. A
// time-out of 0 makes it a check without waiting.
bool Readable(int fd, int timeoutMs) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, timeoutMs) == 1 && (watched.revents & POLLIN) != 0;
}

// A post wakes the descriptor only after an arm, and only the first one after it: while the
// thread is awake, posts cost no system call; after the messages are taken, the descriptor
// is quiet again.
TEST_F(WindowTest, QueueDescriptorIsWokenOnlyByThePostAfterAnArm) {
  const WindowHandle window = MakeWindow();
  const int fd = QueueDescriptor();
  ASSERT_GE(fd, 0) << ErrorText(LastError());
  EXPECT_EQ(QueueDescriptor(), fd) << "one descriptor for the thread's life";
  wakeSends = 0;
  ASSERT_TRUE(SetSyscallTo("sendmsg", &CountingSendmsg));
  // No arm has happened, so the post is queued without a send and the descriptor stays quiet. A
  // thread that went to poll now, without arming first, would miss it.
  ASSERT_TRUE(PostMessage(window, kTestMessage, 1, 0));  // not armed yet
  EXPECT_EQ(wakeSends.load(), 0);
  EXPECT_FALSE(Readable(fd, 0));
  // True means that messages are waiting and the thread must take them first; false, as in the
  // second call below, means that the queue is armed and the thread may sleep.
  EXPECT_TRUE(ArmQueue()) << "a message is queued: no sleep";
  Message message{};
  while (PeekMessage(&message, 0, true)) {
  }
  EXPECT_FALSE(ArmQueue());
  std::thread poster([window] {
    usleep(50 * 1000);
    EXPECT_TRUE(PostMessage(window, kTestMessage, 2, 0));
    EXPECT_TRUE(PostMessage(window, kTestMessage, 3, 0));
  });
  EXPECT_TRUE(Readable(fd, 10000)) << "the post of another thread woke the sleep";
  poster.join();
  SetSyscall("sendmsg", nullptr);
  // The first post uses up the arm, so the second finds none and sends nothing. Both messages are
  // still queued, as the count of 2 below shows.
  EXPECT_EQ(wakeSends.load(), 1) << "only the first post after the arm sends";
  EXPECT_TRUE(ArmQueue());
  int taken = 0;
  while (PeekMessage(&message, 0, true)) ++taken;
  EXPECT_EQ(taken, 2);
  EXPECT_FALSE(ArmQueue());
  // The arm above found messages and removed the pending wake-up. Without that, every later poll
  // would return at once with nothing to do.
  EXPECT_FALSE(Readable(fd, 0)) << "the wake-up was taken by the arm";
  EXPECT_TRUE(DestroyWindow(window));
}

// A thread that handles its own events posts notices to itself and takes them before it
// sleeps: those posts send nothing and leave the arm for the posts of others, which still
// wake the descriptor. Outside the hold a post to itself after an arm wakes it as before.
TEST_F(WindowTest, PostsToItselfWhileHeldLeaveTheArmForOthers) {
  const WindowHandle window = MakeWindow();
  const int fd = QueueDescriptor();
  ASSERT_GE(fd, 0) << ErrorText(LastError());
  wakeSends = 0;
  ASSERT_TRUE(SetSyscallTo("sendmsg", &CountingSendmsg));
  // The queue is empty and now armed; the rest of the test follows who uses up this one arm.
  EXPECT_FALSE(ArmQueue());
  HoldOwnWakeUps(true);
  ASSERT_TRUE(PostMessage(window, kTestMessage, 1, 0));
  ASSERT_TRUE(PostMessage(window, kTestMessage, 2, 0));
  // Ended before the checks, since the hold concerns only this thread's posts to itself while it
  // handles its own events.
  HoldOwnWakeUps(false);
  EXPECT_EQ(wakeSends.load(), 0) << "a held post to itself sent a wake-up";
  EXPECT_FALSE(Readable(fd, 0));
  std::thread([window] { EXPECT_TRUE(PostMessage(window, kTestMessage, 3, 0)); }).join();
  EXPECT_EQ(wakeSends.load(), 1) << "the arm was still there for another thread's post";
  EXPECT_TRUE(Readable(fd, 0));
  // This arm also takes the wake-up sent for message 3, so the queue starts quiet for the last
  // part of the test.
  EXPECT_TRUE(ArmQueue()) << "three messages are queued";
  int taken = 0;
  while (DispatchNextMessage()) ++taken;
  EXPECT_EQ(taken, 3);
  EXPECT_FALSE(ArmQueue());
  // The arm before this found the queue empty, so it is in force again. With the hold ended, the
  // thread's own post uses it up and sends.
  ASSERT_TRUE(PostMessage(window, kTestMessage, 4, 0));
  EXPECT_EQ(wakeSends.load(), 2) << "a post to itself outside the hold wakes an armed descriptor";
  SetSyscall("sendmsg", nullptr);
  EXPECT_TRUE(Readable(fd, 0));
  EXPECT_TRUE(DispatchNextMessage());
  EXPECT_TRUE(DestroyWindow(window));
}

// DispatchNextMessage takes the queue in order, each message once, and calls the procedure
// of the thread's own windows only; an empty queue it has seen is seen again without the
// table lock, until a post of any thread or process comes.
TEST_F(WindowTest, DispatchNextMessageTakesEachMessageOnceInOrder) {
  const WindowHandle window = MakeWindow();
  const WindowHandle gone = MakeWindow();
  ASSERT_TRUE(PostMessage(window, kTestMessage, 1, 0));
  ASSERT_TRUE(PostMessage(gone, kTestMessage, 2, 0));
  ASSERT_TRUE(PostMessage(window, kTestMessage, 3, 0));
  EXPECT_TRUE(DestroyWindow(gone));  // takes its message with it
  EXPECT_TRUE(DispatchNextMessage());
  EXPECT_TRUE(DispatchNextMessage());
  // The second empty look must give the same answer as the first, whichever way the empty state is
  // found out.
  EXPECT_FALSE(DispatchNextMessage());
  EXPECT_FALSE(DispatchNextMessage()) << "an empty queue stays empty";
  std::vector<uintptr_t> seen;
  for (const Call& call : Calls()) {
    if (call.message == kTestMessage) seen.push_back(call.wParam);
  }
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 3}));

  std::thread([window] { EXPECT_TRUE(PostMessage(window, kTestMessage, 5, 0)); }).join();
  Message message{};
  // Looks without removing, so message 5 stays queued and is the first one dispatched below,
  // before the child's post.
  ASSERT_TRUE(PeekMessage(&message, 0, false)) << "the post of another thread after the empty look";
  EXPECT_EQ(message.wParam, 5u);
  test::Child child = Spawn({BuiltProgram("tests/windows/windows_child"), "post", std::to_string(window), "1"});
  EXPECT_EQ(ReadLine(child, 10000), "posted 1");
  EXPECT_EQ(WaitExit(child, 10000), 0);
  EXPECT_TRUE(DispatchNextMessage());
  EXPECT_TRUE(DispatchNextMessage()) << "the post of another process after the look";
  EXPECT_FALSE(DispatchNextMessage());
  seen.clear();
  for (const Call& call : Calls()) {
    if (call.message == kTestMessage || call.message == kMsgUser) seen.push_back(call.wParam);
  }
  // calls was never cleared, so 1 and 3 appear again. The last 0 is the child's kMsgUser message,
  // as it numbers its posts from 0.
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 3, 5, 0}));
  EXPECT_TRUE(DestroyWindow(window));
}

// Posters in two threads and another process, against a thread that arms, sleeps in poll
// and takes what came, over and over: a sleep that runs into its time-out would be a lost
// wake-up.
TEST_F(WindowTest, NoPostIsLostBetweenTheArmAndTheSleep) {
  constexpr int kPerPoster = 20000;
  const WindowHandle window = MakeWindow();
  const int fd = QueueDescriptor();
  ASSERT_GE(fd, 0) << ErrorText(LastError());
  test::Child child = Spawn({BuiltProgram("tests/windows/windows_child"), "post", std::to_string(window),
                             std::to_string(kPerPoster)});
  auto post = [window] {
    // Refused posts are tried again until all 20000 are in, so the total is exact and a shortfall
    // means a lost message.
    for (int posted = 0; posted < kPerPoster;) {
      if (PostMessage(window, kMsgUser, 0, 0)) {
        ++posted;
      } else {
        std::this_thread::yield();  // full: the owner drains meanwhile
      }
    }
  };
  std::thread first(post);
  std::thread second(post);
  int received = 0;
  int lost = 0;
  while (received < 3 * kPerPoster && lost == 0) {
    // The thread sleeps only if the arm found the queue empty. A post between the arm and the poll
    // must leave the descriptor readable, so running into the 10 s means that a wake-up was lost,
    // and the loop ends.
    if (!ArmQueue() && !Readable(fd, 10000)) ++lost;
    Message message{};
    while (PeekMessage(&message, window, true)) ++received;
  }
  first.join();
  second.join();
  EXPECT_EQ(lost, 0) << "a sleep ran into its time-out with posts on the way";
  EXPECT_EQ(received, 3 * kPerPoster);
  EXPECT_EQ(ReadLine(child, 10000), "posted " + std::to_string(kPerPoster));
  EXPECT_EQ(WaitExit(child, 10000), 0);
  EXPECT_TRUE(DestroyWindow(window));
}

// A live handle is known across processes, but it gives another process only the right to post.
// The child names this window in a peek and in a dispatch, and both must come to nothing.
TEST_F(WindowTest, AnotherProcessCanNeitherTakeNorDispatchThisThreadsMessages) {
  const WindowHandle window = MakeWindow();
  ASSERT_TRUE(PostMessage(window, kTestMessage, 42, 0));
  test::Child child = Spawn({BuiltProgram("tests/windows/windows_child"), "peek-foreign", std::to_string(window)});
  EXPECT_EQ(ReadLine(child, 10000), "peeked 0 dispatched 0");
  EXPECT_EQ(WaitExit(child, 10000), 0);
  EXPECT_TRUE(Calls().empty());
  Message message{};
  // The message survived the child's attempt with its value unchanged and can still be taken by
  // the owner.
  ASSERT_TRUE(PeekMessage(&message, window, true));
  EXPECT_EQ(message.wParam, 42u);
  EXPECT_TRUE(DestroyWindow(window));
}

// ---------------------------------------------------------------------------------------
// The host API in libtavmux.so

// Runs host_api_child against the library; the lines it printed before "done".
std::vector<std::string> RunHostChild(const char* mode, int* exitCode) {
  return RunUntilDone({BuiltProgram("tests/windows/host_api_child"), TAVMUX_LIBRARY_PATH, mode},
                      exitCode);
}

TEST(HostApi, EveryFunctionFailsWhenTheModuleCouldNotAttach) {
  Sandbox sandbox;
  // The child reads its namespace at load: an invalid one makes the module's attach fail.
  setenv("TAVMUX_NAMESPACE", "bad/ns", 1);
  int exitCode = -1;
  const std::vector<std::string> lines = RunHostChild("refused", &exitCode);
  // Put back before the first assertion, so an early return cannot leave the invalid name in the
  // environment for later tests.
  setenv("TAVMUX_NAMESPACE", sandbox.Namespace().c_str(), 1);
  EXPECT_EQ(exitCode, 0) << "the child crashed or failed";
  // Refused reports 22 results. Without this check, a child that printed nothing would pass the
  // loop below.
  ASSERT_GE(lines.size(), 22u);
  for (const std::string& line : lines) {
    // The result is whatever follows the first space, so "TavmuxIsWindow 0" gives "0". None of the
    // reported names contains a space.
    EXPECT_EQ(line.substr(line.find(' ') + 1), "0") << line;
    EXPECT_NE(line.rfind("missing", 0), 0u) << line;
  }
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

TEST(HostApi, AHostRunsItsOwnWindowAndMessageLoop) {
  Sandbox sandbox;
  int exitCode = -1;
  const std::vector<std::string> lines = RunHostChild("loop", &exitCode);
  EXPECT_EQ(exitCode, 0);
  // Follows the order of the child's steps one by one. Comparing the whole vector also catches a
  // step that is absent, extra or out of place.
  const std::vector<std::string> expected = {
      "ready 1",           "instance-nonzero 1",
      "register 1",        "register-null-name 0",
      "register-too-many-bytes 0", "find 1",
      "window-nonzero 1",  "is-window 1",
      "set-long 1",        "get-long-is-set 1",
      "get-word-low-half 1", "set-long-past-end 0",
      "post 1",            "wait 1",
      "peek 1",            "peek-again 0",
      "peek-null 0",       "dispatch 7",
      "procedure-saw-wparam-high 1", "procedure-saw-lparam -5",
      "dispatch-null 0",   "post-close 1",
      "peek-close 1",      "dispatch-close 0",
      "is-window-after-close 0", "unregister 1",
      "calls 1",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(sandbox.SharedObjects().empty());
}

}  // namespace
}  // namespace tavmux::platform
