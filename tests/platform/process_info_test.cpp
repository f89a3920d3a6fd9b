// The clock seam, the beep, what the process knows of its own code, the system-call table
// and the per-thread last error.
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fixture.h"

namespace tavmux::test {
namespace {

// Exercises the platform layer's replaceable parts and its queries about code addresses and
// errors. For the replaceable parts, a test installs a plain function, calls the platform, and
// checks the result or what the function recorded. The fakes take no context argument, so they
// share file-level variables with the tests, which reset them around use. The fixture drops the
// tick source and the beep hook after each test so that neither leaks into the next one, and does
// so before the base class tears down.
class ProcessInfoTest : public PlatformTest {
 protected:
  void TearDown() override {
    platform::SetTickSource(nullptr);
    platform::SetBeepHook(nullptr);
    PlatformTest::TearDown();
  }
};

uint32_t fakeNow = 0;
uint32_t FakeClock() { return fakeNow; }

TEST_F(ProcessInfoTest, TickSourceMovesTimeAndWraps) {
  platform::SetTickSource(&FakeClock);
  // This start is 256 below 2^32, so adding 30000 wraps the counter to 29744.
  fakeNow = 0xFFFFFF00u;
  const uint32_t start = platform::TickCount();
  EXPECT_EQ(start, 0xFFFFFF00u);
  fakeNow += 30000;  // past the wrap
  const uint32_t later = platform::TickCount();
  EXPECT_LT(later, start);
  // Unsigned subtraction works modulo 2^32: 29744 - 4294967040 gives 30000, although the later
  // reading is the smaller number.
  EXPECT_EQ(static_cast<uint32_t>(later - start), 30000u) << "elapsed time across the wrap";
  platform::SetTickSource(nullptr);
  fakeNow = 0;
  // Back on the real clock: the low 32 bits of monotonic milliseconds.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto expected = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
  // The reference is read first, so the difference is a small positive number. A tick count behind
  // it would wrap to a huge value and fail too.
  EXPECT_LE(static_cast<uint32_t>(platform::TickCount() - expected), 1000u);
}

uint32_t lastBeep = 0;
int beepCalls = 0;
void RecordBeep(uint32_t type) {
  lastBeep = type;
  ++beepCalls;
}

TEST_F(ProcessInfoTest, BeepIsCountedAndReachesTheHook) {
  // The count is cumulative, so the checks compare against this baseline rather than against fixed
  // totals.
  const uint64_t before = platform::BeepCount();
  platform::Beep(0);
  EXPECT_EQ(platform::BeepCount(), before + 1);
  beepCalls = 0;
  platform::SetBeepHook(&RecordBeep);
  platform::Beep(0x30);
  platform::Beep(0x40);
  EXPECT_EQ(beepCalls, 2);
  EXPECT_EQ(lastBeep, 0x40u);
  EXPECT_EQ(platform::BeepCount(), before + 3);
  platform::SetBeepHook(nullptr);
  // With the hook removed the beep is still counted, but beepCalls stays at 2.
  platform::Beep(0x50);
  EXPECT_EQ(beepCalls, 2);
  EXPECT_EQ(platform::BeepCount(), before + 4);
}

void SomeFunction() {}
const char kReadOnly[] = "read-only data";

TEST_F(ProcessInfoTest, ExecutableAddressesAreCode) {
  EXPECT_TRUE(platform::IsExecutableAddress(reinterpret_cast<const void*>(&SomeFunction)));
  EXPECT_TRUE(platform::IsExecutableAddress(reinterpret_cast<const void*>(&std::abort)));  // a shared library
  int onStack = 0;
  auto onHeap = std::make_unique<int>(0);
  EXPECT_FALSE(platform::IsExecutableAddress(&onStack));
  EXPECT_FALSE(platform::IsExecutableAddress(onHeap.get()));
  EXPECT_FALSE(platform::IsExecutableAddress(kReadOnly));
  EXPECT_FALSE(platform::IsExecutableAddress(nullptr));
  // A non-null address that no mapping covers, to show that the answer is more than a null check.
  EXPECT_FALSE(platform::IsExecutableAddress(reinterpret_cast<const void*>(uintptr_t{16})));
  // A mapping that was executable is not after it is gone.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // The page was mapped a moment ago, so a list of modules made at startup could not answer this.
  EXPECT_TRUE(platform::IsExecutableAddress(page));
  munmap(page, 4096);
  // The stale pointer is only looked up, never dereferenced.
  EXPECT_FALSE(platform::IsExecutableAddress(page));
}

TEST_F(ProcessInfoTest, ModuleInstanceIsTheLoadAddressOfTheContainingModule) {
  const platform::ModuleInstance self = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&SomeFunction));
  EXPECT_NE(self, 0u);
  EXPECT_EQ(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&platform::TickCount)), self)
      << "the test program links the platform statically";
  const platform::ModuleInstance libc = platform::ModuleInstanceOf(reinterpret_cast<const void*>(&std::abort));
  EXPECT_NE(libc, 0u);
  EXPECT_NE(libc, self);
  auto onHeap = std::make_unique<int>(0);
  // Zero means that no module contains the address, which is why the real instances above are
  // first checked to be nonzero.
  EXPECT_EQ(platform::ModuleInstanceOf(onHeap.get()), 0u);
  EXPECT_EQ(platform::ModuleInstanceOf(nullptr), 0u);
}

int calls = 0;
pid_t CountingGetpid() {
  ++calls;
  return 12345;
}

TEST_F(ProcessInfoTest, SyscallTableSwapsAndRestores) {
  // Kept to prove later that the reset brings back this very pointer.
  const platform::SyscallPtr real = platform::GetSyscall("getpid");
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real, platform::OriginalSyscall("getpid"));
  EXPECT_FALSE(platform::SetSyscall("no_such_call", real));
  EXPECT_EQ(platform::GetSyscall("no_such_call"), nullptr);

  calls = 0;
  ASSERT_TRUE(platform::SetSyscallTo("getpid", &CountingGetpid));
  EXPECT_EQ(platform::sys::getpid(), 12345);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(platform::SetSyscall("getpid", nullptr));  // back to the real one
  EXPECT_EQ(platform::sys::getpid(), getpid());
  ASSERT_TRUE(platform::SetSyscallTo("getpid", &CountingGetpid));
  // The second fake is removed before anything calls it, so calls must still be 1 below.
  platform::ResetSyscalls();
  EXPECT_EQ(platform::GetSyscall("getpid"), real);
  EXPECT_EQ(calls, 1);
  // Every entry is filled and named once.
  for (int i = 0; i < platform::kSyscallCount; ++i) {
    const platform::SyscallEntry& entry = platform::SyscallTable()[i];
    ASSERT_NE(entry.name, nullptr);
    EXPECT_NE(platform::OriginalSyscall(entry.name), nullptr) << entry.name;
    // Comparing only with earlier entries covers each pair once.
    for (int j = 0; j < i; ++j) EXPECT_STRNE(platform::SyscallTable()[j].name, entry.name) << "named twice";
  }
}

TEST_F(ProcessInfoTest, LastErrorIsPerThreadAndMappedFromErrno) {
  EXPECT_EQ(platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 10), 0);  // not attached
  ASSERT_EQ(platform::LastError(), platform::Error::Invalid);
  // Seeded with a value other than None, so the check after the join proves that the thread stored
  // its own result.
  platform::Error inThread = platform::Error::Io;
  std::thread([&] { inThread = platform::LastError(); }).join();
  EXPECT_EQ(inThread, platform::Error::None);
  EXPECT_EQ(platform::LastError(), platform::Error::Invalid);

  const struct {
    int error;
    platform::Error expected;
  } cases[] = {{ENOENT, platform::Error::NotFound}, {EACCES, platform::Error::AccessDenied},
               {EPERM, platform::Error::AccessDenied}, {ENOMEM, platform::Error::NoMemory},
               {EMFILE, platform::Error::Full},      {EINVAL, platform::Error::Invalid},
               {EIO, platform::Error::Io}};
  for (const auto& c : cases) EXPECT_EQ(platform::ErrorFromErrno(c.error), c.expected) << c.error;
  for (platform::Error error : {platform::Error::None, platform::Error::NotFound, platform::Error::AccessDenied,
                                platform::Error::WrongSize, platform::Error::Full, platform::Error::Invalid,
                                platform::Error::NoMemory, platform::Error::Io}) {
    // An error value added to the enum must also be added to this list by hand to be checked.
    EXPECT_STRNE(platform::ErrorText(error), "unknown error");
  }
}

}  // namespace
}  // namespace tavmux::test
