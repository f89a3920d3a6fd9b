// Other users can neither open the namespace's objects nor plant objects the module then
// trusts; an object of the right owner but the wrong size or mode is refused as well.
// Needs root, to act as the unprivileged user in a forked child.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <ostream>

#include "fixture.h"

namespace tavmux::test {
namespace {

constexpr uid_t kNobody = 65534;

void Anchor() {}

bool AttachHere() { return ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Anchor))); }

// Runs `body` in a forked child as the unprivileged user; its exit code (or -1).
template <typename Body>
int AsNobody(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Makes object `shmName` open to everyone, of `size` bytes: 0 on success.
int Plant(const std::string& shmName, std::size_t size) {
  const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 1;
  if (fchmod(fd, 0666) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 2;
  close(fd);
  return 0;
}

class SecurityTest : public PlatformTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
  std::string ShmName(const std::string& name) const { return "/tavmux." + sandbox_.Namespace() + "." + name; }
};

TEST_F(SecurityTest, AnotherUserCannotOpenTheNamespaceObjects) {
  ASSERT_TRUE(AttachHere());
  const platform::BufferHandle buffer = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 4096);
  ASSERT_NE(buffer, 0);
  const std::vector<std::string> names = Objects();
  ASSERT_GE(names.size(), 3u);  // the lock, the control, the state, the buffer...
  for (const std::string& name : names) {
    const std::string shmName = ShmName(name);
    for (int flags : {O_RDONLY, O_RDWR}) {
      const int result = AsNobody([&] {
        const int fd = shm_open(shmName.c_str(), flags, 0);
        if (fd >= 0) return 1;
        return errno == EACCES ? 0 : 2;
      });
      EXPECT_EQ(result, 0) << name << " opened by another user (flags " << flags << ")";
    }
  }
  platform::CloseBuffer(buffer);
}

TEST_F(SecurityTest, BufferPlantedByAnotherUserIsRefused) {
  ASSERT_TRUE(AttachHere());
  PlantedPath("TAVMUX_BUF_81");
  ASSERT_EQ(AsNobody([&] { return Plant(ShmName("TAVMUX_BUF_81"), 4096); }), 0);
  bool created = true;
  EXPECT_EQ(platform::OpenOrCreateBuffer("TAVMUX_BUF_81", 4096, &created), 0);
  EXPECT_EQ(platform::LastError(), platform::Error::AccessDenied);
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
  ModuleDetach();
  // The last detach removes our objects and leaves the other user's where it is.
  EXPECT_EQ(Objects(), std::vector<std::string>{"TAVMUX_BUF_81"});
}

struct PlantCase {
  const char* object;
  std::size_t size;
};
void PrintTo(const PlantCase& c, std::ostream* out) { *out << c.object; }

class PlantedBeforeFirstAttachTest : public SecurityTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedBeforeFirstAttachTest, AttachRefusesIt) {
  const std::string path = PlantedPath(GetParam().object);
  ASSERT_EQ(AsNobody([&] { return Plant(ShmName(GetParam().object), GetParam().size); }), 0);
  struct stat planted {};
  ASSERT_EQ(stat(path.c_str(), &planted), 0);

  EXPECT_FALSE(AttachHere());
  EXPECT_FALSE(ModuleAttached());
  // Left untouched, and nothing of ours stays behind.
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_size, planted.st_size);
  EXPECT_EQ(Objects(), std::vector<std::string>{GetParam().object});
}

INSTANTIATE_TEST_SUITE_P(Objects, PlantedBeforeFirstAttachTest,
                         ::testing::Values(PlantCase{"STATE", sizeof(StateSegment)}, PlantCase{"+lock", 0},
                                           PlantCase{"+control", 4104 /* its real size */}),
                         [](const auto& testCase) {
                           std::string name = testCase.param.object;
                           return name[0] == '+' ? name.substr(1) : name;
                         });

struct OwnObjectCase {
  const char* name;
  std::size_t size;
  mode_t mode;
};
void PrintTo(const OwnObjectCase& c, std::ostream* out) { *out << c.name; }

class OwnObjectTest : public SecurityTest, public ::testing::WithParamInterface<OwnObjectCase> {};

TEST_P(OwnObjectTest, StateOfWrongSizeOrModeIsRefused) {
  // Another process holds the namespace open, so no fresh start sweeps the object away.
  const std::string release = sandbox_.Directory() + "/release";
  Child& keeper = Start({"platform-attach", "wait-file", release, "platform-detach"});
  ASSERT_EQ(Line(keeper), "platform-attach 1");
  const int fd = shm_open(ShmName("STATE").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, GetParam().mode), 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(GetParam().size)), 0);
  close(fd);

  EXPECT_FALSE(AttachHere());
  EXPECT_FALSE(ModuleAttached());

  std::ofstream(release) << "go\n";
  EXPECT_EQ(Line(keeper), "go");
  EXPECT_EQ(Line(keeper), "platform-detached");
  EXPECT_EQ(WaitExit(keeper, kExitTimeoutMs), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnObjectTest,
                         ::testing::Values(OwnObjectCase{"WrongSize", 100, 0600},
                                           OwnObjectCase{"OneByteShort", sizeof(StateSegment) - 1, 0600},
                                           OwnObjectCase{"OpenToGroup", sizeof(StateSegment), 0640},
                                           OwnObjectCase{"OpenToOthers", sizeof(StateSegment), 0604}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tavmux::test
