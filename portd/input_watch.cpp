// The input watch (portd.h): a thread asleep in poll on the device, which wakes the serving
// loop by a signal when the device has input.
//
// The signal interrupts the loop's poll; a signal that comes just before the loop goes to
// sleep would be lost, so the thread repeats it, less and less often, until the loop has
// looked (the state leaves kWatchFired). The thread only polls; every read of the device is
// the loop's.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "portd.h"

namespace tavmux::portd {

namespace {

// Ignored by default, so one that comes before the handler is set, or to another program,
// does no harm; and several pending ones merge into one.
constexpr int kWakeSignal = SIGURG;
constexpr int kFirstRepeatMs = 1;
constexpr int kLongestRepeatMs = 64;

void OnWakeSignal(int) {}  // the interrupted poll is the whole point

void Notify(const InputWatch& watch) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(watch.wakeFd, &one, sizeof(one));
}

void Drain(const InputWatch& watch) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(watch.wakeFd, &count, sizeof(count));
}

void Watch(InputWatch& watch, const Device& device) {
  int repeatMs = kFirstRepeatMs;
  for (;;) {
    const int state = watch.state.load(std::memory_order_acquire);
    if (state == kWatchStopping) return;
    pollfd fds[2] = {{watch.wakeFd, POLLIN, 0}, {watch.descriptor, POLLIN, 0}};
    const bool armed = state == kWatchArmed;
    const int timeoutMs = state == kWatchFired ? repeatMs : -1;
    const int ready = PollDevice(device, fds, armed ? 2 : 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      // Nothing the thread can do about a failing poll but not spin on it: the loop is told,
      // and looks at the device itself.
      watch.gaveUp.store(true, std::memory_order_release);
      pthread_kill(watch.loop, kWakeSignal);
      return;
    }
    if (fds[0].revents & POLLIN) Drain(watch);
    if (state == kWatchFired && ready == 0) {
      pthread_kill(watch.loop, kWakeSignal);
      repeatMs = std::min(repeatMs * 2, kLongestRepeatMs);
      continue;
    }
    int expected = kWatchArmed;
    if (armed && fds[1].revents != 0 &&
        watch.state.compare_exchange_strong(expected, kWatchFired, std::memory_order_acq_rel)) {
      pthread_kill(watch.loop, kWakeSignal);
      repeatMs = kFirstRepeatMs;
    }
  }
}

}  // namespace

bool StartInputWatch(InputWatch& watch, const Device& device) {
  watch.tried = true;
  watch.descriptor = InputDescriptor(device);
  if (watch.descriptor < 0) return false;
  struct sigaction action{};
  action.sa_handler = OnWakeSignal;
  action.sa_flags = SA_RESTART;  // only the poll that sleeps is meant to be cut short
  sigemptyset(&action.sa_mask);
  if (sigaction(kWakeSignal, &action, nullptr) != 0) return false;
  watch.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch.wakeFd < 0) return false;
  watch.loop = pthread_self();
  watch.state.store(kWatchIdle);
  // The thread takes no signal meant for the process: those are the loop's.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    watch.thread = std::thread(Watch, std::ref(watch), std::cref(device));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(watch.wakeFd);
    watch.wakeFd = -1;
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  watch.running = true;
  return true;
}

void StopInputWatch(InputWatch& watch) {
  if (!watch.running) return;
  watch.state.store(kWatchStopping, std::memory_order_release);
  Notify(watch);
  watch.thread.join();
  close(watch.wakeFd);
  watch.wakeFd = -1;
  watch.running = false;
}

int WatchStateOf(const InputWatch& watch) { return watch.state.load(std::memory_order_acquire); }

void SetWatch(InputWatch& watch, int state) {
  if (watch.state.exchange(state, std::memory_order_acq_rel) != state) Notify(watch);
}

}  // namespace tavmux::portd
