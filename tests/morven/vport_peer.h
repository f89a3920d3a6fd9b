// A small peripheral side of the virtual port for the library's tests: it listens on a
// socket path, takes one connection, records every byte the library sends, answers the
// escapes as told, and sends what a test asks it to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
  void SetAnswerModes(bool answer);       // false: mode frames get no ack
  void SetDeviceIdAnswer(std::string answer);  // payload of the answer frame
  // false: the peer stops taking bytes off the connection (its receive buffer fills up).
  void SetReading(bool reading);

  // Waits (bounded) until a connection is up. False on time-out.
  bool WaitConnected(int timeoutMs = 5000);
  // Waits (bounded) until the current connection has ended. False on time-out.
  bool WaitDisconnected(int timeoutMs = 5000);
  // Connections accepted so far.
  int Connections();
  // Sends bytes on the connection exactly as given (frames, or pieces of them).
  bool SendRaw(const std::string& bytes);
  // Sends one data frame.
  bool SendData(const std::string& bytes);
  // Sends a mode ack / device-ID answer frame now, outside the automatic answers.
  bool SendFrame(uint8_t kind, const std::string& payload);
  // Closes the connection (the peripheral goes away).
  void Disconnect();

  // Waits until `count` frames have been received; false on time-out.
  bool WaitFrames(size_t count, int timeoutMs = 5000);
  std::vector<VportFrame> Frames();
  // Every byte received, frame headers included.
  std::string RawReceived();
  // The payload of every data frame received, joined.
  std::string DataReceived();

 private:
  void Serve();

  std::string path_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int connectionFd_ = -1;
  int connections_ = 0;
  uint8_t modeAck_ = 0;
  bool answerModes_ = true;
  bool reading_ = true;
  std::string deviceIdAnswer_;
  std::string raw_;
  std::vector<VportFrame> frames_;
  std::mutex sendMutex_;
};

}  // namespace tavmux::test
