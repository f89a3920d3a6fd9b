// A small peripheral side of the virtual port for the library's tests: it listens on a
// socket path, serves any number of connections (a process's calls and its waits come on
// separate ones), hands out session tokens, records every request the library sends,
// answers reads from the bytes a test gives it, and answers the escapes as told.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavmux::test {

struct VportFrame {
  uint8_t kind = 0;
  std::string payload;
};

class VportPeer {
 public:
  explicit VportPeer(std::string socketPath);
  ~VportPeer();
  VportPeer(const VportPeer&) = delete;
  VportPeer& operator=(const VportPeer&) = delete;

  const std::string& Path() const { return path_; }

  // How escapes are answered (may change at any time).
  void SetModeAck(uint8_t value);         // 0 accepts (the default)
  void SetAnswerModes(bool answer);       // false: mode requests get no ack
  void SetDeviceIdAnswer(std::string answer);  // payload of the answer frame
  // false: the peer stops taking bytes off its connections (their buffers fill up).
  void SetReading(bool reading);
  // Every answer frame goes out in raw pieces of this many bytes, 5 ms apart (0: whole).
  void SetAnswerSplit(size_t bytes);

  // Waits (bounded) until a connection is up / all connections have ended. False on time-out.
  bool WaitConnected(int timeoutMs = 5000);
  bool WaitDisconnected(int timeoutMs = 5000);
  // Sessions opened so far.
  int Opens();
  // Makes bytes readable for the host (the peripheral sends them).
  void SendData(const std::string& bytes);
  // Sends one frame now, outside the automatic answers, on the connection that made the
  // last escape or write.
  bool SendFrame(uint8_t kind, const std::string& payload);
  // The peripheral goes away: every connection is closed and every session forgotten.
  void Disconnect();

  // The port requests (data, mode, device ID) received, in order; waits until `count` came.
  bool WaitFrames(size_t count, int timeoutMs = 5000);
  std::vector<VportFrame> Frames();
  // Those requests as raw frames, headers included.
  std::string RawReceived();
  // The payload of every data request received, joined.
  std::string DataReceived();
  // How many requests of `kind` came (any connection).
  int Requests(uint8_t kind);

 private:
  struct Peer;
  void Serve();
  void Handle(Peer& peer, uint8_t kind, const std::string& payload);
  void Answer(Peer& peer, uint8_t kind, const std::string& payload);
  void SendOn(int fd, const std::string& bytes);

  std::string path_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer*> peers_;
  int opens_ = 0;
  uint32_t nextToken_ = 100;
  std::set<uint32_t> live_;
  uint8_t modeAck_ = 0;
  bool answerModes_ = true;
  bool reading_ = true;
  size_t split_ = 0;
  bool disconnect_ = false;
  int lastEscapeFd_ = -1;
  std::string deviceIdAnswer_;
  std::string pending_;  // bytes readable by the host
  std::vector<VportFrame> frames_;
  std::vector<uint8_t> requestKinds_;
  std::mutex sendMutex_;
};

}  // namespace tavmux::test
