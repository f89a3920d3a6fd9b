#include "vport_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "vport_wire.h"

namespace tavmux::test {

namespace {

std::string Frame(uint8_t kind, const std::string& payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(kind));
  bytes.push_back(static_cast<char>(payload.size() >> 8));
  bytes.push_back(static_cast<char>(payload.size() & 0xFF));
  return bytes + payload;
}

}  // namespace

VportPeer::VportPeer(std::string socketPath) : path_(std::move(socketPath)) {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, 4) != 0) {
    ADD_FAILURE() << "peer cannot listen on " << path_ << ": " << std::strerror(errno);
  }
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  thread_ = std::thread([this] { Serve(); });
}

VportPeer::~VportPeer() {
  const char stop = 's';
  if (write(wakeFds_[1], &stop, 1) != 1) ADD_FAILURE() << "cannot stop the peer";
  thread_.join();
  if (connectionFd_ >= 0) close(connectionFd_);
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

void VportPeer::SetDeviceIdAnswer(std::string answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  deviceIdAnswer_ = std::move(answer);
}

bool VportPeer::WaitConnected(int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [this] { return connectionFd_ >= 0; });
}

bool VportPeer::WaitDisconnected(int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [this] { return connectionFd_ < 0; });
}

int VportPeer::Connections() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connections_;
}

bool VportPeer::SendRaw(const std::string& bytes) {
  if (!WaitConnected()) return false;
  std::lock_guard<std::mutex> sending(sendMutex_);
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    fd = connectionFd_;
  }
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool VportPeer::SendData(const std::string& bytes) { return SendRaw(Frame(vport::kData, bytes)); }

bool VportPeer::SendFrame(uint8_t kind, const std::string& payload) {
  return SendRaw(Frame(kind, payload));
}

void VportPeer::Disconnect() {
  // Only shut the connection down here; the serving thread closes it when it sees the end,
  // so that it never polls a descriptor that was closed under it.
  std::lock_guard<std::mutex> guard(mutex_);
  if (connectionFd_ >= 0) shutdown(connectionFd_, SHUT_RDWR);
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
  return raw_;
}

std::string VportPeer::DataReceived() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string data;
  for (const VportFrame& frame : frames_) {
    if (frame.kind == vport::kData) data += frame.payload;
  }
  return data;
}

void VportPeer::Serve() {
  std::string pending;  // bytes of an incomplete frame
  for (;;) {
    int fd = -1;
    bool reading = true;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      fd = connectionFd_;
      reading = reading_;
    }
    pollfd waiting[2] = {{wakeFds_[0], POLLIN, 0}, {fd >= 0 ? fd : listenFd_, POLLIN, 0}};
    if (poll(waiting, reading || fd < 0 ? 2 : 1, reading ? 1000 : 20) < 0 && errno != EINTR) return;
    if (!reading && fd >= 0) waiting[1].revents = 0;
    if (waiting[0].revents != 0) return;
    if (waiting[1].revents == 0) continue;
    if (fd < 0) {
      const int accepted = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      pending.clear();
      std::lock_guard<std::mutex> guard(mutex_);
      connectionFd_ = accepted;
      ++connections_;
      changed_.notify_all();
      continue;
    }
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // The connection ended (either side); take the next one.
      std::lock_guard<std::mutex> sending(sendMutex_);
      std::lock_guard<std::mutex> guard(mutex_);
      close(fd);
      connectionFd_ = -1;
      changed_.notify_all();
      continue;
    }
    if (n < 0) continue;
    pending.append(chunk, static_cast<size_t>(n));
    std::vector<std::string> replies;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      raw_.append(chunk, static_cast<size_t>(n));
      while (pending.size() >= 3) {
        const size_t length = static_cast<uint8_t>(pending[1]) << 8 | static_cast<uint8_t>(pending[2]);
        if (pending.size() < 3 + length) break;
        VportFrame frame{static_cast<uint8_t>(pending[0]), pending.substr(3, length)};
        pending.erase(0, 3 + length);
        if (frame.kind == vport::kSetMode && answerModes_) {
          replies.push_back(Frame(vport::kModeAck, std::string(1, static_cast<char>(modeAck_))));
        } else if (frame.kind == vport::kDeviceIdRequest) {
          replies.push_back(Frame(vport::kDeviceIdAnswer, deviceIdAnswer_));
        }
        frames_.push_back(std::move(frame));
      }
      changed_.notify_all();
    }
    for (const std::string& reply : replies) SendRaw(reply);
  }
}

}  // namespace tavmux::test
