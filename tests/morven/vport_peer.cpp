/*
 * A background thread plays the peripheral end of the port on a Unix socket: it accepts
 * connections, cuts their bytes into frames and answers each from settings the test can change. A
 * connection must open a session or join a live one by its token before its other requests count.
 * Test calls and the thread share state under mutex_, and a pipe wakes the thread for new data, a
 * disconnect or the end. Bytes for the library stay in pending_ until a read request takes them.
 * Sending has its own sendMutex_, taken after mutex_ when both are held.
 */
#include "vport_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "vport_wire.h"

namespace tavmux::test {

namespace {

// The length is two big-endian bytes, so a payload must not exceed 65535. A payload of 300 bytes
// gets the length 01 2C.
std::string Frame(uint8_t kind, const std::string& payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(kind));
  bytes.push_back(static_cast<char>(payload.size() >> 8));
  bytes.push_back(static_cast<char>(payload.size() & 0xFF));
  return bytes + payload;
}

// The monotonic clock keeps wait deadlines right when the system time is changed.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t Be32(const std::string& p) {
  if (p.size() != 4) return 0;
  // Each char goes through uint8_t first; a signed char of 0x80 or more would otherwise spread its
  // sign over the higher bytes.
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint8_t>(p[3]);
}

std::string Be32Text(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// These kinds go into frames_, which the tests compare as port traffic. Reads, waits and session
// requests are only counted in requestKinds_.
bool IsPortRequest(uint8_t kind) {
  return kind == vport::kData || kind == vport::kSetMode || kind == vport::kDeviceIdRequest;
}

}  // namespace

struct VportPeer::Peer {
  int fd = -1;
  // Received bytes not yet parsed. It can hold part of a frame, or several frames while a wait is
  // parked.
  std::string in;
  // 0 until the connection has opened or joined a session.
  uint32_t token = 0;
  // NowMs time at which a parked wait runs out, or -1 when no wait is parked.
  int64_t waitDeadline = -1;
  // Only marks the connection; Serve removes it at the end of the round, so loops over peers_ stay
  // valid until then.
  bool dead = false;
};

VportPeer::VportPeer(std::string socketPath) : path_(std::move(socketPath)) {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the array, which is zeroed, so the path stays terminated. A longer path is
  // cut.
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, 8) != 0) {
    ADD_FAILURE() << "peer cannot listen on " << path_ << ": " << std::strerror(errno);
  }
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  // The thread starts last, when the socket listens and the pipe exists. A client can connect as
  // soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

VportPeer::~VportPeer() {
  const char stop = 's';
  if (write(wakeFds_[1], &stop, 1) != 1) ADD_FAILURE() << "cannot stop the peer";
  // After the join nobody else uses peers_, so the clean-up below needs no lock.
  thread_.join();
  for (Peer* peer : peers_) {
    close(peer->fd);
    delete peer;
  }
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  unlink(path_.c_str());
}

void VportPeer::SetModeAck(uint8_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  modeAck_ = value;
}

void VportPeer::SetAnswerModes(bool answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answerModes_ = answer;
}

void VportPeer::SetReading(bool reading) {
  std::lock_guard<std::mutex> guard(mutex_);
  reading_ = reading;
}

void VportPeer::SetAnswerSplit(size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  split_ = bytes;
}

void VportPeer::SetDeviceIdAnswer(std::string answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  deviceIdAnswer_ = std::move(answer);
}

bool VportPeer::WaitConnected(int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  // True once a connection is accepted, which may be before its open request has been handled.
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !peers_.empty(); });
}

bool VportPeer::WaitDisconnected(int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return peers_.empty(); });
}

int VportPeer::Opens() {
  std::lock_guard<std::mutex> guard(mutex_);
  return opens_;
}

void VportPeer::SendData(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_ += bytes;
  }
  const char wake = 'd';
  // The wake-up lets Serve answer parked waits at once instead of at its next timeout. A read
  // needs no wake-up, as its own request arrives on the socket.
  if (write(wakeFds_[1], &wake, 1) != 1) ADD_FAILURE() << "cannot wake the peer";
}

// Sends from the calling thread, outside the request and answer order, on the connection that last
// carried a write, mode or device ID request. mutex_ is released first, so a slow send does not
// hold up the server state.
bool VportPeer::SendFrame(uint8_t kind, const std::string& payload) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    fd = lastEscapeFd_;
  }
  if (fd < 0) return false;
  SendOn(fd, Frame(kind, payload));
  return true;
}

void VportPeer::Disconnect() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only a request: the serving thread drops the connections in its next round, so callers
    // follow up with WaitDisconnected.
    disconnect_ = true;
  }
  const char wake = 'x';
  if (write(wakeFds_[1], &wake, 1) != 1) ADD_FAILURE() << "cannot wake the peer";
}

bool VportPeer::WaitFrames(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [this, count] { return frames_.size() >= count; });
}

std::vector<VportFrame> VportPeer::Frames() {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_;
}

std::string VportPeer::RawReceived() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string raw;
  // Rebuilt from the parsed frames, so it shows port requests only and leaves out reads, waits and
  // session frames.
  for (const VportFrame& frame : frames_) raw += Frame(frame.kind, frame.payload);
  return raw;
}

std::string VportPeer::DataReceived() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string data;
  for (const VportFrame& frame : frames_) {
    if (frame.kind == vport::kData) data += frame.payload;
  }
  return data;
}

int VportPeer::Requests(uint8_t kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(std::count(requestKinds_.begin(), requestKinds_.end(), kind));
}

void VportPeer::SendOn(int fd, const std::string& bytes) {
  std::lock_guard<std::mutex> sending(sendMutex_);
  // With a split of 2, a 5-byte frame leaves as 2, 2 and 1 bytes. 0 sends it in one piece.
  const size_t step = split_ == 0 ? bytes.size() : split_;
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t n = std::min(step, bytes.size() - at);
    size_t done = 0;
    while (done < n) {
      // MSG_NOSIGNAL turns a closed far end into an error instead of a SIGPIPE, and the inner loop
      // carries on after a partial send.
      const ssize_t sent = send(fd, bytes.data() + at + done, n - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }
}

// Called with mutex_ held.
void VportPeer::Answer(Peer& peer, uint8_t kind, const std::string& payload) {
  SendOn(peer.fd, Frame(kind, payload));
}

// Called with mutex_ held.
void VportPeer::Handle(Peer& peer, uint8_t kind, const std::string& payload) {
  // Counted before any check, so refused requests show up in Requests too.
  requestKinds_.push_back(kind);
  if (kind == vport::kOpen && peer.token == 0) {
    // Each open gets a new number, so a join with the token of a closed session finds nothing in
    // live_.
    peer.token = nextToken_++;
    live_.insert(peer.token);
    ++opens_;
    Answer(peer, vport::kOpened, Be32Text(peer.token));
    return;
  }
  if (kind == vport::kJoin && peer.token == 0) {
    const uint32_t token = Be32(payload);
    if (live_.count(token) == 0) {
      Answer(peer, vport::kGone, "");
      return;
    }
    peer.token = token;
    Answer(peer, vport::kJoined, "");
    return;
  }
  if (peer.token == 0 || live_.count(peer.token) == 0) {
    Answer(peer, vport::kGone, "");
    return;
  }
  // Recorded before the answer is chosen, so a mode request shows up in the frames even when
  // answerModes_ is off.
  if (IsPortRequest(kind)) frames_.push_back({kind, payload});
  if (kind == vport::kData) {
    lastEscapeFd_ = peer.fd;
    Answer(peer, vport::kWritten, "");
  } else if (kind == vport::kRead && payload.size() == 2) {
    const size_t count = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    // substr stops at the end of pending_: a request for 300 with 100 waiting returns 100 and
    // empties it. With nothing waiting the answer is an empty data frame.
    const std::string bytes = pending_.substr(0, count);
    pending_.erase(0, bytes.size());
    Answer(peer, vport::kData, bytes);
  } else if (kind == vport::kWait && payload.size() == 4) {
    // No answer yet. Serve sends it when data is pending, the time is up or the session ends.
    peer.waitDeadline = NowMs() + Be32(payload);
  } else if (kind == vport::kSetMode) {
    lastEscapeFd_ = peer.fd;
    if (answerModes_) Answer(peer, vport::kModeAck, std::string(1, static_cast<char>(modeAck_)));
  } else if (kind == vport::kDeviceIdRequest) {
    lastEscapeFd_ = peer.fd;
    Answer(peer, vport::kDeviceIdAnswer, deviceIdAnswer_);
  } else if (kind == vport::kClose) {
    live_.erase(peer.token);
    // Other connections of the session are told it is gone, which releases a wait parked on one of
    // them. The closing connection gets its own answer below.
    for (Peer* other : peers_) {
      if (other != &peer && other->token == peer.token) {
        Answer(*other, vport::kGone, "");
        other->dead = true;
      }
    }
    Answer(peer, vport::kClosed, "");
  } else {
    // Read and wait requests with a payload of the wrong size end up here as well.
    ADD_FAILURE() << "the library sent frame kind " << int(kind) << " with " << payload.size() << " bytes";
  }
}

void VportPeer::Serve() {
  for (;;) {
    // Entries 0 and 1 are fixed, and connection i of peers_ sits at index i + 2, which the receive
    // loop relies on.
    std::vector<pollfd> waiting = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int timeout = 1000;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const int64_t now = NowMs();
      for (Peer* peer : peers_) {
        waiting.push_back({peer->fd, static_cast<short>(reading_ ? POLLIN : 0), 0});
        if (peer->waitDeadline >= 0) {
          // Each parked wait can only shorten the timeout: one due in 250 ms lowers 1000 to 250,
          // an overdue one makes it 0.
          timeout = static_cast<int>(std::clamp<int64_t>(peer->waitDeadline - now, 0, timeout));
        }
      }
      // Turning reading back on does not wake the poll, so short rounds pick up the change.
      if (!reading_) timeout = std::min(timeout, 20);
    }
    if (poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) return;
    std::unique_lock<std::mutex> guard(mutex_);
    if (waiting[0].revents != 0) {
      char wake[64];
      const ssize_t n = read(wakeFds_[0], wake, sizeof(wake));
      // Several wake-ups may be queued in one read, so the stop byte is searched for anywhere
      // among them.
      if (n > 0 && std::find(wake, wake + n, 's') != wake + n) return;
    }
    if (disconnect_) {
      disconnect_ = false;
      for (Peer* peer : peers_) peer->dead = true;
      live_.clear();
    }
    if (waiting[1].revents != 0) {
      const int accepted = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        // Appended at the end, so the indexes of the connections just polled do not shift. The new
        // one is first read in the next round.
        peers_.push_back(new Peer{accepted, {}, 0, -1, false});
        changed_.notify_all();
      }
    }
    for (size_t i = 2; i < waiting.size(); ++i) {
      Peer& peer = *peers_[i - 2];
      if (peer.dead || waiting[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = recv(peer.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        peer.dead = true;
        continue;
      }
      if (n > 0) peer.in.append(chunk, static_cast<size_t>(n));
    }
    const int64_t now = NowMs();
    for (Peer* peer : peers_) {
      if (peer->dead) continue;
      if (peer->waitDeadline >= 0) {
        if (live_.count(peer->token) == 0) {
          peer->waitDeadline = -1;
          Answer(*peer, vport::kGone, "");
        } else if (!pending_.empty() || now >= peer->waitDeadline) {
          peer->waitDeadline = -1;
          Answer(*peer, vport::kWaitDone, std::string(1, pending_.empty() ? '\0' : '\1'));
        }
      }
      // Frames behind a parked wait stay in the buffer until it is answered, so answers keep the
      // order of the requests. A header without its full payload also waits: length 2 needs 5
      // bytes.
      while (peer->waitDeadline < 0 && peer->in.size() >= 3) {
        const size_t length = static_cast<uint8_t>(peer->in[1]) << 8 | static_cast<uint8_t>(peer->in[2]);
        if (peer->in.size() < 3 + length) break;
        const uint8_t kind = static_cast<uint8_t>(peer->in[0]);
        const std::string payload = peer->in.substr(3, length);
        peer->in.erase(0, 3 + length);
        Handle(*peer, kind, payload);
        // With data already pending the wait is answered right here, and the loop can go on to the
        // next buffered frame.
        if (peer->waitDeadline >= 0 && !pending_.empty()) {
          peer->waitDeadline = -1;
          Answer(*peer, vport::kWaitDone, std::string(1, '\1'));
        }
      }
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (!(*it)->dead) {
        ++it;
        continue;
      }
      // Holding sendMutex_ means no frame is half sent when the descriptor closes. Clearing
      // lastEscapeFd_ keeps SendFrame from using a number the system may hand out again.
      std::lock_guard<std::mutex> sending(sendMutex_);
      if ((*it)->fd == lastEscapeFd_) lastEscapeFd_ = -1;
      close((*it)->fd);
      delete *it;
      it = peers_.erase(it);
    }
    // Sent every round whether or not anything changed; the waiting calls check their own
    // condition again.
    changed_.notify_all();
  }
}

}  // namespace tavmux::test
