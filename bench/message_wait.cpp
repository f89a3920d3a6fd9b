// Message waits: what a host's idle message loop costs, and the latency of a post and its
// receipt by another thread.
//
//   BM_IdleWait           WaitMessage with a 1 s time-out and no message coming. The counter
//                         cpu_per_wall is the waiting thread's CPU seconds per wall second:
//                         near 0 when the wait sleeps, near 1 when it spins.
//   BM_PostRoundTrip      one thread posts to a window of another thread, which waits for
//                         it, takes it and posts an answer back; per iteration one round.
//   BM_PostRoundTripAcrossProcesses  the same with the peer in a forked process: each post
//                         also checks that the receiving process still lives.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "platform/window.h"
#include "support/sandbox.h"

namespace platform = tavmux::platform;

namespace {

constexpr const char* kClass = "BenchWindowClass";
constexpr uint32_t kPing = platform::kMsgUser + 1;
constexpr uint32_t kStop = platform::kMsgUser + 2;
constexpr platform::ModuleInstance kInstance = 0x1000;

intptr_t QuietProc(platform::WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Joins a namespace of its own for the run and leaves nothing behind.
struct Session {
  tavmux::test::Sandbox sandbox;
  bool ready = false;
};

Session* session = nullptr;

bool Begin(benchmark::State& state) {
  session = new Session;
  session->ready = platform::ProcessAttach() && platform::AttachWindowSystem() &&
                   platform::RegisterWindowClass(kClass, kInstance, QuietProc, 0, 0);
  if (!session->ready) state.SkipWithError("cannot join the window system");
  return session->ready;
}

void End() {
  platform::UnregisterWindowClass(kClass, kInstance);
  platform::DetachWindowSystem();
  platform::ProcessDetach();
  delete session;
  session = nullptr;
}

void BM_IdleWait(benchmark::State& state) {
  if (!Begin(state)) return;
  const platform::WindowHandle window = platform::CreateHiddenWindow(kClass, kInstance);
  const double cpuStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
  const double wallStart = Seconds(CLOCK_MONOTONIC);
  int woken = 0;
  for (auto _ : state) {
    if (platform::WaitMessage(window, 1000)) ++woken;
  }
  const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
  const double wall = Seconds(CLOCK_MONOTONIC) - wallStart;
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
  state.counters["cpu_ms_per_wait"] = cpu * 1000.0 / static_cast<double>(state.iterations());
  if (woken != 0) state.SkipWithError("a message came although none was posted");
  platform::DestroyWindow(window);
  End();
}
BENCHMARK(BM_IdleWait)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The peer's side of a round trip: answers every ping on `mine` at `home` until told to
// stop or nothing comes for 10 s.
void AnswerPings(platform::WindowHandle mine, platform::WindowHandle home) {
  for (;;) {
    platform::Message message{};
    if (!platform::WaitMessage(mine, 10000) || !platform::PeekMessage(&message, mine, true) ||
        message.message == kStop) {
      break;
    }
    platform::PostMessage(home, kPing, message.wParam, 0);
  }
}

// One round trip: a ping to `other`, its answer back at `home`. False when it did not come.
bool Ping(platform::WindowHandle other, platform::WindowHandle home, uintptr_t sequence) {
  platform::PostMessage(other, kPing, sequence, 0);
  platform::Message answer{};
  return platform::WaitMessage(home, 10000) && platform::PeekMessage(&answer, home, true) &&
         answer.wParam == sequence;
}

void BM_PostRoundTrip(benchmark::State& state) {
  if (!Begin(state)) return;
  const platform::WindowHandle home = platform::CreateHiddenWindow(kClass, kInstance);
  std::atomic<platform::WindowHandle> peerWindow{0};
  std::thread peer([&] {
    const platform::WindowHandle mine = platform::CreateHiddenWindow(kClass, kInstance);
    peerWindow = mine;
    AnswerPings(mine, home);
    platform::DestroyWindow(mine);
  });
  while (peerWindow.load() == 0) std::this_thread::yield();
  const platform::WindowHandle other = peerWindow.load();

  uintptr_t sequence = 0;
  for (auto _ : state) {
    if (!Ping(other, home, ++sequence)) {
      state.SkipWithError("the answer did not come");
      break;
    }
  }
  platform::PostMessage(other, kStop, 0, 0);
  peer.join();
  platform::DestroyWindow(home);
  state.SetItemsProcessed(state.iterations());
  End();
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PostRoundTripAcrossProcesses(benchmark::State& state) {
  if (!Begin(state)) return;
  const platform::WindowHandle home = platform::CreateHiddenWindow(kClass, kInstance);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    state.SkipWithError("pipe");
    End();
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The peer: a window of its own, handed back through the pipe, answering every ping.
    close(pipeFds[0]);
    const platform::WindowHandle mine = platform::CreateHiddenWindow(kClass, kInstance);
    if (write(pipeFds[1], &mine, sizeof(mine)) != sizeof(mine)) _exit(1);
    close(pipeFds[1]);
    AnswerPings(mine, home);
    platform::DestroyWindow(mine);
    _exit(0);
  }
  close(pipeFds[1]);
  platform::WindowHandle other = 0;
  const bool handed = pid > 0 && read(pipeFds[0], &other, sizeof(other)) == sizeof(other);
  close(pipeFds[0]);
  uintptr_t sequence = 0;
  for (auto _ : state) {
    if (!handed) {
      state.SkipWithError("the peer process did not start");
      break;
    }
    if (!Ping(other, home, ++sequence)) {
      state.SkipWithError("the answer did not come");
      break;
    }
  }
  if (handed) platform::PostMessage(other, kStop, 0, 0);
  if (pid > 0) waitpid(pid, nullptr, 0);
  platform::DestroyWindow(home);
  state.SetItemsProcessed(state.iterations());
  End();
}
BENCHMARK(BM_PostRoundTripAcrossProcesses)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
