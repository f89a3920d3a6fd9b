// Joining a namespace and attaching its segments, in one process: names, sizes, the image
// run once, refusals, and system-call failures that must leave nothing behind.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <ostream>

#include "fixture.h"

namespace tavmux::test {
namespace {

// Counts the image runs of this process only; a child started by a test counts in its own memory.
int initRuns = 0;
// Fills the whole segment with a byte that is not zero, because fresh file space reads as zeros.
// Finding 0xA5 in the first and the last byte then shows that the image ran over the full size.
void CountingInit(void* base, std::size_t size) {
  ++initRuns;
  std::memset(base, 0xA5, size);
}

// posix_fallocate returns its error instead of setting errno.
int FullFileSystem(int, off_t, off_t) { return ENOSPC; }
void* FailingMmap(void*, size_t, int, int, int, off_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}
// Variadic like the real openat, whose mode argument is passed only when a file may be created.
int FailingOpenat(int, const char*, int, ...) {
  errno = EMFILE;
  return -1;
}
int FailingRename(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}
int FailingFlock(int, int) {
  errno = ENOLCK;
  return -1;
}

class SegmentTest : public PlatformTest {
 protected:
  // The counter is a global, so without this a test would start with the runs of the one before it
  // in the same process.
  void SetUp() override { initRuns = 0; }
};

TEST_F(SegmentTest, SegmentIsMadeOnceAndMappedAgainByName) {
  ASSERT_TRUE(platform::ProcessAttach());
  EXPECT_TRUE(platform::ProcessAttached());
  auto* first = static_cast<unsigned char*>(platform::AttachSegment("SEG", 8192, CountingInit));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(initRuns, 1);
  EXPECT_EQ(first[0], 0xA5);
  EXPECT_EQ(first[8191], 0xA5);
  first[10] = 7;
  // A second attach by the same name and size gives the same address, and the count staying at 1
  // shows that the image did not overwrite a segment in use.
  EXPECT_EQ(platform::AttachSegment("SEG", 8192, CountingInit), first);
  EXPECT_EQ(initRuns, 1);
  // The size must match exactly: 4096 would fit inside the 8192 bytes made above, yet it is
  // refused rather than given a partial view.
  EXPECT_EQ(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  EXPECT_EQ(platform::LastError(), platform::Error::WrongSize);

  struct stat info {};
  ASSERT_EQ(stat(ShmPath("SEG").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 8192);
}

TEST_F(SegmentTest, ModeIsExactWhateverTheUmask) {
  // With a umask of 0 the kernel takes no bits away, so a mode wider than 0600 asked for at
  // creation would show. It is set before the attach because that makes objects too.
  const mode_t saved = umask(0);
  ASSERT_TRUE(platform::ProcessAttach());
  ASSERT_NE(platform::AttachSegment("SEG", 4096, nullptr), nullptr);
  umask(saved);
  for (const std::string& name : Objects()) {
    struct stat info {};
    ASSERT_EQ(stat(ShmPath(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(SegmentTest, RefusesWithoutAttachAndBadArguments) {
  EXPECT_EQ(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  EXPECT_EQ(platform::LastError(), platform::Error::Invalid);
  ASSERT_TRUE(platform::ProcessAttach());
  EXPECT_FALSE(platform::ProcessAttach()) << "attached twice without detach";
  EXPECT_EQ(platform::LastError(), platform::Error::Invalid);
  const std::string tooLong(129, 'x');
  // A slash could lead out of the object directory, a dot separates the namespace from the object
  // name in the file name, and the names with a plus are the module's own objects.
  for (const char* name : {"", "a/b", "../x", "a.b", "+lock", "+control", "sp ace", tooLong.c_str()}) {
    EXPECT_EQ(platform::AttachSegment(name, 4096, CountingInit), nullptr) << name;
    EXPECT_EQ(platform::LastError(), platform::Error::Invalid) << name;
  }
  EXPECT_EQ(platform::AttachSegment(nullptr, 4096, CountingInit), nullptr);
  EXPECT_EQ(platform::AttachSegment("SEG", 0, CountingInit), nullptr);
  // No refused call got as far as running the image.
  EXPECT_EQ(initRuns, 0);
}

TEST_F(SegmentTest, DetachOfTheLastProcessRemovesEverything) {
  ASSERT_TRUE(platform::ProcessAttach());
  ASSERT_NE(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  const platform::BufferHandle buffer = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 100);
  ASSERT_NE(buffer, 0);
  EXPECT_EQ(Objects().size(), 4u);  // lock, control, segment, buffer
  platform::ProcessDetach();
  EXPECT_FALSE(platform::ProcessAttached());
  EXPECT_EQ(Objects(), std::vector<std::string>{});
  // Joining again starts afresh: the image runs again.
  ASSERT_TRUE(platform::ProcessAttach());
  ASSERT_NE(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  // A segment left over from the first round would have been mapped as it was, with the count
  // still 1.
  EXPECT_EQ(initRuns, 2);
  // The buffer handle outlived the namespace; close it so nothing leaks.
  platform::CloseBuffer(buffer);
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
}

TEST_F(SegmentTest, NamespaceNamesAreChecked) {
  // The two sides of the length limit: 64 characters are accepted, 65 are refused.
  const std::string longest(64, 'n');
  const std::string tooLong(65, 'n');
  struct Case {
    std::string name;
    bool valid;
  };
  // An empty TAVMUX_NAMESPACE means the default one.
  const std::string byUid = "u" + std::to_string(geteuid());
  const Case cases[] = {{"", true},        {"a/b", false},    {"a.b", false}, {"..", false},
                        {"x y", false},    {"n\xc3\xa9", false}, {tooLong, false}, {"ok-name_9", true},
                        {longest, true}};
  for (const Case& c : cases) {
    setenv("TAVMUX_NAMESPACE", c.name.c_str(), 1);
    platform::ResetNamespaceForTests();
    // The name is reported as given even when it is invalid; it is the attach that refuses it.
    EXPECT_EQ(platform::NamespaceName(), c.name.empty() ? byUid : c.name);
    EXPECT_EQ(platform::ProcessAttach(), c.valid) << "namespace '" << c.name << "'";
    if (c.valid) {
      // A second attach without a detach is refused, so staying attached here would fail the next
      // valid case.
      platform::ProcessDetach();
    } else {
      EXPECT_EQ(platform::LastError(), platform::Error::Invalid);
      EXPECT_NE(std::strstr(platform::AttachFailureText(), "TAVMUX_NAMESPACE"), nullptr)
          << platform::AttachFailureText();
    }
  }
  unsetenv("TAVMUX_NAMESPACE");
  platform::ResetNamespaceForTests();
  EXPECT_EQ(platform::NamespaceName(), "u" + std::to_string(geteuid()));
  setenv("TAVMUX_NAMESPACE", sandbox_.Namespace().c_str(), 1);
  platform::ResetNamespaceForTests();
}

// One system call made to fail during the first attach, and the error the module must report for
// it.
struct AttachFailure {
  const char* name;
  const char* syscall;
  // A generic function pointer, so the compiler cannot check it: the replacement must have the
  // signature of the call it stands in for.
  platform::SyscallPtr replacement;
  platform::Error error;
};
// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const AttachFailure& c, std::ostream* out) { *out << c.name; }

class AttachFailureTest : public SegmentTest, public ::testing::WithParamInterface<AttachFailure> {};

TEST_P(AttachFailureTest, FailedFirstAttachLeavesNothing) {
  ASSERT_TRUE(platform::SetSyscall(GetParam().syscall, GetParam().replacement));
  EXPECT_FALSE(platform::ProcessAttach());
  EXPECT_EQ(platform::LastError(), GetParam().error);
  EXPECT_FALSE(platform::ProcessAttached());
  EXPECT_EQ(Objects(), std::vector<std::string>{});
  platform::ResetSyscalls();
  // Succeeds only if the failed attempt left no state behind that blocks a new one, such as being
  // marked as attached.
  EXPECT_TRUE(platform::ProcessAttach());
}

// The rows pair each errno with its error: ENOSPC gives NoSpace, ENOMEM NoMemory, EMFILE Full and
// ENOLCK Io.
INSTANTIATE_TEST_SUITE_P(
    Syscalls, AttachFailureTest,
    ::testing::Values(
        AttachFailure{"fallocate", "posix_fallocate", reinterpret_cast<platform::SyscallPtr>(&FullFileSystem),
                      platform::Error::NoSpace},
        AttachFailure{"mmap", "mmap", reinterpret_cast<platform::SyscallPtr>(&FailingMmap), platform::Error::NoMemory},
        AttachFailure{"openat", "openat", reinterpret_cast<platform::SyscallPtr>(&FailingOpenat),
                      platform::Error::Full},
        AttachFailure{"flock", "flock", reinterpret_cast<platform::SyscallPtr>(&FailingFlock), platform::Error::Io}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SegmentTest, SegmentThatCannotBeMappedIsNotLeftHalfMade) {
  ASSERT_TRUE(platform::ProcessAttach());
  // Replaced only after the attach, which needs mmap itself and would fail first.
  ASSERT_TRUE(platform::SetSyscallTo("mmap", &FailingMmap));
  EXPECT_EQ(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  EXPECT_EQ(platform::LastError(), platform::Error::NoMemory);
  platform::ResetSyscalls();
  const std::vector<std::string> objects = Objects();
  EXPECT_EQ(std::count(objects.begin(), objects.end(), "SEG"), 0);
  EXPECT_EQ(initRuns, 0);
  // The next try makes it whole, image and all.
  auto* base = static_cast<unsigned char*>(platform::AttachSegment("SEG", 4096, CountingInit));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(initRuns, 1);
  EXPECT_EQ(base[4095], 0xA5);
}

TEST_F(SegmentTest, SegmentWhoseMakerDiedHalfwayIsMadeAgain) {
  // This process stays attached, so no fresh start sweeps the leftovers away.
  ASSERT_TRUE(platform::ProcessAttach());
  Child& maker = Start({"platform-attach", "segment-die", "SEG"});
  EXPECT_EQ(Line(maker), "platform-attach 1");
  // Read before the exit is checked, so the child is known to have reached the image when it died.
  EXPECT_EQ(Line(maker), "initialising");
  // A death by signal comes back as the negated signal number. SIGKILL cannot be caught, so the
  // child had no chance to tidy up.
  EXPECT_EQ(WaitExit(maker, kExitTimeoutMs), -SIGKILL);
  const std::vector<std::string> left = Objects();
  EXPECT_EQ(std::count(left.begin(), left.end(), "SEG"), 0) << "a half image under the real name";

  auto* base = static_cast<unsigned char*>(platform::AttachSegment("SEG", 4096, CountingInit));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(initRuns, 1);
  EXPECT_EQ(base[0], 0xA5);
  EXPECT_EQ(base[4095], 0xA5);
  const std::vector<std::string> after = Objects();
  EXPECT_EQ(std::count(after.begin(), after.end(), "SEG"), 1);
  // A segment is built under this name and renamed when complete, so none may remain once the real
  // one is there.
  EXPECT_EQ(std::count(after.begin(), after.end(), "+new.SEG"), 0);
}

TEST_F(SegmentTest, SegmentThatCannotBePublishedIsRemoved) {
  ASSERT_TRUE(platform::ProcessAttach());
  // The rename is the step that gives a finished segment its real name; failing it must remove the
  // temporary object as well.
  ASSERT_TRUE(platform::SetSyscallTo("renameat", &FailingRename));
  EXPECT_EQ(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  EXPECT_EQ(platform::LastError(), platform::Error::Io);
  platform::ResetSyscalls();
  const std::vector<std::string> objects = Objects();
  EXPECT_EQ(std::count(objects.begin(), objects.end(), "SEG"), 0);
  EXPECT_EQ(std::count(objects.begin(), objects.end(), "+new.SEG"), 0);
}

TEST_F(SegmentTest, DetachThatCannotReadTheProcessTableRemovesNothing) {
  ASSERT_TRUE(platform::ProcessAttach());
  ASSERT_NE(platform::AttachSegment("SEG", 4096, CountingInit), nullptr);
  const std::string release = sandbox_.Directory() + "/release";
  // The child stays attached until the release file appears, which keeps the namespace in use
  // during the failed detach below.
  Child& other = Start({"platform-attach", "wait-file", release, "platform-detach"});
  ASSERT_EQ(Line(other), "platform-attach 1");

  // Without mmap the detach cannot read the process table, so it cannot tell whether it is the
  // last and must leave the objects alone.
  ASSERT_TRUE(platform::SetSyscallTo("mmap", &FailingMmap));
  platform::ProcessDetach();
  platform::ResetSyscalls();
  const std::vector<std::string> kept = Objects();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "SEG"), 1) << "swept while another process is attached";

  std::ofstream(release) << "go\n";
  EXPECT_EQ(Line(other), "go");
  EXPECT_EQ(Line(other), "platform-detached");
  EXPECT_EQ(WaitExit(other, kExitTimeoutMs), 0);
  // This process's entry outlived its failed detach; its next attach and detach clear it.
  ASSERT_TRUE(platform::ProcessAttach());
  const auto* base = static_cast<const unsigned char*>(platform::AttachSegment("SEG", 4096, CountingInit));
  ASSERT_NE(base, nullptr);
  // Still the one run from the first attach: the child's detach also left the segment, although
  // this process had already tried to leave.
  EXPECT_EQ(initRuns, 1) << "the segment was remade although it was never removed";
  // Now the table can be read and no other process is attached, so this detach removes everything,
  // the entry left by the failed one included.
  platform::ProcessDetach();
  EXPECT_EQ(Objects(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavmux::test
