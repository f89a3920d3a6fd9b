// The module's shared state across real processes: one copy per namespace, created with the
// initial image by the first attach, untouched by later attaches and detaches, and gone (or
// reset at the next attach) once every process has left, also when some were killed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include <ostream>

#include "applet/attach.h"
#include "fixture.h"

namespace tavmux::test {
namespace {

// What read-links prints after write-links.
constexpr const char* kWrittenLinks =
    "links map=7 count=1 init=1 port=42 rev=16 sock=1/1018/4090/2/7 "
    "channel=1/1/0x183/4096/300/5/2 model=Model 7 open=1";

void Anchor() {}

bool AttachHere() { return ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&Anchor))); }

void Touch(const std::string& path) { std::ofstream(path) << "go\n"; }

// Waits (bounded) until the process has ended but is not reaped yet.
bool WaitZombie(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    usleep(1000);
  }
  return false;
}

class LifecycleTest : public PlatformTest {};

TEST_F(LifecycleTest, LaterProcessesSeeTheStateAndALeavingOneChangesNothing) {
  const std::string release = sandbox_.Directory() + "/release";
  Child& writer = Start({"attach", "write-links", "ready", "wait-file", release, "detach"});
  EXPECT_EQ(Line(writer), "attach 1");
  EXPECT_EQ(Line(writer), "written");
  EXPECT_EQ(Line(writer), "ready");

  // This process joins too, and keeps a copy of the state to compare with later.
  ASSERT_TRUE(AttachHere());
  auto before = std::make_unique<SharedState>();
  LockState();
  std::memcpy(before.get(), &State(), sizeof(SharedState));
  UnlockState();
  EXPECT_EQ(State().openChannelCount, 1);
  EXPECT_EQ(State().portLinks[1].channelMap[3], 7);

  EXPECT_EQ(Run({"attach", "read-links", "detach"}),
            (std::vector<std::string>{"attach 1", kWrittenLinks, "detached"}));
  LockState();
  EXPECT_EQ(std::memcmp(before.get(), &State(), sizeof(SharedState)), 0)
      << "a process that left while others stay changed the shared state";
  UnlockState();

  // The writer leaves; this process and a newcomer still see everything it left.
  Touch(release);
  EXPECT_EQ(Line(writer), "go");
  EXPECT_EQ(Line(writer), "detached");
  EXPECT_EQ(WaitExit(writer, kExitTimeoutMs), 0);
  EXPECT_EQ(Run({"attach", "read-links", "detach"}),
            (std::vector<std::string>{"attach 1", kWrittenLinks, "detached"}));
  EXPECT_FALSE(Objects().empty());

  // The last one leaves: nothing remains, and the next first attach starts from the image.
  ModuleDetach();
  EXPECT_EQ(Objects(), std::vector<std::string>{});
  EXPECT_EQ(Run({"attach", "image", "detach"}),
            (std::vector<std::string>{"attach 1", "image initial", "detached"}));
}

struct KillCase {
  const char* name;
  bool killedIsLast;
  bool waitUntilEnded;  // when the killed one is not last: detach only once it is a zombie
};
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class KilledProcessTest : public LifecycleTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledProcessTest, NextFirstAttachSeesTheInitialImage) {
  ASSERT_TRUE(AttachHere());
  Child& victim = Start({"attach", "write-links", "hold"});
  EXPECT_EQ(Line(victim), "attach 1");
  EXPECT_EQ(Line(victim), "written");
  EXPECT_EQ(Line(victim), "holding");
  EXPECT_EQ(State().streamChannels[7].channelId, 0x183);

  if (GetParam().killedIsLast) {
    ModuleDetach();
    const std::vector<std::string> kept = Objects();
    EXPECT_NE(std::find(kept.begin(), kept.end(), "STATE"), kept.end())
        << "the state went away while a process was still attached";
    Kill(victim, SIGKILL);
    EXPECT_EQ(WaitExit(victim, kExitTimeoutMs), -SIGKILL);
    // Leftovers of the killed process stay until the next attach clears them.
    const std::vector<std::string> stale = Objects();
    EXPECT_NE(std::find(stale.begin(), stale.end(), "STATE"), stale.end());
  } else {
    Kill(victim, SIGKILL);
    // Not reaped yet: an ended process that is still a zombie counts as gone; and so does
    // one that was just sent SIGKILL and may still be on its way out.
    if (GetParam().waitUntilEnded) {
      ASSERT_TRUE(WaitZombie(victim.pid));
    }
    ModuleDetach();
    EXPECT_EQ(Objects(), std::vector<std::string>{});
    EXPECT_EQ(WaitExit(victim, kExitTimeoutMs), -SIGKILL);
  }
  EXPECT_EQ(Run({"attach", "image", "detach"}),
            (std::vector<std::string>{"attach 1", "image initial", "detached"}));
  EXPECT_EQ(Objects(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledProcessTest,
                         ::testing::Values(KillCase{"KilledWhileAnotherStays", false, true},
                                           KillCase{"KilledJustBeforeTheLastDetach", false, false},
                                           KillCase{"KilledLast", true, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(LifecycleTest, ConcurrentFirstAttachesMeetOneSegment) {
  constexpr int kProcesses = 6;
  constexpr int kIncrements = 25;
  const std::string start = sandbox_.Directory() + "/start";
  const std::string finish = sandbox_.Directory() + "/finish";
  std::vector<Child*> racers;
  for (int i = 0; i < kProcesses; ++i) {
    racers.push_back(&Start({"ready", "wait-file", start, "attach", "state-inode", "increment",
                             std::to_string(kIncrements), "wait-file", finish, "detach"}));
  }
  for (Child* racer : racers) ASSERT_EQ(Line(*racer), "ready");
  Touch(start);  // released together

  std::string inode;
  for (Child* racer : racers) {
    EXPECT_EQ(Line(*racer), "go");
    EXPECT_EQ(Line(*racer), "attach 1");
    const std::string seen = Line(*racer);
    EXPECT_NE(seen, "inode none");
    if (inode.empty()) inode = seen;
    EXPECT_EQ(seen, inode) << "two processes attached different segments";
  }
  for (Child* racer : racers) EXPECT_EQ(Line(*racer), "incremented");

  // Every increment landed in the one copy, and no later attach re-ran the image.
  EXPECT_EQ(Run({"attach", "counter", "detach"}),
            (std::vector<std::string>{"attach 1", "counter " + std::to_string(kProcesses * kIncrements),
                                      "detached"}));
  Touch(finish);
  for (Child* racer : racers) {
    EXPECT_EQ(Line(*racer), "go");
    EXPECT_EQ(Line(*racer), "detached");
    EXPECT_EQ(WaitExit(*racer, kExitTimeoutMs), 0);
  }
}

// The library's constructor and destructor are the attach and detach of a host process.
TEST_F(LifecycleTest, LoadingTheLibraryAttachesAndExitDetaches) {
  const std::string loader = BuiltProgram("tests/platform/module_loader");
  Child& first = StartProgram({loader, "load", TAVMUX_LIBRARY_PATH, "hold"});
  EXPECT_EQ(ReadLine(first, kLineTimeoutMs), "loaded");
  EXPECT_EQ(ReadLine(first, kLineTimeoutMs), "holding");
  const std::vector<std::string> whileLoaded = Objects();
  EXPECT_NE(std::find(whileLoaded.begin(), whileLoaded.end(), "STATE"), whileLoaded.end());
  // A second host joins the same state; one that unloads and one that just exits (its
  // destructor runs after the C++ static destructors) leave it alone.
  EXPECT_EQ(Run({"attach", "write-links", "detach"}), (std::vector<std::string>{"attach 1", "written", "detached"}));
  Child& second = StartProgram({loader, "load", TAVMUX_LIBRARY_PATH, "unload"});
  EXPECT_EQ(ReadLine(second, kLineTimeoutMs), "loaded");
  EXPECT_EQ(ReadLine(second, kLineTimeoutMs), "unloaded");
  EXPECT_EQ(WaitExit(second, kExitTimeoutMs), 0);
  Child& third = StartProgram({loader, "load", TAVMUX_LIBRARY_PATH});
  EXPECT_EQ(ReadLine(third, kLineTimeoutMs), "loaded");
  EXPECT_EQ(WaitExit(third, kExitTimeoutMs), 0);
  EXPECT_EQ(Run({"attach", "read-links", "detach"}),
            (std::vector<std::string>{"attach 1", kWrittenLinks, "detached"}));

  Kill(first, SIGKILL);
  EXPECT_EQ(WaitExit(first, kExitTimeoutMs), -SIGKILL);
  // The last host exits normally: its exit removes everything.
  Child& last = StartProgram({loader, "load", TAVMUX_LIBRARY_PATH});
  EXPECT_EQ(ReadLine(last, kLineTimeoutMs), "loaded");
  EXPECT_EQ(WaitExit(last, kExitTimeoutMs), 0);
  EXPECT_EQ(Objects(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavmux::test
