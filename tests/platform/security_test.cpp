// Other users can neither reach the namespace's objects nor plant anything the module then
// meets: the objects live in a directory only their user can write, checked at every attach;
// and within it an object of the wrong owner, size or mode is refused as well.
// Needs root, to act as unprivileged users in forked children.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "applet/attach.h"
#include "fixture.h"

namespace tavmux::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kChildTimeoutMs = 15000;

void Anchor() {}

bool AttachHere() { return ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Anchor))); }

// The fallback object directory of `uid`.
std::string FallbackDirectory(uid_t uid) { return "/dev/shm/tavmux-" + std::to_string(uid); }

// A forked child running as `uid` (group `uid`, no other groups), with a pipe each way.
struct UserChild {
  pid_t pid = -1;
  int fromChild = -1;
  int toChild = -1;
};

// Starts body(readFd, writeFd) as `uid`; its result is the child's exit code. A child that
// hangs is ended by its alarm, so no test waits on it for ever.
template <typename Body>
UserChild StartAs(uid_t uid, Body body) {
  int up[2];
  int down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    close(up[0]);
    close(down[1]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    _exit(body(down[0], up[1]));
  }
  close(up[1]);
  close(down[0]);
  if (pid < 0) {
    close(up[0]);
    close(down[1]);
    return {};
  }
  return {pid, up[0], down[1]};
}

bool Signal(int fd) {
  const char go = '!';
  return write(fd, &go, 1) == 1;
}

// Up to 4 KiB the other side wrote, waiting at most timeoutMs for the first byte; "" when
// nothing came.
std::string Receive(int fd, int timeoutMs = kChildTimeoutMs) {
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, timeoutMs) <= 0) return "";
  char text[4096];
  const ssize_t n = read(fd, text, sizeof(text));
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

// The child's exit code; -1000 when it did not end in time (it is killed then).
int Finish(UserChild& child, int timeoutMs = kChildTimeoutMs) {
  if (child.pid < 0) return -1001;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  int result = -1000;
  for (;;) {
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  close(child.fromChild);
  close(child.toChild);
  child = UserChild{};
  return result;
}

template <typename Body>
int RunAs(uid_t uid, Body body) {
  UserChild child = StartAs(uid, body);
  return Finish(child);
}

// Names in `directory` that start with `prefix`; every entry when the prefix is empty.
std::vector<std::string> Entries(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Makes object file `path` open to everyone, of `size` bytes, owned by `owner`: 0 on success.
int Plant(const std::string& path, std::size_t size, uid_t owner) {
  mkdir(std::filesystem::path(path).parent_path().c_str(), 0700);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  const bool made = fchmod(fd, 0666) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                    fchown(fd, owner, owner) == 0;
  close(fd);
  return made ? 0 : 2;
}

class SecurityTest : public PlatformTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    unsetenv("XDG_RUNTIME_DIR");  // the sandbox puts it back
    // Root's own directory would be made under the real /run/tavmux.
    runRoot_ = OpenBase() + "/run";
    ASSERT_EQ(mkdir(runRoot_.c_str(), 0755), 0);
    platform::SetFallbackRootsForTests(runRoot_.c_str(), nullptr);
  }
  void TearDown() override {
    platform::SetFallbackRootsForTests(nullptr, nullptr);
    for (const std::string& path : trees_) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    PlatformTest::TearDown();
  }
  // A tree removed at teardown.
  const std::string& Removed(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    trees_.push_back(path);
    return trees_.back();
  }
  // A fresh directory that every user can enter, owned by root.
  std::string OpenBase() {
    char pattern[] = "/tmp/tavmux-sec-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr || chmod(made, 0755) != 0) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return "/nonexistent";
    }
    trees_.emplace_back(made);
    return made;
  }
  std::string Prefix() const { return sandbox_.Namespace() + "."; }

  std::string runRoot_;

 private:
  std::vector<std::string> trees_;
};

// Two unprivileged users: Y's module runs with a channel buffer; X tries everything on it.
TEST_F(SecurityTest, AnotherUserCanNeitherReachNorPlantAnythingInTheObjects) {
  constexpr uid_t kUserX = 61001;
  constexpr uid_t kUserY = 61002;
  const std::string yDirectory = Removed(FallbackDirectory(kUserY));
  Removed(FallbackDirectory(kUserX));
  const std::string prefix = Prefix();

  UserChild owner = StartAs(kUserY, [&](int in, int out) {
    if (!AttachHere()) return 10;
    const platform::BufferHandle buffer = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 4096);
    if (buffer == 0) return 11;
    auto* view = static_cast<uint8_t*>(platform::MapBuffer(buffer));
    if (view == nullptr) return 11;
    std::memset(view, 0x5A, 4096);
    Signal(out);
    if (Receive(in).empty()) return 12;
    // Nothing X did shows: the bytes as written, every entry still Y's own regular file.
    for (int i = 0; i < 4096; ++i) {
      if (view[i] != 0x5A) return 13;
    }
    for (const std::string& name : Entries(yDirectory, "")) {
      struct stat info {};
      if (lstat((yDirectory + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
          info.st_uid != kUserY) {
        return 14;
      }
    }
    platform::UnmapBuffer(view, 4096);
    platform::CloseBuffer(buffer);
    ModuleDetach();
    return Entries(yDirectory, prefix).empty() ? 0 : 15;
  });
  ASSERT_EQ(Receive(owner.fromChild), "!");
  const std::vector<std::string> names = Entries(yDirectory, prefix);
  ASSERT_GE(names.size(), 4u) << "the lock, the process list, the state, the buffer...";
  struct stat directory {};
  ASSERT_EQ(lstat(yDirectory.c_str(), &directory), 0);
  EXPECT_EQ(directory.st_uid, kUserY);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);

  const int tried = RunAs(kUserX, [&](int, int) {
    DIR* listing = opendir(yDirectory.c_str());
    if (listing != nullptr) return 20;
    for (const std::string& name : names) {
      const std::string path = yDirectory + "/" + name;
      if (open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 21;
      if (open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0) return 22;
      if (unlink(path.c_str()) == 0) return 23;
      if (truncate(path.c_str(), 0) == 0) return 24;
    }
    const std::string planted = yDirectory + "/" + prefix + "TAVMUX_BUF_81";
    if (open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666) >= 0) return 25;
    if (symlink("/tmp", (yDirectory + "/" + prefix + "TAVMUX_BUF_82").c_str()) == 0) return 26;
    if (rename(yDirectory.c_str(), (yDirectory + ".moved").c_str()) == 0) return 27;
    if (rmdir(yDirectory.c_str()) == 0) return 28;
    if (chmod(yDirectory.c_str(), 0777) == 0) return 29;
    // X's own module under the same namespace name lives in X's own directory.
    if (!AttachHere()) return 30;
    if (platform::ObjectDirectory() != FallbackDirectory(kUserX)) return 31;
    ModuleDetach();
    return 0;
  });
  EXPECT_EQ(tried, 0) << "20 list, 21 read, 22 write, 23 delete, 24 truncate, 25 plant, 26 plant a link, "
                         "27 move, 28 remove, 29 open up, 30/31 X's own module";
  Signal(owner.toChild);
  EXPECT_EQ(Finish(owner), 0) << "13 bytes changed, 14 a foreign entry, 15 objects left";
}

struct SquatCase {
  const char* name;
  uid_t userX;  // each case its own users: their fallback directories must not meet
  uid_t userY;
  bool symbolicLink;  // else a directory of X's
  mode_t mode;
  const char* says;  // what the failure text says besides the directory
};
void PrintTo(const SquatCase& c, std::ostream* out) { *out << c.name; }

class SquattedDirectoryTest : public SecurityTest, public ::testing::WithParamInterface<SquatCase> {};

// X makes Y's fallback directory first: Y's attach fails at once, naming the directory and
// what is wrong with it, through the library's export too; X's directory stays as it was.
TEST_P(SquattedDirectoryTest, AttachFailsWithAClearError) {
  const SquatCase& c = GetParam();
  const uid_t userX = c.userX;
  const uid_t userY = c.userY;
  const std::string yDirectory = Removed(FallbackDirectory(userY));
  const std::string target = OpenBase() + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // A link to a directory that even looks right: Y's own, 0700.
  ASSERT_EQ(chown(target.c_str(), userY, userY), 0);
  ASSERT_EQ(RunAs(userX, [&](int, int) {
              if (c.symbolicLink) return symlink(target.c_str(), yDirectory.c_str()) == 0 ? 0 : 1;
              return mkdir(yDirectory.c_str(), 0) == 0 && chmod(yDirectory.c_str(), c.mode) == 0 ? 0 : 1;
            }),
            0);
  struct stat squatted {};
  ASSERT_EQ(lstat(yDirectory.c_str(), &squatted), 0);

  UserChild direct = StartAs(userY, [&](int, int out) {
    const bool attached = AttachHere();
    const std::string text = ModuleFailure();
    if (write(out, text.data(), text.size()) < 0) return 2;
    return attached ? 1 : 0;
  });
  const std::string failure = Receive(direct.fromChild);
  EXPECT_EQ(Finish(direct), 0) << "attached in a squatted directory";
  EXPECT_NE(failure.find(yDirectory), std::string::npos) << failure;
  EXPECT_NE(failure.find(c.says), std::string::npos) << failure;

  // The same through the loaded library, as a host sees it.
  UserChild host = StartAs(userY, [&](int, int out) {
    dup2(out, STDOUT_FILENO);
    const std::string loader = BuiltProgram("tests/platform/module_loader");
    execl(loader.c_str(), loader.c_str(), "load", TAVMUX_LIBRARY_PATH, "failure", "unload",
          static_cast<char*>(nullptr));
    return 127;
  });
  std::string said;
  for (int i = 0; i < 10 && said.find("unloaded") == std::string::npos; ++i) said += Receive(host.fromChild);
  EXPECT_EQ(Finish(host), 0);
  EXPECT_NE(said.find("failure object directory: " + yDirectory), std::string::npos) << said;
  EXPECT_NE(said.find(c.says), std::string::npos) << said;

  struct stat after {};
  ASSERT_EQ(lstat(yDirectory.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, squatted.st_ino);
  EXPECT_EQ(after.st_uid, userX);
  EXPECT_EQ(after.st_mode, squatted.st_mode);
  EXPECT_TRUE(Entries(target, "").empty()) << "something was made behind the link";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SquattedDirectoryTest,
    ::testing::Values(
        SquatCase{"PrivateDirectoryOfTheOther", 61011, 61012, false, 0700, "belongs to uid 61011, not to this user"},
        SquatCase{"DirectoryOpenToAll", 61013, 61014, false, 0777, "belongs to uid 61013, not to this user"},
        SquatCase{"LinkToTheUsersOwnDirectory", 61015, 61016, true, 0, "is a symbolic link"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct RunDirectoryCase {
  const char* name;
  mode_t rootMode;      // of the run root (/run/tavmux)
  mode_t mode;          // of the user's directory in it
  bool theUsers;        // else another user's
  bool symbolicLink;    // the user's directory is a link to a directory of the user's
  const char* says;     // "" when the attach must succeed there
};
void PrintTo(const RunDirectoryCase& c, std::ostream* out) { *out << c.name; }

class RunDirectoryTest : public SecurityTest, public ::testing::WithParamInterface<RunDirectoryCase> {};

// lp runs CUPS backends without a runtime directory. Another user made lp's /dev/shm
// directory first; lp's directory under the run root, made by root, is used before it, and
// what is wrong with one is refused with a clear reason (never passed over for the squatted
// one).
TEST_P(RunDirectoryTest, IsUsedBeforeTheSharedOneAndChecked) {
  const RunDirectoryCase& c = GetParam();
  const passwd* lp = getpwnam("lp");
  if (lp == nullptr) GTEST_SKIP() << "this system has no user lp";
  const uid_t lpUid = lp->pw_uid;
  const gid_t lpGid = lp->pw_gid;
  constexpr uid_t kSquatter = 61051;
  const std::string base = OpenBase();
  const std::string run = base + "/run";
  const std::string shared = base + "/shm";
  ASSERT_EQ(mkdir(run.c_str(), c.rootMode), 0);
  ASSERT_EQ(chmod(run.c_str(), c.rootMode), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  platform::SetFallbackRootsForTests(run.c_str(), shared.c_str());
  const std::string squatted = shared + "/tavmux-" + std::to_string(lpUid);
  ASSERT_EQ(RunAs(kSquatter, [&](int, int) { return mkdir(squatted.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  const std::string own = run + "/lp";
  const std::string made = c.symbolicLink ? base + "/elsewhere" : own;
  ASSERT_EQ(mkdir(made.c_str(), c.mode), 0);
  ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
  ASSERT_EQ(chown(made.c_str(), c.theUsers ? lpUid : kSquatter, c.theUsers ? lpGid : kSquatter), 0);
  if (c.symbolicLink) {
    ASSERT_EQ(symlink(made.c_str(), own.c_str()), 0);
  }

  UserChild child = StartAs(lpUid, [&](int, int out) {
    const bool attached = AttachHere();
    std::string said = attached ? platform::ObjectDirectory() : ModuleFailure();
    const platform::BufferHandle buffer = attached ? platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 4096) : 0;
    if (attached && buffer == 0) said = "no buffer";
    platform::CloseBuffer(buffer);
    if (write(out, said.data(), said.size()) < 0) return 2;
    if (attached) ModuleDetach();
    return attached ? 0 : 1;
  });
  const std::string said = Receive(child.fromChild);
  const int attached = Finish(child);
  if (c.says[0] == '\0') {
    EXPECT_EQ(attached, 0) << said;
    EXPECT_EQ(said, own);
    EXPECT_TRUE(Entries(own, "").empty()) << "objects left behind";
  } else {
    EXPECT_EQ(attached, 1) << said;
    EXPECT_NE(said.find("object directory: " + run), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  struct stat after {};
  ASSERT_EQ(lstat(squatted.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, kSquatter);
  EXPECT_TRUE(Entries(squatted, "").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunDirectoryTest,
    ::testing::Values(RunDirectoryCase{"RootMadeItForTheUser", 0755, 0700, true, false, ""},
                      RunDirectoryCase{"OpenToOthers", 0755, 0750, true, false, "has mode 0750"},
                      RunDirectoryCase{"AnotherUsers", 0755, 0700, false, false, "belongs to uid 61051, not to this user"},
                      RunDirectoryCase{"ALink", 0755, 0700, true, true, "is a symbolic link"},
                      RunDirectoryCase{"InARootOthersCanWrite", 01777, 0700, true, false,
                                       "(mode 01777) is writable by other users"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The same without root: the user's shared directory is taken (a link, here), and the
// directory under the run root comes first; without it the attach fails and says where the
// user's directory would be looked for.
TEST_F(PlatformTest, ARunDirectoryOfTheUsersComesBeforeATakenSharedOne) {
  const passwd* self = getpwuid(geteuid());
  if (self == nullptr) GTEST_SKIP() << "this user has no name to look for";
  const std::string base = sandbox_.Directory();
  const std::string run = base + "/run";
  const std::string shared = base + "/shm";
  const std::string own = run + "/" + self->pw_name;
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir((base + "/target").c_str(), 0700), 0);
  ASSERT_EQ(symlink((base + "/target").c_str(), (shared + "/tavmux-" + std::to_string(geteuid())).c_str()), 0);
  unsetenv("XDG_RUNTIME_DIR");  // the sandbox puts it back
  platform::SetFallbackRootsForTests(run.c_str(), shared.c_str());
  EXPECT_TRUE(AttachHere()) << ModuleFailure();
  EXPECT_EQ(platform::ObjectDirectory(), own);
  const platform::BufferHandle buffer = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 4096);
  EXPECT_NE(buffer, 0);
  EXPECT_FALSE(Entries(own, "").empty());
  platform::CloseBuffer(buffer);
  ModuleDetach();
  EXPECT_TRUE(Entries(own, "").empty()) << "objects left behind";

  // No run root at all (and none that root could make): the shared directory, refused.
  platform::SetFallbackRootsForTests((base + "/absent/run").c_str(), shared.c_str());
  EXPECT_FALSE(AttachHere());
  const std::string failure = ModuleFailure();
  EXPECT_NE(failure.find("/tavmux-" + std::to_string(geteuid()) + " is a symbolic link"), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("a directory " + base + "/absent/run/<user name> that root made for this user is used before"),
            std::string::npos)
      << failure;
  platform::SetFallbackRootsForTests(nullptr, nullptr);
}

// Any user can fill /dev/shm (or the tmpfs of a runtime directory). Objects then fail to be
// made, with a clear reason, instead of killing the process at their first store (SIGBUS):
// shown in a private mount namespace whose runtime directory is a small tmpfs filled up.
class FullFileSystemTest : public PlatformTest {
 protected:
  void SetUp() override {
    full_ = sandbox_.Directory() + "/full";
    ASSERT_EQ(mkdir(full_.c_str(), 0700), 0);
    std::string said;
    if (RunFull("echo mounted", &said) != 0 || said != "mounted\n") {
      GTEST_SKIP() << "cannot mount a private tmpfs here (unshare -m needs root or CAP_SYS_ADMIN): " << said;
    }
  }
  // Runs `command` (sh) in a private mount namespace with a full 1 MiB tmpfs as
  // XDG_RUNTIME_DIR; its output and errors in *output, its exit code returned.
  int RunFull(const std::string& command, std::string* output) {
    const std::string script = "mount -t tmpfs -o size=1m,mode=0700 tavmux-full " + full_ +
                               " || exit 90; dd if=/dev/zero of=" + full_ +
                               "/fill bs=4096 2>/dev/null; { " + command + "; } 2>&1";
    Child child = Spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                        {"XDG_RUNTIME_DIR=" + full_});
    output->clear();
    for (;;) {
      bool timedOut = false;
      const std::string line = ReadLine(child, 20000, &timedOut);
      if (timedOut || (line.empty() && child.outputFd < 0)) break;
      *output += line + "\n";
    }
    return WaitExit(child, 20000);
  }
  std::string full_;
};

TEST_F(FullFileSystemTest, TheModuleFailsToStartWithAReasonAndNoSignal) {
  std::string said;
  const int code = RunFull(BuiltProgram("tools/tavmux") + " list; echo \"exit $?\"", &said);
  EXPECT_EQ(code, 0) << said;
  EXPECT_NE(said.find("the module is not ready: "), std::string::npos) << said;
  EXPECT_NE(said.find("no space left: the file system of the object directory is full"), std::string::npos) << said;
  EXPECT_NE(said.find("exit 69\n"), std::string::npos) << said;
}

// The simulator makes a ring for every session: the ring is memory of its own, reserved when
// made, and the session works whatever the runtime directory's file system holds.
TEST_F(FullFileSystemTest, TheSimulatorStillMakesItsRings) {
  const std::string started = sandbox_.Directory() + "/sim.out";
  const std::string command = std::string(TAVMUX_SIM_PATH) + " --socket " + full_ + "/sim.sock --device-id 'MDL:FULL;' > " +
                              started + " & sim=$!; for i in $(seq 100); do grep -q listening " + started +
                              " && break; sleep 0.05; done; TAVMUX_PORTS=LPT1=sim:" + full_ + "/sim.sock " +
                              BuiltProgram("tools/tavmux") + " id LPT1; echo \"exit $?\"; kill $sim; wait $sim; echo \"sim $?\"";
  std::string said;
  EXPECT_EQ(RunFull(command, &said), 0) << said;
  EXPECT_NE(said.find("MDL:FULL;"), std::string::npos) << said;
  EXPECT_NE(said.find("exit 0\n"), std::string::npos) << said;
  EXPECT_NE(said.find("sim 0\n"), std::string::npos) << said;
}

struct PathCase {
  const char* name;
  const char* runtime;    // XDG_RUNTIME_DIR below the base
  const char* says;       // what the failure text says
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class RuntimePathTest : public SecurityTest, public ::testing::WithParamInterface<PathCase> {};

// Under a base every user can enter: "real" is Y's 0700 runtime directory, "link" a link to
// it, "open" a directory of root's that anyone can write, "tricked" a runtime directory whose
// "tavmux" is a link to Y's own directory "elsewhere", "planted" one whose lock object is a
// link to a file of Y's.
TEST_P(RuntimePathTest, LinkOrForeignWritablePlaceOnThePathIsRefused) {
  const PathCase& c = GetParam();
  const uid_t userY = 61022;
  const std::string base = OpenBase();
  auto makeOwn = [&](const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), userY, userY), 0);
  };
  makeOwn(base + "/real");
  makeOwn(base + "/elsewhere");
  makeOwn(base + "/tricked");
  makeOwn(base + "/planted");
  makeOwn(base + "/planted/tavmux");
  ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (base + "/tricked/tavmux").c_str()), 0);
  const std::string lockFile = base + "/elsewhere/file";
  ASSERT_EQ(Plant(lockFile, 0, userY), 0);
  ASSERT_EQ(chmod(lockFile.c_str(), 0600), 0);
  ASSERT_EQ(symlink(lockFile.c_str(), (base + "/planted/tavmux/" + Prefix() + "+lock").c_str()), 0);

  const std::string runtime = base + "/" + c.runtime;
  UserChild child = StartAs(userY, [&](int, int out) {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const bool attached = AttachHere();
    const std::string text = ModuleFailure();
    if (write(out, text.data(), text.size()) < 0) return 2;
    return attached ? 1 : 0;
  });
  const std::string failure = Receive(child.fromChild);
  EXPECT_EQ(Finish(child), 0) << "attached through " << runtime;
  EXPECT_NE(failure.find(c.says), std::string::npos) << failure;
  EXPECT_TRUE(Entries(base + "/real", "").empty());
  EXPECT_TRUE(Entries(base + "/elsewhere", "").size() == 1) << "something was made behind a link";
}

INSTANTIATE_TEST_SUITE_P(
    Places, RuntimePathTest,
    ::testing::Values(PathCase{"RuntimeDirectoryIsALink", "link", "/link is a symbolic link"},
                      PathCase{"ObjectDirectoryIsALink", "tricked", "/tricked/tavmux is a symbolic link"},
                      PathCase{"RuntimeDirectoryWritableByAll", "open", "/open (mode 0777) is writable by other users"},
                      PathCase{"ObjectIsALink", "planted", "cannot take the lock of namespace"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SecurityTest, OwnRuntimeDirectoryIsUsedAndLeftClean) {
  const uid_t userY = 61032;
  const std::string base = OpenBase();
  const std::string runtime = base + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chown(runtime.c_str(), userY, userY), 0);
  const std::string prefix = Prefix();
  EXPECT_EQ(RunAs(userY, [&](int, int) {
              setenv("XDG_RUNTIME_DIR", (runtime + "/").c_str(), 1);
              if (!AttachHere()) return 1;
              if (platform::ObjectDirectory() != runtime + "/tavmux") return 2;
              if (Entries(runtime + "/tavmux", prefix + "STATE").size() != 1) return 3;
              ModuleDetach();
              return Entries(runtime + "/tavmux", prefix).empty() ? 0 : 4;
            }),
            0);
  struct stat made {};
  ASSERT_EQ(lstat((runtime + "/tavmux").c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(made.st_uid, userY);
}

TEST_F(SecurityTest, AnotherUserCannotOpenTheNamespaceObjects) {
  ASSERT_TRUE(AttachHere());
  const platform::BufferHandle buffer = platform::OpenOrCreateBuffer("TAVMUX_BUF_80", 4096);
  ASSERT_NE(buffer, 0);
  const std::vector<std::string> names = Objects();
  ASSERT_GE(names.size(), 3u);  // the lock, the control, the state, the buffer...
  for (const std::string& name : names) {
    const std::string path = ShmPath(name);
    for (int flags : {O_RDONLY, O_RDWR}) {
      const int result = RunAs(kNobody, [&](int, int) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) return 1;
        return errno == EACCES ? 0 : 2;
      });
      EXPECT_EQ(result, 0) << name << " opened by another user (flags " << flags << ")";
    }
  }
  platform::CloseBuffer(buffer);
}

// Only root can put another user's object into the directory; it is refused all the same.
TEST_F(SecurityTest, BufferOfAnotherOwnerIsRefused) {
  ASSERT_TRUE(AttachHere());
  ASSERT_EQ(Plant(PlantedPath("TAVMUX_BUF_81"), 4096, kNobody), 0);
  bool created = true;
  EXPECT_EQ(platform::OpenOrCreateBuffer("TAVMUX_BUF_81", 4096, &created), 0);
  EXPECT_EQ(platform::LastError(), platform::Error::AccessDenied);
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
  ModuleDetach();
  // The last detach removes our objects and leaves the other owner's where it is.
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
  ASSERT_EQ(Plant(path, GetParam().size, kNobody), 0);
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
  Child& keeper = Start({"fallback-roots", runRoot_, "-", "platform-attach", "wait-file", release, "platform-detach"});
  ASSERT_EQ(Line(keeper), "platform-attach 1");
  const int fd = open(ShmPath("STATE").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

// A process list of the user's own but of another size (another build of the module, say)
// is refused like any other object, not replaced under the processes it may list.
TEST_F(SecurityTest, ProcessListOfTheWrongSizeIsRefusedNotReplaced) {
  const std::string path = PlantedPath("+control");
  ASSERT_EQ(Plant(path, 100, geteuid()), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  struct stat planted {};
  ASSERT_EQ(stat(path.c_str(), &planted), 0);

  EXPECT_FALSE(AttachHere());
  EXPECT_NE(std::string(ModuleFailure()).find("\"+control\""), std::string::npos) << ModuleFailure();
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, planted.st_ino);
  EXPECT_EQ(after.st_size, 100);
  // The lock stays: processes of that other build may hold it, and a second lock object
  // would let newcomers in beside them.
  PlantedPath("+lock");
  std::vector<std::string> left = Objects();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"+control", "+lock"}));
}

}  // namespace
}  // namespace tavmux::test
