// The fake devices (see fake_device.h). One global peripheral serves whichever node the
// daemon opened, under one lock: the daemon's loop and its input watch both call in.
#include "fake_device.h"

#include <fcntl.h>
#include <ieee1284.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim.h"

namespace tavmux::test {

namespace {

// Poll tells fake descriptors from real ones by number alone, so the process must stay clear of
// real descriptors numbered 1000 and 1001.
constexpr int kFakeFd = 1000;
constexpr int kFakeIrqFd = 1001;  // the parallel port's interrupt descriptor ("irq")
constexpr size_t kBulkTurnaround = 1024;  // what one usblp read gives at most

// All state of the one peripheral. It belongs to the process and not to an open: closing and
// opening the node again resets neither the byte count nor the faults.
struct Fake {
  std::mutex mutex;     // every call into the fake holds it (a poll only while it looks)
  int changedFd = -1;   // eventfd: the peripheral took bytes or changed mode
  FakeCounts* counts = nullptr;
  // Decides what GetIrqFd hands out: kFakeIrqFd, or -1 for a port without an interrupt descriptor.
  bool offersIrq = false;
  sim::Sim sim;
  sim::Session session;
  std::vector<std::string> nodes;
  bool noPermission = false;
  size_t shortLimit = 0;  // 0: none
  bool oneByte = false;
  bool ecpFails = false;
  // Measured against `written`; -1 means no stall. Stalled sets it back to -1 when the stall is
  // over, so there is one stall per run.
  long stallAfter = -1;
  int64_t stallUntil = -1;  // the stall, once it began: a printer busy for a while
  long goneAfter = -1;
  long longId = -1;
  // Bytes the peripheral has accepted since set-up, over all opens; the stall-after and gone-after
  // limits are compared with it.
  uint64_t written = 0;
  // Nothing here clears it: once unplugged, the device stays unplugged for the rest of the run.
  bool gone = false;
  // Set by a nibble negotiation, so that the Terminate that follows ends just that and leaves the
  // peripheral's mode alone.
  bool inNibble = false;
  int timeoutMs = 1000;  // the parallel port's, as set
  // portList points into this vector, and the names in it point into the strings of `nodes`, so
  // neither may be resized while a list is in use.
  std::vector<parport> ports;
  std::vector<parport*> portList;
};

// Allocated once and not destroyed, so a thread that still calls in while the process exits finds
// a live mutex.
Fake& TheFake() {
  static Fake* fake = new Fake;
  return *fake;
}

// Empty parts are dropped. For "a,,b" the starts are 0, 2 and 3: "a" is kept, the empty piece at 2
// is skipped, "b" is kept, and start 5 is past the size of 4 and ends the loop. An empty text
// gives no parts.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(by, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Makes an unset variable the same as an empty one, so callers need no null check.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Splits the time because nanosleep refuses a nanosecond part of a full second or more: 1500 ms
// becomes 1 s and 500000000 ns.
void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool Exists(const Fake& fake, const char* path) {
  return std::find(fake.nodes.begin(), fake.nodes.end(), path) != fake.nodes.end();
}

// ---- The peripheral's side ---------------------------------------------------------------

size_t ReadableNow(Fake& fake) {
  // The simulator moves forward only when somebody looks, as the fake has no timer thread. Both
  // steps get the same `now` and come before the count, so that what falls due at this moment is
  // included.
  const int64_t now = sim::NowMs();
  sim::OnTick(fake.sim, fake.session, now);
  sim::ReleaseChunks(fake.sim, fake.session, now);
  return sim::Readable(fake.session);
}

// Bytes for the host, cut as the faults say. A peripheral that hung up is unplugged.
size_t TakeBytes(Fake& fake, uint8_t* buffer, size_t count) {
  // The hang-up counts only once nothing is left to read, so the host still gets the last bytes
  // before the device disappears. Callers must therefore test `gone` again after this call.
  if (ReadableNow(fake) == 0 && fake.session.hangUp) fake.gone = true;
  // The smallest limit wins: a read of 4096 is first cut to 1024, then to 100 with short=100, and
  // to 1 if onebyte is set too.
  size_t cap = std::min(count, kBulkTurnaround);
  if (fake.shortLimit > 0) cap = std::min(cap, fake.shortLimit);
  if (fake.oneByte) cap = std::min<size_t>(cap, 1);
  const std::vector<uint8_t> bytes = sim::TakeReady(fake.session, cap);
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  fake.counts->reads.fetch_add(1);
  if (bytes.empty()) fake.counts->emptyReads.fetch_add(1);
  return bytes.size();
}

// The peripheral took bytes or changed its mode, and may have an answer: a poll that waits
// for one looks again.
void Changed(const Fake& fake) {
  // An eventfd adds up what is written to it, so several changes before the next drain cost one
  // wake-up. It takes exactly 8 bytes, hence the uint64_t.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(fake.changedFd, &one, sizeof(one));
}

constexpr int64_t kStallMs = 5000;  // longer than the daemon's write time-out

// Whether the device takes nothing now: from the stall-after byte on, for kStallMs.
bool Stalled(Fake& fake) {
  if (fake.stallAfter < 0 || fake.written < static_cast<uint64_t>(fake.stallAfter)) return false;
  const int64_t now = sim::NowMs();
  // The clock starts at the first look after the limit was reached, not at the write that reached
  // it. Polls and writes both look.
  if (fake.stallUntil < 0) fake.stallUntil = now + kStallMs;
  if (now < fake.stallUntil) return true;
  fake.stallAfter = -1;  // over: it takes bytes again
  return false;
}

// How many of `count` bytes the device takes now; sets gone when it is unplugged meanwhile.
size_t GiveBytes(Fake& fake, const uint8_t* bytes, size_t count) {
  // The limits are applied in turn. With stall-after=100, 60 bytes written and 80 offered, 40 are
  // taken; the next call finds written at 100 and takes none until the stall is over.
  size_t n = count;
  if (fake.shortLimit > 0) n = std::min(n, fake.shortLimit);
  if (Stalled(fake)) n = 0;
  // The inner min keeps the unsigned subtraction from wrapping below zero.
  if (fake.stallAfter >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(fake.stallAfter) - std::min<uint64_t>(fake.written, fake.stallAfter));
  // With gone-after=10, 8 written and 5 offered, 2 bytes still reach the peripheral and the device
  // is gone after them. The subtraction cannot wrap, because callers turn away a device that is
  // gone, so written is still below the limit here or equal to a limit of 0.
  if (fake.goneAfter >= 0 && fake.written + n >= static_cast<uint64_t>(fake.goneAfter)) {
    n = static_cast<size_t>(static_cast<uint64_t>(fake.goneAfter) - fake.written);
    fake.gone = true;
  }
  if (n > 0) sim::OnPortData(fake.sim, fake.session, bytes, n, sim::NowMs());
  fake.written += n;
  // Done even when no byte was taken, since `gone` may just have been set and a waiting poll has
  // to report it.
  Changed(fake);
  return n;
}

bool IsFakeDescriptor(int fd) { return fd == kFakeFd || fd == kFakeIrqFd; }

// A negative time stands for "no such moment": -1 and 500 give 500, 700 and 500 give 500, and two
// negatives stay negative.
int64_t Earliest(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// What a poll of a fake descriptor sees now; *dueMs becomes the moment that may change by
// itself (a held-back answer comes due, a stall ends, a packet times out), or stays.
short FakeEvents(Fake& fake, const pollfd& entry, int64_t* dueMs) {
  // Reported whatever events were asked for, as poll(2) does with these two flags.
  if (fake.gone) return POLLERR | POLLHUP;
  short revents = 0;
  // The interrupt descriptor is never writable; only the node's own descriptor answers POLLOUT.
  if ((entry.events & POLLOUT) && entry.fd == kFakeFd) {
    if (!Stalled(fake)) {
      revents |= POLLOUT;
    } else {
      *dueMs = Earliest(*dueMs, fake.stallUntil);
    }
  }
  if (entry.events & POLLIN) {
    if (ReadableNow(fake) > 0) {
      // Nothing is readable yet, so find when that may change without a write. The extra
      // millisecond makes the poll wake after the packet's limit and not on it: a part begun at
      // 1000 with a limit of 200 gives 1201.
      revents |= POLLIN;
    } else {
      *dueMs = Earliest(*dueMs, sim::NextRelease(fake.session));
      if (fake.session.partialSince >= 0) {
        *dueMs = Earliest(*dueMs, fake.session.partialSince + fake.sim.options.packetTimeoutMs + 1);
      }
    }
  }
  return revents;
}

// poll(2) over real descriptors and the fake ones together.
int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  // Each round looks at the fakes under the lock, sleeps in the real poll without it, then merges
  // both results. A wake-up that brings nothing for the caller starts another round, until the
  // deadline.
  Fake& fake = TheFake();
  const int64_t deadline = timeoutMs < 0 ? -1 : sim::NowMs() + timeoutMs;
  bool forInput = false;
  for (nfds_t k = 0; k < count; ++k) forInput = forInput || (IsFakeDescriptor(fds[k].fd) && (fds[k].events & POLLIN));
  // Counted once per call, outside the loop, so internal wake-ups do not raise it. A test can tell
  // from it whether a caller's poll ever returned.
  if (forInput) fake.counts->inputWaits.fetch_add(1);
  for (;;) {
    int ready = 0;
    int64_t due = -1;
    std::vector<pollfd> real;
    {
      // Held for the look only: a sleep under the lock would shut out the write that is to end it.
      // When input is awaited, a change made between this look and the real poll leaves changedFd
      // readable, so that poll returns at once.
      std::lock_guard lock(fake.mutex);
      for (nfds_t k = 0; k < count; ++k) {
        fds[k].revents = 0;
        if (IsFakeDescriptor(fds[k].fd)) {
          fds[k].revents = FakeEvents(fake, fds[k], &due);
          if (fds[k].revents != 0) ++ready;
        } else {
          real.push_back(fds[k]);
        }
      }
    }
    const int64_t now = sim::NowMs();
    int waitMs = -1;
    if (ready > 0) {
      // A fake descriptor is ready already, but the real ones are still polled without waiting, so
      // that one call reports both.
      waitMs = 0;
    } else if (const int64_t until = Earliest(deadline, due); until >= 0) {
      // Wakes at the deadline or at the next due moment, whichever is first: deadline 5000, due
      // 1200 and now 1000 give 200 ms. With neither, waitMs stays -1 and only a descriptor ends
      // the sleep.
      waitMs = static_cast<int>(std::max<int64_t>(0, until - now));
    }
    // Remembers where changedFd goes, behind the caller's real descriptors; it is not counted as
    // ready, so the caller does not learn of it.
    const size_t own = real.size();
    if (forInput) real.push_back({fake.changedFd, POLLIN, 0});
    // Set only when the poll may really sleep; a test reads 1 as "the watch is asleep".
    if (forInput && waitMs != 0) fake.counts->waiting.store(1);
    const int got = ::poll(real.data(), real.size(), waitMs);
    fake.counts->waiting.store(0);
    if (got < 0 && errno != EINTR) return -1;
    if (forInput && (real[own].revents & POLLIN)) {
      // Reading puts the eventfd back to zero. This comes before the next look at the peripheral,
      // so a change that arrives after the drain makes it readable again and is not missed.
      uint64_t drained = 0;
      [[maybe_unused]] const ssize_t ignored = read(fake.changedFd, &drained, sizeof(drained));
    }
    // Real descriptors were copied in the caller's order, so r steps through them in parallel
    // while fake entries, already filled in, are skipped.
    for (nfds_t k = 0, r = 0; k < count; ++k) {
      if (IsFakeDescriptor(fds[k].fd)) continue;
      fds[k].revents = got > 0 ? real[r].revents : 0;
      if (fds[k].revents != 0) ++ready;
      ++r;
    }
    if (ready > 0) return ready;
    // A signal interrupted the sleep: go round again with the wait worked out anew from the same
    // deadline, so signals neither reach the caller as EINTR nor lengthen the time-out.
    if (got < 0) continue;
    if (deadline >= 0 && sim::NowMs() >= deadline) return 0;
  }
}

// The first two bytes hold the whole length, high byte first and themselves included: long-id=300
// gives 1 and 44. The text starts behind them, and the rest is filled with x.
std::vector<uint8_t> IdAnswer(const Fake& fake) {
  if (fake.longId < 0) return sim::DeviceIdAnswer(fake.sim.options);
  std::vector<uint8_t> answer(static_cast<size_t>(fake.longId), 'x');
  const std::string start = "MFG:TAVMUX;MDL:Long;CMD:MLC;DES:";
  std::copy(start.begin(), start.end(), answer.begin() + 2);
  answer[0] = static_cast<uint8_t>(fake.longId >> 8);
  answer[1] = static_cast<uint8_t>(fake.longId);
  return answer;
}

// Takes no lock, as the node list does not change after set-up.
int StatNode(const char* path, struct stat* st) {
  Fake& fake = TheFake();
  *st = {};
  if (Exists(fake, path)) {
    st->st_mode = S_IFCHR | 0660;
    return 0;
  }
  const std::string text(path);
  // Only reached for paths outside the node list. The size test comes first so that size() - 8
  // cannot wrap for a short path.
  if (text.size() >= 8 && text.compare(text.size() - 8, 8, "/regular") == 0) {
    st->st_mode = S_IFREG | 0644;
    return 0;
  }
  errno = ENOENT;
  return -1;
}

// ---- USB ---------------------------------------------------------------------------------

int UsbOpen(const char* path, int) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  // Existence is checked before permission, so a missing path gives ENOENT even with the noperm
  // fault.
  if (!Exists(fake, path)) {
    errno = ENOENT;
    return -1;
  }
  if (fake.noPermission) {
    errno = EACCES;
    return -1;
  }
  // The printer class has no modes: the peripheral speaks MLC from the start.
  sim::OnSetMode(fake.sim, fake.session, sim::kModeMlc, sim::NowMs());
  Changed(fake);
  return kFakeFd;
}

int UsbClose(int) { return 0; }

ssize_t UsbRead(int, void* buffer, size_t count) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  // `gone` is tested before the read and again after it, because TakeBytes sets it when a
  // peripheral that hung up has nothing left.
  const size_t n = fake.gone ? 0 : TakeBytes(fake, static_cast<uint8_t*>(buffer), count);
  if (fake.gone) {
    errno = ENODEV;
    return -1;
  }
  if (n == 0) {
    // An idle device must give EAGAIN here, since a result of 0 would read as end of file.
    errno = EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

ssize_t UsbWrite(int, const void* buffer, size_t count) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  if (fake.gone) {
    errno = ENODEV;
    return -1;
  }
  const size_t n = GiveBytes(fake, static_cast<const uint8_t*>(buffer), count);
  if (n == 0) {
    // No byte was taken for one of two reasons: the unplug point was reached, or the peripheral is
    // stalled. If some bytes went through before the unplugging, their count is returned and the
    // next call gets ENODEV.
    errno = fake.gone ? ENODEV : EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

int UsbIoctl(int, unsigned long request, void* argument) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  if (fake.gone) {
    errno = ENODEV;
    return -1;
  }
  // Only the device ID request is known. The caller's buffer size is encoded in the request number
  // itself, which is why the copy below is bounded by _IOC_SIZE; a longer answer is cut, though
  // its length field still gives the full size.
  if (_IOC_TYPE(request) != 'P' || _IOC_NR(request) != 1) {
    errno = EINVAL;
    return -1;
  }
  const std::vector<uint8_t> answer = IdAnswer(fake);
  const size_t n = std::min<size_t>(answer.size(), _IOC_SIZE(request));
  std::memcpy(argument, answer.data(), n);
  return 0;
}

std::vector<std::string> UsbListNodes() { return TheFake().nodes; }

// ---- Parallel port -----------------------------------------------------------------------

ssize_t Gone() {
  // E1284_SYS tells the caller to look in errno, so the two are set together.
  errno = ENODEV;
  return E1284_SYS;
}

int FindPorts(parport_list* list, int) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  // Sized in full before any address is taken; growing it in the loop would leave the pointers in
  // portList dangling.
  fake.ports.assign(fake.nodes.size(), parport{});
  fake.portList.clear();
  for (size_t i = 0; i < fake.nodes.size(); ++i) {
    fake.ports[i].name = fake.nodes[i].c_str();
    fake.ports[i].filename = fake.nodes[i].c_str();
    fake.portList.push_back(&fake.ports[i]);
  }
  list->portc = static_cast<int>(fake.portList.size());
  list->portv = fake.portList.data();
  return E1284_OK;
}

void FreePorts(parport_list* list) {
  // The arrays belong to the fake and are used again by the next FindPorts, so there is nothing to
  // free.
  list->portc = 0;
  list->portv = nullptr;
}

int PortOpen(parport*, int, int* capabilities) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  // An unplugged port still opens; Claim is where the caller first gets the error.
  if (fake.noPermission) {
    errno = EACCES;
    return E1284_INIT;
  }
  *capabilities = CAP1284_COMPAT | CAP1284_NIBBLE | CAP1284_ECP;
  return E1284_OK;
}

int PortClose(parport*) { return E1284_OK; }
int Claim(parport*) {
  std::lock_guard lock(TheFake().mutex);
  return TheFake().gone ? static_cast<int>(Gone()) : E1284_OK;
}
void Release(parport*) {}

ssize_t GetDeviceId(parport*, int, int, char* buffer, size_t length) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  if (fake.gone) return Gone();
  const std::vector<uint8_t> answer = IdAnswer(fake);
  // Unlike the USB request, this returns how many bytes were copied, cut to the caller's buffer.
  const size_t n = std::min(answer.size(), length);
  std::memcpy(buffer, answer.data(), n);
  return static_cast<ssize_t>(n);
}

int Negotiate(parport*, int mode) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  if (fake.gone) return static_cast<int>(Gone());
  if (mode == M1284_NIBBLE) {
    fake.inNibble = true;
    return E1284_OK;
  }
  if (mode != M1284_ECP) return E1284_NOTAVAIL;
  // The peripheral goes over to MLC whichever transfer mode the host ends up with.
  sim::OnSetMode(fake.sim, fake.session, sim::kModeMlc, sim::NowMs());
  Changed(fake);
  return fake.ecpFails ? E1284_REJECTED : E1284_OK;
}

void Terminate(parport*) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  // After ECP and then nibble, the first Terminate clears just this flag and the peripheral stays
  // in MLC; the second one puts it back to mode 0.
  if (fake.inNibble) {
    fake.inNibble = false;
    return;
  }
  if (!fake.gone) sim::OnSetMode(fake.sim, fake.session, 0, sim::NowMs());
}

ssize_t PortWrite(parport*, int, const char* buffer, size_t length) {
  Fake& fake = TheFake();
  std::unique_lock lock(fake.mutex);
  if (fake.gone) return Gone();
  const size_t n = GiveBytes(fake, reinterpret_cast<const uint8_t*>(buffer), length);
  if (n == 0 && fake.gone) return Gone();
  if (n == 0) {
    // The time-out is copied and the lock given up before the sleep, so other threads can go on
    // polling and reading during the handshake time-out.
    const int timeoutMs = fake.timeoutMs;
    lock.unlock();
    SleepMs(timeoutMs);  // a stalled peripheral: the handshake times out
    return E1284_TIMEDOUT;
  }
  return static_cast<ssize_t>(n);
}

ssize_t PortRead(parport*, int, char* buffer, size_t length) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  if (fake.gone) return Gone();
  // With nothing to read this returns 0, where the USB node fails with EAGAIN. The second `gone`
  // test catches a hang-up found by this read.
  const size_t n = TakeBytes(fake, reinterpret_cast<uint8_t*>(buffer), length);
  if (fake.gone) return Gone();
  return static_cast<ssize_t>(n);
}

int Turn(parport*) {
  std::lock_guard lock(TheFake().mutex);
  return TheFake().gone ? static_cast<int>(Gone()) : E1284_OK;
}

timeval* SetTimeout(parport*, timeval* timeout) {
  std::lock_guard lock(TheFake().mutex);
  // Whole milliseconds only: 1 s and 500000 us give 1500, and anything under 1 ms becomes 0, with
  // which a stalled write fails without sleeping.
  TheFake().timeoutMs = static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
  return timeout;
}

int GetIrqFd(parport*) {
  std::lock_guard lock(TheFake().mutex);
  return TheFake().offersIrq ? kFakeIrqFd : -1;
}

// There is no interrupt state to reset: FakeEvents derives readability from the bytes waiting at
// each look.
int ClearIrq(parport*, unsigned int* count) {
  *count = 0;
  return E1284_OK;
}

bool ParseCount(const std::string& item, const char* name, long* value) {
  // The name must be followed directly by '='. "short=64" matches with '=' at index 5 and the
  // number read from index 6, while "shorter=1" has a 't' there and is refused. Ranges are the
  // caller's to check.
  const size_t length = std::strlen(name);
  if (item.compare(0, length, name) != 0 || item.size() <= length || item[length] != '=') return false;
  *value = std::strtol(item.c_str() + length + 1, nullptr, 10);
  return true;
}

// The counts go to TAVMUX_FAKE_COUNTS when it names a file, so that a test can read them.
FakeCounts* CountsOfThisRun() {
  // The result is never null: without a usable file the counts stay in this process, so the other
  // code can count without asking.
  const char* path = Env("TAVMUX_FAKE_COUNTS");
  if (*path != '\0') {
    if (FakeCounts* counts = MapFakeCounts(path); counts != nullptr) return counts;
    std::fprintf(stderr, "fake device: TAVMUX_FAKE_COUNTS %s: %s\n", path, std::strerror(errno));
  }
  static FakeCounts own{};
  return &own;
}

}  // namespace

// Must succeed before any call through the tables, which rely on the counts and the eventfd. It
// takes no lock, so no other thread may be using the fake yet.
bool SetUpFakeDevice() {
  Fake& fake = TheFake();
  fake.counts = CountsOfThisRun();
  fake.changedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fake.changedFd < 0) {
    std::fprintf(stderr, "fake device: eventfd: %s\n", std::strerror(errno));
    return false;
  }
  fake.nodes = Split(Env("TAVMUX_FAKE_NODES"), ',');
  std::vector<std::string> words = {"fake-device", "--socket", "unused"};
  for (const std::string& word : Split(Env("TAVMUX_FAKE_SIM"), ' ')) words.push_back(word);
  // Filled only after `words` is complete, because these pointers lead into its strings and adding
  // a word could move them.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  std::string error;
  if (sim::ParseOptions(static_cast<int>(argv.size()), argv.data(), fake.sim.options, &error) != 0) {
    std::fprintf(stderr, "fake device: TAVMUX_FAKE_SIM: %s\n", error.c_str());
    return false;
  }
  const char* log = Env("TAVMUX_FAKE_LOG");
  fake.sim.traceFd = open(*log != '\0' ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!fake.sim.options.saveDir.empty()) {
    fake.sim.saveDirFd = open(fake.sim.options.saveDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fake.sim.saveDirFd < 0) {
      std::fprintf(stderr, "fake device: --save %s: %s\n", fake.sim.options.saveDir.c_str(), std::strerror(errno));
      return false;
    }
  }
  // The session opens after the options, the log and the save directory are in place, and before
  // the faults are read, since "stale" queues its bytes in that session.
  fake.session.id = 1;
  sim::OnSessionOpen(fake.sim, fake.session);
  for (const std::string& item : Split(Env("TAVMUX_FAKE_FAULTS"), ',')) {
    long value = 0;
    if (item == "noperm") {
      fake.noPermission = true;
    } else if (item == "onebyte") {
      fake.oneByte = true;
    } else if (item == "ecp-fails") {
      fake.ecpFails = true;
    } else if (item == "irq") {
      fake.offersIrq = true;
    } else if (ParseCount(item, "short", &value) && value > 0) {
      fake.shortLimit = static_cast<size_t>(value);
    } else if (ParseCount(item, "stall-after", &value) && value >= 0) {
      fake.stallAfter = value;
    } else if (ParseCount(item, "gone-after", &value) && value >= 0) {
      fake.goneAfter = value;
    } else if (ParseCount(item, "long-id", &value) && value >= 40 && value <= 65535) {
      // The lower limit of 40 leaves room for the 2 length bytes and the 32 characters IdAnswer
      // copies in; the upper one is the most that two length bytes can hold.
      fake.longId = value;
    } else if (ParseCount(item, "stale", &value) && value > 0 && value <= 65536) {
      sim::OutChunk junk;
      junk.bytes.assign(static_cast<size_t>(value), 0xAB);
      sim::QueueChunk(fake.session, std::move(junk));
    } else {
      // A known name with a value out of range ends here as well: short=0 is reported as unknown,
      // and set-up fails.
      std::fprintf(stderr, "fake device: unknown fault %s\n", item.c_str());
      return false;
    }
  }
  return true;
}

// Filled by position, so the order must follow the fields of UsbCalls.
const portd::UsbCalls kFakeUsbCalls = {UsbOpen, UsbClose, UsbRead, UsbWrite, UsbIoctl, Poll, StatNode, UsbListNodes};

// Filled by position too. PortWrite, PortRead and Turn each fill two neighbouring slots, as the
// fake treats both variants alike.
const portd::ParportCalls kFakeParportCalls = {
    StatNode, FindPorts, FreePorts, PortOpen, PortClose, Claim, Release, GetDeviceId, Negotiate, Terminate,
    PortWrite, PortWrite, PortRead, PortRead, Turn, Turn, SetTimeout, GetIrqFd, ClearIrq, Poll,
};

}  // namespace tavmux::test
