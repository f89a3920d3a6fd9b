// Blocking calls against tavmux-sim: what a wait costs while nothing comes, and how soon a
// blocked reader returns once a poll in another process delivers its data.
//
//   BM_BlockingReadNoData     a 5 s blocking read on a channel that gets no data. The
//                             counter cpu_per_wall is the waiting thread's CPU seconds per
//                             wall second: near 0 when the wait sleeps, near 1 when it spins.
//   BM_BlockingWriteNoCredit  the same for a 4 s blocking write on a channel without credit.
//   BM_PostAndWakeAcrossProcesses  the raw cost: a forked process posts to a window while
//                             this thread sleeps in the message wait; per iteration the time
//                             from the post to this thread's wake.
//   BM_ReadWakeAfterPollInOtherProcess  another process writes one byte to an echo channel
//                             and polls until the echo has come in (its notice posted);
//                             per iteration the time from that poll's end (its lock still
//                             held, the notice posted) to the return of the blocking read
//                             here; from_poll_start_us counts from the poll's start.
//                             vs_raw_post_wake is the ratio to the raw post and wake.
//                             read_within_poll counts the turns whose echo was read while
//                             the delivering poll still ran (it gives up the lock while it
//                             awaits a credit reply): those count from the poll's start.
#include "applet/attach.h"
#include "channels/wait.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "imports/peripheral_db.h"
#include "module/counters.h"
#include "module/module.h"
#include "platform/window.h"
#include "support/sandbox.h"

namespace platform = tavmux::platform;

namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const char* peripheralName = "Generic Printer";
int32_t GetName(uint32_t, uint32_t, char* name) {
  std::snprintf(name, 128, "%s", peripheralName);
  return 1;
}
const tavmux::PeripheralDb kDb = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                  GetName, nullptr, nullptr, nullptr, nullptr};

// A simulator on a socket of its own, the module joined with the wait window class, and
// one stream channel to peripheral socket 2.
struct Session {
  tavmux::test::Sandbox sandbox;
  tavmux::test::Child sim;
  uint16_t channel = 0;
  bool ready = false;
};

Session* Begin(benchmark::State& state, const std::vector<std::string>& simArgs, const char* name) {
  auto* s = new Session;
  const std::string socketPath = s->sandbox.Directory() + "/lpt1.sock";
  std::vector<std::string> argv = {TAVMUX_SIM_PATH, "--socket", socketPath, "--die-with-parent"};
  argv.insert(argv.end(), simArgs.begin(), simArgs.end());
  s->sim = tavmux::test::Spawn(argv);
  if (tavmux::test::ReadLine(s->sim, 10000).rfind("listening", 0) != 0) {
    state.SkipWithError("the simulator did not start");
    return s;
  }
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + socketPath).c_str(), 1);
  peripheralName = name;
  if (!tavmux::ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&GetName)))) {
    state.SkipWithError("cannot join the module");
    return s;
  }
  tavmux::SetPeripheralDb(&kDb);
  uint16_t size = 4096;
  uint8_t level = 0;
  if (tavmux::SetupHost(0) != 1 ||
      tavmux::ChannelOpen(7, 0, 2, 1, &size, &s->channel, 0, 0, 0, 0, &level) != 1) {
    state.SkipWithError("cannot open the channel");
    return s;
  }
  s->ready = true;
  return s;
}

void End(Session* s) {
  if (s->channel != 0) (void)tavmux::ChannelClose(s->channel);
  if (tavmux::ModuleAttached()) {
    (void)tavmux::CleanupHost();
    tavmux::SetPeripheralDb(nullptr);
    tavmux::ModuleDetach();
  }
  tavmux::test::Kill(s->sim, SIGTERM);
  (void)tavmux::test::WaitExit(s->sim, 10000);
  unsetenv("TAVMUX_PORTS");
  delete s;
}

// Runs `call` once per iteration and reports the waiting thread's CPU per wall second.
template <typename Call>
void MeasureIdleWait(benchmark::State& state, Call call) {
  double cpu = 0;
  double wall = 0;
  int unexpected = 0;
  for (auto _ : state) {
    const double cpuStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    const double wallStart = Seconds(CLOCK_MONOTONIC);
    if (call() != -16) ++unexpected;
    cpu += Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    wall += Seconds(CLOCK_MONOTONIC) - wallStart;
  }
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
  state.counters["cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
  if (unexpected != 0) state.SkipWithError("the wait did not end by its time-out");
}

void BM_BlockingReadNoData(benchmark::State& state) {
  Session* s = Begin(state, {"--socket-mode", "2=sink"}, "Generic Printer");
  if (s->ready) {
    uint8_t buffer[16];
    MeasureIdleWait(state, [&] { return tavmux::ChannelRead(s->channel, buffer, 16, 1, 5000); });
  }
  End(s);
}
BENCHMARK(BM_BlockingReadNoData)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BlockingWriteNoCredit(benchmark::State& state) {
  // No credit at open, and a link that asks for credit only after 5 s without (counted from
  // the open): nothing brings credit during a wait that ends sooner (nobody polls).
  Session* s = Begin(state, {"--socket-mode", "2=sink", "--open-credit", "0"}, "Trelmark Sim 1");
  if (s->ready) {
    uint8_t buffer[16] = {};
    MeasureIdleWait(state, [&] { return tavmux::ChannelWrite(s->channel, buffer, 16, 1, 4000); });
  }
  End(s);
}
BENCHMARK(BM_BlockingWriteNoCredit)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// What the forked peer and this process share: the peer's time stamp of each delivery.
struct Shared {
  std::atomic<uint32_t> go;           // iterations the peer may start
  std::atomic<uint32_t> delivered;    // the last turn whose echo a poll of the peer took in
  std::atomic<double> sentAt;         // CLOCK_MONOTONIC seconds when the peer's part ended
  std::atomic<double> pollStartedAt;  // when the poll that delivered began
  std::atomic<uint32_t> readWithinPoll;  // that turn's echo was read before the poll ended
  std::atomic<uint32_t> stop;
};

// Mean seconds of one raw post and wake, measured by the benchmark before the read-wake one.
double rawPostWake = 0;

// In a file, so that a peer started by exec maps it too.
Shared* MapShared(const std::string& path, bool create) {
  const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(Shared)) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  return create ? new (p) Shared{} : static_cast<Shared*>(p);
}

// The peer waits for its turn without spinning hard: a short sleep between looks.
bool AwaitTurn(Shared* shared, uint32_t turn) {
  while (shared->go.load() < turn) {
    if (shared->stop.load() != 0) return false;
    usleep(50);
  }
  return true;
}

void BM_PostAndWakeAcrossProcesses(benchmark::State& state) {
  tavmux::test::Sandbox sandbox;
  constexpr const char* kClass = "BenchWaitPeer";
  constexpr platform::ModuleInstance kInstance = 0x2000;
  Shared* shared = MapShared(sandbox.Directory() + "/shared", true);
  if (shared == nullptr || !platform::ProcessAttach() || !platform::AttachWindowSystem() ||
      !platform::RegisterWindowClass(kClass, kInstance, platform::DefaultWindowProc, 0, 0)) {
    state.SkipWithError("cannot join the window system");
    return;
  }
  const platform::WindowHandle home = platform::CreateHiddenWindow(kClass, kInstance);
  const pid_t pid = fork();
  if (pid == 0) {
    for (uint32_t turn = 1; AwaitTurn(shared, turn); ++turn) {
      usleep(200);  // let the other side fall asleep in its wait
      shared->sentAt = Seconds(CLOCK_MONOTONIC);
      platform::PostMessage(home, platform::kMsgUser, turn, 0);
    }
    _exit(0);
  }
  uint32_t turn = 0;
  double total = 0;
  for (auto _ : state) {
    shared->go = ++turn;
    platform::Message m{};
    if (!platform::WaitMessage(home, 10000) || !platform::PeekMessage(&m, home, true)) {
      state.SkipWithError("the post did not come");
      break;
    }
    const double took = Seconds(CLOCK_MONOTONIC) - shared->sentAt.load();
    total += took;
    state.SetIterationTime(took);
  }
  if (turn != 0) rawPostWake = total / turn;
  shared->stop = 1;
  if (pid > 0) waitpid(pid, nullptr, 0);
  platform::DestroyWindow(home);
  platform::UnregisterWindowClass(kClass, kInstance);
  platform::DetachWindowSystem();
  platform::ProcessDetach();
  munmap(shared, sizeof(Shared));
}
BENCHMARK(BM_PostAndWakeAcrossProcesses)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// Data packets that have come in for the channel of the read-wake benchmark, ever.
uint64_t PacketsIn() TAVMUX_REQUIRES(tavmux::StateLock) {
  const int32_t index = tavmux::State().portLinks[0].channelMap[0];
  return index >= 0 ? tavmux::ChannelCounters(tavmux::State().streamChannels[index]).packetsIn : 0;
}

// The peer of the read-wake benchmark, in a process of its own (started by exec): per turn
// one byte to the echo channel, then polls until the echo has come in.
//
// The echo's arrival is told by the channel's packet count, not by the ring: a poll that
// gives credit back awaits the reply without the lock, and a packet it takes in meanwhile
// can be read by the reader before the poll ends. The ring is then empty again, and a
// peer that waited for bytes in it would wait for ever.
int RunPeer(const char* sharedPath, uint16_t id) {
  Shared* shared = MapShared(sharedPath, false);
  if (shared == nullptr ||
      !tavmux::ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&GetName)))) {
    return 1;
  }
  for (uint32_t turn = 1; AwaitTurn(shared, turn); ++turn) {
    usleep(200);  // the reader is asleep in its wait by now
    const uint8_t byte = static_cast<uint8_t>(turn);
    tavmux::LockState();
    const uint64_t before = PacketsIn();
    tavmux::UnlockState();
    if (const int32_t written = tavmux::ChannelWrite(id, &byte, 1, 1, 10000); written != 1) {
      std::fprintf(stderr, "bench_wait peer: the write of turn %u gave %d\n", turn, written);
      break;
    }
    for (;;) {
      // One poll as the host's timer runs it; stop once the echo has come in.
      const double started = Seconds(CLOCK_MONOTONIC);
      tavmux::LockState();
      (void)tavmux::PollStep();
      const bool arrived = PacketsIn() != before;
      if (arrived) {
        const int32_t index = tavmux::State().portLinks[0].channelMap[0];
        shared->readWithinPoll = index < 0 || tavmux::State().streamChannels[index].bytesAvailable == 0;
        shared->pollStartedAt = started;
        shared->sentAt = Seconds(CLOCK_MONOTONIC);
        shared->delivered = turn;
      }
      tavmux::UnlockState();
      if (arrived || shared->stop.load() != 0) break;
    }
  }
  tavmux::ModuleDetach();
  return 0;
}

void BM_ReadWakeAfterPollInOtherProcess(benchmark::State& state) {
  Session* s = Begin(state, {"--socket-mode", "2=echo"}, "Generic Printer");
  const std::string sharedPath = s->sandbox.Directory() + "/shared";
  Shared* shared = s->ready ? MapShared(sharedPath, true) : nullptr;
  if (shared == nullptr) {
    if (s->ready) state.SkipWithError("no shared file");
    End(s);
    return;
  }
  const uint16_t id = s->channel;
  tavmux::test::Child peer =
      tavmux::test::Spawn({"/proc/self/exe", "--wait-peer", sharedPath, std::to_string(id)});
  uint32_t turn = 0;
  double total = 0;
  double fromPollStart = 0;
  uint32_t readWithinPoll = 0;
  for (auto _ : state) {
    shared->go = ++turn;
    uint8_t byte = 0;
    if (const int32_t read = tavmux::ChannelRead(id, &byte, 1, 1, 10000);
        read != 1 || byte != static_cast<uint8_t>(turn)) {
      std::fprintf(stderr, "bench_wait: the read of turn %u gave %d, byte %u\n", turn, read, byte);
      state.SkipWithError("the echo did not come");
      break;
    }
    const double now = Seconds(CLOCK_MONOTONIC);
    // A read that came while the delivering poll still ran finds the peer's times of this
    // turn only once that poll has ended.
    while (shared->delivered.load() != turn && Seconds(CLOCK_MONOTONIC) - now < 10) sched_yield();
    if (shared->delivered.load() != turn) {
      state.SkipWithError("the peer did not see the echo come in");
      break;
    }
    const double sinceStart = now - shared->pollStartedAt.load();
    double took = now - shared->sentAt.load();
    if (shared->readWithinPoll.load() != 0) {
      ++readWithinPoll;
      took = sinceStart;  // the store's own time is not known: count from the poll's start
    }
    fromPollStart += sinceStart;
    total += took;
    state.SetIterationTime(took);
  }
  // The same from the start of the delivering poll (its read of the packet off the port
  // included).
  if (turn != 0) state.counters["from_poll_start_us"] = fromPollStart / turn * 1e6;
  state.counters["read_within_poll"] = readWithinPoll;
  // Beside the raw cost of one post and wake across processes, measured in the same run.
  if (turn != 0 && rawPostWake > 0) state.counters["vs_raw_post_wake"] = total / turn / rawPostWake;
  shared->stop = 1;
  (void)tavmux::test::WaitExit(peer, 10000);
  munmap(shared, sizeof(Shared));
  End(s);
}
BENCHMARK(BM_ReadWakeAfterPollInOtherProcess)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--wait-peer") {
    return RunPeer(argv[2], static_cast<uint16_t>(std::stoul(argv[3])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
