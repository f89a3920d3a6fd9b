// The "sim:" back-end's pieces that its files share: the limits and times, a connection to
// the server and a port's state, the socket connection's helpers and the ring data path.
// Internal to morven/backend_sim*.cpp; the back-end itself is kSimBackend (backend.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "vport_ring.h"
#include "vport_wire.h"

namespace tavmux::morven::sim_port {

constexpr int kEscapeTimeoutMs = 3000;   // an escape the peer never answers fails after this
constexpr int kWriteTimeoutMs = 5000;    // a peer that stops taking bytes fails a write
constexpr int kReadTimeoutMs = 2000;     // a read unanswered this long is a port failure
constexpr int kWaitGraceMs = 2000;       // a wait's answer may come this much after its time
constexpr int kConnectTimeoutMs = 2000;  // a listener whose backlog stays full
constexpr int64_t kLongestPollMs = 60000;
constexpr size_t kReceiveChunk = 65536 + vport::kFrameHeaderSize;
constexpr int kLivenessSliceMs = 50;     // a sleeping wait or write looks at the server this often
constexpr int kRingLockTimeoutMs = 1000; // a ring lock held this long has a stopped holder
constexpr int64_t kLookMs = 10;          // reads and writes look at the server's socket this often
constexpr uint32_t kWatchAskMs = 60000;  // how long a watch's kWait lasts before it is asked again
constexpr int kMostPassed = 3;           // descriptors an answer carries at most

// The descriptors of a hold in the front's epoll set, by the number in the event's tag.
constexpr uint32_t kWatchWake = 0;    // the host's own eventfd (rings), or the watch connection
constexpr uint32_t kWatchHangUp = 1;  // the io connection: readable only when the server hangs up

// One connection to the simulator. Guarded by the caller: the front serialises the calls
// on `io`, and the waits on `waiter`.
struct Connection {
  int fd = -1;
  std::vector<uint8_t> in;      // received bytes not yet taken as frames
  uint32_t staleAnswers = 0;    // answers owed to requests that gave up waiting
  uint32_t failure = 0;         // 0 while it works; then the error for good
  bool ended = false;           // the peer closed its end (frames in `in` still count)
  std::vector<int> passed;      // descriptors that came with the answers, not yet taken
  std::string refusal;          // why the server refused us (kRefused), fit to show
};

struct SimPort {
  std::string path;
  uint32_t token = 0;
  Connection io;
  Connection waiter;
  // The rings of the session, when the server gave them; then `waiter` is never used.
  vport::RingHeader* ring = nullptr;
  int wakeFd = -1;  // the server's eventfd
  int hostWakeFd = -1;   // this connection's own eventfd, written when bytes come while armed
  uint64_t hostBit = 0;  // our bit of the ring's hostArmed
  // A host asleep in poll (backend.h: arm). Guarded by armLock.
  std::mutex armLock;
  int watchEpoll = -1;      // the epoll set our descriptors are in, -1 when none
  Connection watch;         // without rings: answers its kWait as soon as bytes wait
  bool watchAsked = false;  // a kWait is out on `watch`
  // The failure for good once any thread of this process saw the session end or the server
  // go (a wait runs beside the other calls, so it cannot use io.failure).
  std::atomic<uint32_t> dead{0};
  // When a read or write last looked at the server's socket; atomic for RingPending.
  std::atomic<int64_t> lastLookMs{0};
  // Guards waiter.fd against interrupt, which runs in another thread.
  std::mutex waiterLock;
  bool interrupted = false;  // guarded by waiterLock
};

enum class OnTimeout { Keep, Break };  // a late answer is dropped / the connection is given up

// The socket connection (backend_sim_connection.cpp).
int64_t NowMs();
int64_t CoarseNowMs();
uint32_t ErrnoFailure(int error);
void TakeDescriptors(Connection& c, msghdr& message);
void ClosePassed(Connection& c);
void ReceiveNow(Connection& c);
std::string RefusalText(const std::vector<uint8_t>& payload);
bool TakeFrame(Connection& c, uint8_t* kind, std::vector<uint8_t>* payload);
uint32_t SettleFrames(Connection& c, uint8_t* kind, std::vector<uint8_t>* payload, bool* answer);
uint32_t CheckIdle(Connection& c);
bool AwaitReadable(const Connection& c, int64_t deadline);
uint32_t SendFrame(Connection& c, uint8_t kind, const uint8_t* payload, uint32_t size, size_t* sent);
uint32_t Call(Connection& c, uint8_t kind, const uint8_t* payload, uint32_t size, uint8_t answerKind,
              std::vector<uint8_t>* answer, int64_t timeoutMs, OnTimeout onTimeout);
std::array<uint8_t, 4> Be32(uint32_t value);
bool Connect(const std::string& path, int* fd, std::string* reason);
void CloseConnection(Connection& c);
bool IsEventFd(int fd);

// The ring data path (backend_sim_ring.cpp).
uint32_t RingEnded(const vport::RingHeader& ring);
uint32_t RingLiveness(SimPort& port);
uint32_t LivenessFromAside(SimPort& port);
void WakeServer(const SimPort& port);
uint32_t RingCheck(SimPort& port);
uint32_t RingRead(SimPort& port, uint8_t* buffer, uint32_t count, uint32_t* received);
uint32_t RingWrite(SimPort& port, const uint8_t* buffer, uint32_t count, uint32_t* written);
uint32_t RingWait(SimPort& port, uint32_t timeoutMs, bool* ready);
bool RingPending(const SimPort& port);

}  // namespace tavmux::morven::sim_port
