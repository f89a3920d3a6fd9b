// Ring objects of the virtual port: made by the server, checked and mapped by the host.
#include "vport_ring.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace tavmux::vport {

// Masking turns the ever-growing position into an offset, which works because the capacity is a
// power of two. With a capacity of 262144, `at` 262140 and `n` 10 put 4 bytes at the end and 6 at
// the start of `data`. Nothing here checks for room: the caller must know that `n` bytes are free,
// and so at most the capacity.
void RingPut(uint8_t* data, uint64_t at, const uint8_t* bytes, size_t n) {
  const size_t start = static_cast<size_t>(at & (kRingCapacity - 1));
  const size_t first = std::min<size_t>(n, kRingCapacity - start);
  std::memcpy(data + start, bytes, first);
  if (first < n) std::memcpy(data, bytes + first, n - first);
}

// The mirror of RingPut, with the same split at the end of the ring. It moves no index, so the
// bytes stay in the ring until the caller publishes a new tail.
void RingGet(const uint8_t* data, uint64_t at, uint8_t* bytes, size_t n) {
  const size_t start = static_cast<size_t>(at & (kRingCapacity - 1));
  const size_t first = std::min<size_t>(n, kRingCapacity - start);
  std::memcpy(bytes, data + start, first);
  if (first < n) std::memcpy(bytes + first, data, n - first);
}

namespace {

// F_SEAL_SEAL freezes the set itself, so no holder can add a write seal after the host has checked
// for one.
constexpr unsigned kRingSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The lock is set up in place, in the shared mapping. Process-shared lets other processes use it,
// and robust makes the next taker get EOWNERDEAD, which LockRing handles, instead of waiting
// forever for a dead holder.
bool InitLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(lock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return made;
}

}  // namespace

int MakeRingObject(uint32_t token, RingHeader** header, std::string* error) {
  const std::string name = "tavmux-ring-" + std::to_string(token);
  // Without MFD_ALLOW_SEALING the file could not take the seals added below.
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = std::string("cannot make a ring object: ") + std::strerror(errno);
    return -1;
  }
  // Its memory is reserved now, so that a shortage fails here and never a store into the
  // mapping later; and sealed at that size, so that no holder can shrink it under another's
  // mapping.
  const int reserved = fchmod(fd, 0600) != 0 ? errno : posix_fallocate(fd, 0, static_cast<off_t>(kRingObjectSize));
  // posix_fallocate returns its error instead of setting errno, hence the two sources for the
  // message. The seals must come after it, since F_SEAL_GROW would stop the file from getting its
  // size.
  if (reserved != 0 || fcntl(fd, F_ADD_SEALS, kRingSeals) != 0) {
    *error = std::string("cannot reserve a ring object: ") + std::strerror(reserved != 0 ? reserved : errno);
    close(fd);
    return -1;
  }
  void* mapped = mmap(nullptr, kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    *error = std::string("cannot map a ring object: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Value initialization leaves the indices, flags and `ended` at zero, which means an empty, open
  // ring.
  auto* made = new (mapped) RingHeader{};
  made->version = kRingVersion;
  made->token = token;
  made->capacity = static_cast<uint32_t>(kRingCapacity);
  made->objectSize = kRingObjectSize;
  if (!InitLock(&made->producerLock) || !InitLock(&made->consumerLock)) {
    *error = "cannot set up the ring locks";
    munmap(mapped, kRingObjectSize);
    close(fd);
    return -1;
  }
  // Last: a header with its magic is whole.
  std::atomic_ref<uint32_t>(made->magic).store(kRingMagic, std::memory_order_release);
  *header = made;
  // The caller now owns both the descriptor and the mapping, and must release each.
  return fd;
}

// The file is checked before it is mapped, and the header only after. `fd` stays open whatever the
// result, so closing it is left to the caller.
bool MapRingObject(int fd, uint32_t token, RingHeader** header, std::string* error) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot inspect the ring object: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the ring object is not a regular file";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = "the ring object belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  // The mask takes in the set-id and sticky bits too, so 04600 is refused just like 0644.
  if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = std::string("the ring object has mode ") + mode + ", not 0600";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) != kRingObjectSize) {
    *error = "the ring object has " + std::to_string(st.st_size) + " bytes, not " +
             std::to_string(kRingObjectSize);
    return false;
  }
  // Sealed at its size, or the server could cut it short under our mapping (SIGBUS at the
  // next touch); and writable, which a write seal would forbid.
  const int seals = fcntl(fd, F_GET_SEALS);
  // The sign is tested first because -1, cast to unsigned, has every bit set and would pass the
  // mask test.
  if (seals < 0 || (static_cast<unsigned>(seals) & kRingSeals) != kRingSeals) {
    *error = "the ring object is not sealed at its size";
    return false;
  }
  if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
    *error = "the ring object is sealed against writing";
    return false;
  }
  void* mapped = mmap(nullptr, kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    *error = std::string("cannot map the ring object: ") + std::strerror(errno);
    return false;
  }
  auto* found = static_cast<RingHeader*>(mapped);
  // Capacity and size must equal this build's constants, because the copy and unmap code uses
  // those and not the header's fields.
  if (found->magic != kRingMagic || found->version != kRingVersion || found->token != token ||
      found->capacity != kRingCapacity || found->objectSize != kRingObjectSize) {
    *error = "the ring object is not laid out for this session";
    munmap(mapped, kRingObjectSize);
    return false;
  }
  *header = found;
  return true;
}

void UnmapRing(RingHeader* header) {
  if (header != nullptr) munmap(header, kRingObjectSize);
}

// More than four descriptors give -1 without touching errno. The caller keeps its own descriptors
// open, and a short send is returned as it is, not continued.
long SendWithDescriptors(int socket, const uint8_t* bytes, size_t n, const int* fds, size_t count) {
  constexpr size_t kMost = 4;
  if (count > kMost) return -1;
  iovec part{const_cast<uint8_t*>(bytes), n};
  alignas(cmsghdr) char control[CMSG_SPACE(kMost * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: three descriptors on 64-bit
  // Linux give 28 against 32.
  header->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// The timeout is relative: 1500 ms becomes 1 s and 500000000 ns. A changed word, a signal, a wake
// and a timeout all return alike, so the caller must look at the ring again. The plain, not
// private, futex operation is what works between processes.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs) {
  timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

bool LockRing(pthread_mutex_t* lock, int timeoutMs) {
  // A free lock is taken without reading the clock.
  int result = pthread_mutex_trylock(lock);
  if (result == EBUSY) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    // tv_nsec must stay below one second: 10.8 s plus 1500 ms gives 11 s and 1300000000 ns,
    // carried to 12 s and 300000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    do {
      result = pthread_mutex_timedlock(lock, &deadline);
    } while (result == EINTR);
  }
  // EOWNERDEAD means the lock is already ours. It must be marked consistent before it is unlocked,
  // or it becomes unusable for everyone.
  if (result == EOWNERDEAD) {
    // The holder died between its copy and its publish at worst: nothing it did is visible.
    return pthread_mutex_consistent(lock) == 0;
  }
  return result == 0;
}

}  // namespace tavmux::vport
