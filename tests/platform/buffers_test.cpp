// Named shared buffers: exact-size create-or-open, views that outlive handles, removing
// names, the handle table, and failures that leak nothing.
#include <dirent.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <ostream>

#include "fixture.h"

namespace tavmux::test {
namespace {

int OpenDescriptors() {
  // The count takes in "." and ".." and the descriptor opendir itself holds. That surplus is the
  // same in each call, so two counts can be compared, but one alone is not the number of open
  // files.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

void* FailingMmap(void*, size_t, int, int, int, off_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}
// Fails only for the buffers of these tests (256 bytes), so the namespace lock still works.
int FailingFstat(int fd, struct stat* info) {
  const auto real = reinterpret_cast<int (*)(int, struct stat*)>(platform::OriginalSyscall("fstat"));
  if (real(fd, info) == 0 && info->st_size == 256) {
    errno = EIO;
    return -1;
  }
  return 0;
}
// EXDEV has no error code of its own in the cases below: it is expected to come out as Error::Io.
int FailingRename(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}
// posix_fallocate returns its error instead of setting errno.
int FullFileSystem(int, off_t, off_t) { return ENOSPC; }

// Buffers can only be opened inside a namespace, so each test attaches first. The tests leave
// their names in place and rely on the detach in the base teardown to remove them.
class BufferTest : public PlatformTest {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::ProcessAttach()); }
};

TEST_F(BufferTest, CreateThenOpenShareTheSameBytes) {
  bool created = false;
  // 3000 is not a multiple of the usual page size, so a size rounded up to whole pages would show
  // in the BufferSize checks below.
  const platform::BufferHandle first = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 3000, &created);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(created);
  const platform::BufferHandle second = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 3000, &created);
  ASSERT_GT(second, 0);
  EXPECT_FALSE(created);
  // Opening a name twice in one process gives two handles to one object, and each must be closed.
  EXPECT_NE(first, second);
  EXPECT_EQ(platform::OpenBufferHandleCount(), 2);
  EXPECT_EQ(platform::BufferSize(first), 3000u);
  EXPECT_EQ(platform::BufferSize(second), 3000u);

  auto* a = static_cast<unsigned char*>(platform::MapBuffer(first));
  auto* b = static_cast<unsigned char*>(platform::MapBuffer(second));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a[0], 0);  // a new buffer is zeros
  EXPECT_EQ(a[2999], 0);
  a[0] = 0x11;
  a[2999] = 0x22;
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[2999], 0x22);

  platform::UnmapBuffer(a, 3000);
  platform::UnmapBuffer(b, 3000);
  platform::CloseBuffer(first);
  platform::CloseBuffer(second);
  EXPECT_EQ(platform::BufferSize(first), 0u) << "a closed handle still answers";
}

TEST_F(BufferTest, WrongSizeIsRefused) {
  const platform::BufferHandle handle = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 4096);
  ASSERT_GT(handle, 0);
  // The sizes lie one byte either side of the existing 4096 and far from it: a larger request is
  // refused just as a smaller one is.
  for (std::size_t size : {std::size_t{4095}, std::size_t{4097}, std::size_t{1}, std::size_t{65536}}) {
    // Starts as true, so the check below proves that a refused call clears the flag.
    bool created = true;
    EXPECT_EQ(platform::OpenOrCreateBuffer("TAVMUX_BUF_80", size, &created), 0) << size;
    EXPECT_EQ(platform::LastError(), platform::Error::WrongSize) << size;
    EXPECT_FALSE(created);
  }
  // Only the first handle counts; the four refused opens kept no slot.
  EXPECT_EQ(platform::OpenBufferHandleCount(), 1);
  platform::CloseBuffer(handle);
}

TEST_F(BufferTest, ViewOutlivesHandleAndRemovedName) {
  const platform::BufferHandle handle = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 512);
  ASSERT_GT(handle, 0);
  auto* view = static_cast<char*>(platform::MapBuffer(handle));
  ASSERT_NE(view, nullptr);
  platform::CloseBuffer(handle);
  std::strcpy(view, "still here");

  // Reopened by name: the same object while the name lives.
  const platform::BufferHandle again = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 512);
  ASSERT_GT(again, 0);
  auto* other = static_cast<char*>(platform::MapBuffer(again));
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "still here");
  platform::UnmapBuffer(other, 512);
  platform::CloseBuffer(again);

  // Removing the name: the old view lives on; the name now makes a fresh object, of any size.
  EXPECT_TRUE(platform::RemoveBufferName("TAVMUX_BUF_80"));
  EXPECT_FALSE(platform::RemoveBufferName("TAVMUX_BUF_80"));
  EXPECT_EQ(platform::LastError(), platform::Error::NotFound);
  bool created = false;
  // 1024 differs from the old 512, so this would fail with WrongSize if the name still led to the
  // old object.
  const platform::BufferHandle fresh = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 1024, &created);
  ASSERT_GT(fresh, 0);
  EXPECT_TRUE(created);
  auto* freshView = static_cast<char*>(platform::MapBuffer(fresh));
  ASSERT_NE(freshView, nullptr);
  EXPECT_EQ(freshView[0], 0);
  EXPECT_STREQ(view, "still here");
  platform::UnmapBuffer(freshView, 1024);
  platform::UnmapBuffer(view, 512);
  platform::CloseBuffer(fresh);
}

TEST_F(BufferTest, BadArgumentsAndHandles) {
  const std::string tooLong(129, 'b');
  // A plus sign or a dot is refused in a caller's name; the half-made object looked for in the
  // failure test, "+new.TAVMUX_BUF_80", has both.
  for (const char* name : {"", "a/b", "x.y", "+lock", tooLong.c_str()}) {
    EXPECT_EQ(platform::OpenOrCreateBuffer(name, 100), 0) << name;
    EXPECT_EQ(platform::LastError(), platform::Error::Invalid) << name;
  }
  EXPECT_EQ(platform::OpenOrCreateBuffer(nullptr, 100), 0);
  EXPECT_EQ(platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 0), 0);
  // No buffer is open here, so even 1, a value that could be a real handle, must be refused.
  for (platform::BufferHandle handle : {0, -1, 1, 257, 100000}) {
    EXPECT_EQ(platform::MapBuffer(handle), nullptr) << handle;
    EXPECT_EQ(platform::LastError(), platform::Error::Invalid);
    EXPECT_EQ(platform::BufferSize(handle), 0u);
    platform::CloseBuffer(handle);  // harmless
  }
  EXPECT_FALSE(platform::RemoveBufferName("a/b"));
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);

  // Detaching early is fine for the teardown, which detaches only if the process is still
  // attached.
  platform::ProcessDetach();
  EXPECT_EQ(platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 100), 0) << "a buffer outside any namespace";
  EXPECT_EQ(platform::LastError(), platform::Error::Invalid);
}

TEST_F(BufferTest, HandleTableFillsAndEmpties) {
  std::vector<platform::BufferHandle> handles;
  for (;;) {
    const platform::BufferHandle handle = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 64);
    if (handle == 0) break;
    handles.push_back(handle);
    // Stops the loop if the table never reports that it is full.
    ASSERT_LT(handles.size(), 10000u);
  }
  EXPECT_EQ(platform::LastError(), platform::Error::Full);
  EXPECT_GE(handles.size(), 30u) << "room for every buffer of every channel";
  EXPECT_EQ(platform::OpenBufferHandleCount(), static_cast<int>(handles.size()));
  for (platform::BufferHandle handle : handles) EXPECT_GT(handle, 0);
  // A handle freed is reused; all closed, the count is back to 0.
  platform::CloseBuffer(handles[5]);
  // The table was full, so the slot just freed is the only one left and the same value must come
  // back. The vector therefore still lists each open handle once.
  const platform::BufferHandle reused = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 64);
  EXPECT_EQ(reused, handles[5]);
  for (platform::BufferHandle handle : handles) platform::CloseBuffer(handle);
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
}

TEST_F(BufferTest, ThreadsOpenAndCloseConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Threads 0 and 2 share one name, 1 and 3 the other, so creating and opening the same buffer
      // can collide.
      const std::string name = "TAVMUX_BUF_" + std::to_string(t % 2);
      for (int i = 0; i < kRounds; ++i) {
        const platform::BufferHandle handle = platform::OpenOrCreateBuffer(name.c_str(), 256);
        ASSERT_GT(handle, 0);
        auto* view = static_cast<unsigned char*>(platform::MapBuffer(handle));
        ASSERT_NE(view, nullptr);
        // Each thread writes its own byte, so threads sharing a buffer do not race on the data.
        view[t] = 1;
        platform::UnmapBuffer(view, 256);
        platform::CloseBuffer(handle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
}

struct BufferFailure {
  const char* name;
  const char* syscall;
  platform::SyscallPtr replacement;
  bool existing;  // the buffer exists before the failing call
  platform::Error error;
};
// GoogleTest finds this overload by its name and uses it to print the case.
void PrintTo(const BufferFailure& c, std::ostream* out) { *out << c.name; }

class BufferFailureTest : public BufferTest, public ::testing::WithParamInterface<BufferFailure> {};

TEST_P(BufferFailureTest, FailureLeaksNothing) {
  platform::BufferHandle keeper = 0;
  if (GetParam().existing) {
    // Held open throughout, so the failing call meets an existing buffer; the counts are taken
    // afterwards and include it.
    keeper = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 256);
    ASSERT_GT(keeper, 0);
  }
  const int descriptors = OpenDescriptors();
  const int handles = platform::OpenBufferHandleCount();
  ASSERT_TRUE(platform::SetSyscall(GetParam().syscall, GetParam().replacement));
  const platform::BufferHandle handle = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 256);
  // The injected failure may strike while opening, which gives handle 0 and no mapping, or while
  // mapping, which leaves a valid handle to close.
  void* view = handle != 0 ? platform::MapBuffer(handle) : nullptr;
  // The real calls return before the checks, and the last error must survive this.
  platform::ResetSyscalls();
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(platform::LastError(), GetParam().error);
  if (handle != 0) platform::CloseBuffer(handle);
  EXPECT_EQ(platform::OpenBufferHandleCount(), handles);
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor leaked";
  // If only the mapping failed, the buffer was properly made and its name may stay. If opening a
  // new one failed, neither the final name nor the temporary one may remain.
  if (!GetParam().existing && handle == 0) {
    const std::vector<std::string> objects = Objects();
    EXPECT_EQ(std::count(objects.begin(), objects.end(), "TAVMUX_BUF_80"), 0) << "half-made buffer left";
    EXPECT_EQ(std::count(objects.begin(), objects.end(), "+new.TAVMUX_BUF_80"), 0) << "half-made buffer left";
  }
  // Everything works again once the call does.
  const platform::BufferHandle good = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 256);
  ASSERT_GT(good, 0);
  void* goodView = platform::MapBuffer(good);
  EXPECT_NE(goodView, nullptr);
  platform::UnmapBuffer(goodView, 256);
  platform::CloseBuffer(good);
  if (keeper != 0) platform::CloseBuffer(keeper);
}

INSTANTIATE_TEST_SUITE_P(
    Syscalls, BufferFailureTest,
    ::testing::Values(
        BufferFailure{"MmapOfNewBuffer", "mmap", reinterpret_cast<platform::SyscallPtr>(&FailingMmap), false,
                      platform::Error::NoMemory},
        BufferFailure{"MmapOfExistingBuffer", "mmap", reinterpret_cast<platform::SyscallPtr>(&FailingMmap), true,
                      platform::Error::NoMemory},
        BufferFailure{"SpaceOfNewBuffer", "posix_fallocate", reinterpret_cast<platform::SyscallPtr>(&FullFileSystem),
                      false, platform::Error::NoSpace},
        BufferFailure{"RenameOfNewBuffer", "renameat", reinterpret_cast<platform::SyscallPtr>(&FailingRename), false,
                      platform::Error::Io},
        BufferFailure{"FstatOfExistingBuffer", "fstat", reinterpret_cast<platform::SyscallPtr>(&FailingFstat), true,
                      platform::Error::Io}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
