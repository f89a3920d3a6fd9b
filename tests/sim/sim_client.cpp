/*
 * Talks to the simulator over a Unix stream socket, framing requests by hand and sorting what
 * comes back into queues on the Port. A request goes out through SendFrame, then Pump calls
 * PumpOnce in short steps until a condition on those queues holds or time runs out. Only PumpOnce
 * receives, so an answer meant for another caller is stored rather than lost. Connect or Join must
 * succeed first, because no data is asked for while the token is zero. Packets travel inside data
 * frames, and ReadPacket cuts them out of the joined byte stream.
 */
#include "sim_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vport_wire.h"
#include "support/simulator.h"

namespace tavmux::simtest {

// A failed start is recorded but does not end the test, so the caller still gets the SimProcess
// and can check `started`.
SimProcess StartSim(const test::Sandbox& sandbox, const std::vector<std::string>& args) {
  SimProcess sim;
  sim.socketPath = sandbox.Directory() + "/port.sock";
  sim.tracePath = sandbox.Directory() + "/trace.log";
  sim.started = test::StartSim(sim.child, {.socketPath = sim.socketPath,
                                           .tracePath = sim.tracePath,
                                           .extra = args,
                                           .startTimeoutMs = 5000});
  EXPECT_TRUE(sim.started) << ReadTrace(sim);
  return sim;
}

int StopSim(SimProcess& sim) {
  return test::StopSim(sim.child, 5000);
}

// Gives an empty string when the trace file cannot be opened.
std::string ReadTrace(const SimProcess& sim) {
  std::ifstream in(sim.tracePath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

bool ConnectSocket(Port& port, const std::string& path) {
  // Drops all queues, flags and the token of an earlier connection. An fd still held is not closed
  // here, so Disconnect comes first when a Port is reused.
  port = Port{};
  port.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (port.fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the final zero from the initialiser; a longer path
  // is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(port.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(port.fd);
    port.fd = -1;
    return false;
  }
  return true;
}

// Removes one match and leaves other kinds queued, since answers to earlier writes may stand in
// front of the one awaited.
bool TakeOther(Port& port, uint8_t kind) {
  for (auto it = port.others.begin(); it != port.others.end(); ++it) {
    if (*it == kind) {
      port.others.erase(it);
      return true;
    }
  }
  return false;
}

// A payload of the wrong size becomes 0, the value that means no session.
uint32_t Be32(const Bytes& bytes) {
  return bytes.size() != 4 ? 0
                           : static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

Bytes Be32Bytes(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

}  // namespace

bool Connect(Port& port, const std::string& path) {
  if (!ConnectSocket(port, path)) return false;
  SendFrame(port, vport::kOpen, {});
  // The token comes in the kOpened answer; PumpOnce keeps it.
  const bool opened = Pump(port, 3000, [&] { return port.token != 0 || port.gone; }) && port.token != 0;
  if (!opened) Disconnect(port);
  return opened;
}

bool Join(Port& port, const std::string& path, uint32_t token) {
  // ConnectSocket resets the Port, so the caller's choice has to be carried across it.
  const bool autoRead = port.autoRead;
  if (!ConnectSocket(port, path)) return false;
  port.autoRead = autoRead;
  if (!Request(port, vport::kJoin, Be32Bytes(token), vport::kJoined)) return false;
  // Set only after the simulator confirmed, because a non-zero token lets PumpOnce send reads.
  port.token = token;
  return true;
}

bool CloseSession(Port& port) { return Request(port, vport::kClose, {}, vport::kClosed); }

bool Request(Port& port, uint8_t kind, const Bytes& payload, uint8_t answerKind, int timeoutMs) {
  // No new reads while the answer is awaited: a request behind it could meet the session gone.
  const bool autoRead = port.autoRead;
  port.autoRead = false;
  SendFrame(port, kind, payload);
  // The condition consumes the answer it finds. If the session is reported gone by then, the
  // request counts as failed even when its answer came too.
  const bool answered =
      Pump(port, timeoutMs, [&] { return TakeOther(port, answerKind) || port.gone; }) && !port.gone;
  port.autoRead = autoRead;
  return answered;
}

void Disconnect(Port& port) {
  if (port.fd >= 0) close(port.fd);
  port.fd = -1;
}

void SendRaw(Port& port, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. A send may take only part of the bytes, so the loop goes on from
    // `done`.
    const ssize_t n = send(port.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      port.closed = true;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void SendFrame(Port& port, uint8_t kind, const Bytes& payload) {
  // The length is two bytes, high byte first: 300 payload bytes give 01 2C. A payload must stay
  // within 65535 bytes to be described correctly.
  Bytes frame = {kind, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  SendRaw(port, frame);
}

void SendData(Port& port, const Bytes& bytes) { SendFrame(port, vport::kData, bytes); }

bool PumpOnce(Port& port, int timeoutMs) {
  if (port.fd < 0 || port.closed) return false;
  // `reading` keeps one wait and read pair in flight at a time; the next data frame clears it,
  // even an empty one.
  if (port.autoRead && !port.reading && port.token != 0 && !port.gone) {
    // Ask for bytes: wait up to the step, then read what is there.
    SendFrame(port, vport::kWait, Be32Bytes(static_cast<uint32_t>(timeoutMs)));
    SendFrame(port, vport::kRead, {0xFF, 0xFF});
    port.reading = true;
  }
  pollfd waiting{port.fd, POLLIN, 0};
  if (poll(&waiting, 1, timeoutMs) <= 0) return false;
  uint8_t buffer[65536];
  const ssize_t n = recv(port.fd, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    port.closed = true;
    return false;
  }
  port.partial.insert(port.partial.end(), buffer, buffer + n);
  size_t at = 0;
  while (port.partial.size() - at >= 3) {
    const uint8_t kind = port.partial[at];
    const size_t length = static_cast<size_t>(port.partial[at + 1] << 8 | port.partial[at + 2]);
    // Leaves an incomplete frame for the next call: with a length of 5 and only 2 payload bytes
    // here, 2 < 5 stops the loop and `at` still points to the frame's header.
    if (port.partial.size() - at - 3 < length) break;
    const Bytes payload(port.partial.begin() + static_cast<long>(at + 3),
                        port.partial.begin() + static_cast<long>(at + 3 + length));
    at += 3 + length;
    if (kind == vport::kData) {
      port.data.insert(port.data.end(), payload.begin(), payload.end());
      // `data` loses frame borders and is drained by ReadBytes, while this list keeps each piece
      // as it arrived.
      if (!payload.empty()) port.dataFrames.push_back(payload);
      port.reading = false;
    } else if (kind == vport::kModeAck) {
      EXPECT_EQ(payload.size(), 1u);
      // An empty ack still queues a value, so SetMode stops waiting and returns something other
      // than 0.
      port.acks.push_back(payload.empty() ? 0xEE : payload[0]);
    } else if (kind == vport::kDeviceIdAnswer) {
      port.answers.push_back(payload);
    } else if (kind == vport::kOpened) {
      port.token = Be32(payload);
      EXPECT_NE(port.token, 0u);
      EXPECT_LE(port.token, vport::kMaxToken);
    } else if (kind == vport::kGone) {
      port.gone = true;
    } else if (kind == vport::kWaitDone) {
      EXPECT_EQ(payload.size(), 1u);
    } else if (kind == vport::kJoined || kind == vport::kWritten || kind == vport::kClosed) {
      EXPECT_TRUE(payload.empty());
      port.others.push_back(kind);
    } else {
      ADD_FAILURE() << "unknown frame kind " << int(kind);
    }
  }
  port.partial.erase(port.partial.begin(), port.partial.begin() + static_cast<long>(at));
  return true;
}

// Acks are paired with requests by order alone, so the oldest one queued is returned.
int SetMode(Port& port, uint8_t mode) {
  SendFrame(port, vport::kSetMode, {mode});
  if (!Pump(port, 3000, [&] { return !port.acks.empty(); })) return -1;
  const int ack = port.acks.front();
  port.acks.erase(port.acks.begin());
  return ack;
}

Bytes DeviceId(Port& port) {
  SendFrame(port, vport::kDeviceIdRequest, {});
  if (!Pump(port, 3000, [&] { return !port.answers.empty(); })) return {};
  Bytes answer = port.answers.front();
  port.answers.erase(port.answers.begin());
  return answer;
}

Bytes ReadBytes(Port& port, size_t n, int timeoutMs) {
  // The result is ignored on purpose: after a time-out the bytes that did come are returned, and
  // any beyond n stay queued.
  Pump(port, timeoutMs, [&] { return port.data.size() >= n; });
  const size_t take = std::min(n, port.data.size());
  Bytes bytes(port.data.begin(), port.data.begin() + static_cast<long>(take));
  port.data.erase(port.data.begin(), port.data.begin() + static_cast<long>(take));
  return bytes;
}

Bytes ReadPacket(Port& port, int timeoutMs) {
  // With a time-out of 0 ReadBytes does not poll; it just hands over the partial header.
  if (!Pump(port, timeoutMs, [&] { return port.data.size() >= 6; })) return ReadBytes(port, 6, 0);
  // The length counts the 6 header bytes, so 00 09 means 3 more follow. Smaller values are raised
  // to 6 so that the header is always consumed. The time-out applies anew to the body.
  const size_t length = std::max<size_t>(6, static_cast<size_t>(port.data[2] << 8 | port.data[3]));
  return ReadBytes(port, length, timeoutMs);
}

// Bytes already queued count as noise, and they are left in place for a later read.
bool Silent(Port& port, int ms) {
  Pump(port, ms, [&] { return !port.data.empty(); });
  return port.data.empty();
}

Bytes Tx(const Bytes& payload) {
  // The length includes the header: a 2-byte payload gives 8.
  const size_t length = payload.size() + 6;
  Bytes packet = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes Data(uint8_t hostSocket, uint8_t peerSocket, uint8_t credit, const Bytes& payload) {
  const size_t length = payload.size() + 6;
  Bytes packet = {hostSocket, peerSocket, static_cast<uint8_t>(length >> 8),
                  static_cast<uint8_t>(length), credit, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes Error(uint8_t code) { return {0, 0, 0, 8, 0, 0, 0x7F, code}; }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string HexOf(const Bytes& bytes) {
  std::string text;
  // Two digits, a space and the terminating zero.
  char digits[4];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x ", b);
    text += digits;
  }
  return text;
}

// The order matters: each mode must be acked with 0 before the next bytes are sent, and a refused
// mode ends the sequence at once.
bool BringUp(Port& port) {
  if (SetMode(port, 0) != 0) return false;
  SendData(port, {0x00});
  if (SetMode(port, 77) != 0) return false;
  SendData(port, {0, 0, 0, 8, 0, 0, 0x00, 0x03});
  const Bytes reply = ReadPacket(port);
  EXPECT_EQ(reply, Bytes({0, 0, 0, 9, 0, 0, 0x80, 0x00, 0x03})) << HexOf(reply);
  // Compared again because EXPECT_EQ only records a failure and the caller needs the result.
  return reply == Bytes({0, 0, 0, 9, 0, 0, 0x80, 0x00, 0x03});
}

}  // namespace tavmux::simtest
