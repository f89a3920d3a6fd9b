// The scripted port: a stand-in for the port I/O library that plays a script of the port
// calls a test expects, in order, and fails the test on anything else.
//
// Usage:
//
//   ScriptedPort port;                       // installs itself and a fake clock
//   port.Open("LPT1")                        // VCOMM_OpenComm("LPT1", -1) -> kScriptHandle
//       .Escape(0).Write({0x00}).Escape(77)  // escape 17 with mode 0, one zero byte, mode 77
//       .Write(InitCommand())                // the exact bytes the module must write
//       .Receive(InitReply(0, 3));           // bytes the peripheral sends
//   EXPECT_EQ(LinkBringUp(0), 1);
//   port.ExpectDone();                       // every step was played
//
// Steps are played strictly in order:
// - Open, Escape (17), DeviceId (18), Write and Close each expect one call of that kind with
//   those arguments; a call of another kind, another port name, another mode, other bytes
//   or another handle fails the test with a hex dump and the script position. A write may
//   also carry the bytes of several Write steps in a row (a wire has no call boundaries):
//   each but the last written whole, the last one's result and count (added up) the call's;
//   a last step that fails matches a call that starts with its bytes (nothing past them
//   went out).
// - Receive makes bytes arrive: when the script reaches the step and `afterMs` fake
//   milliseconds have passed since, the bytes join the port's input, and the script moves
//   on at once (the bytes stay in the input until the module reads them). ReceivePieces
//   splits bytes into pieces that arrive `gapMs` apart, so reads see them piece by piece.
// - ReadFails expects one read call: it delivers what is in the input (up to the count
//   asked) plus nothing else, and reports failure with the given last error.
// - ExpectAllRead checks, when the module next makes a call other than a read or a wait,
//   that it has read everything that arrived until then.
//
// Reads are not steps: a read returns what the input holds, up to the count asked. A read
// that delivers fewer bytes than asked reports failure with last error 512, as the port
// library does; SetShortReadsSucceed(true) makes such reads report success instead (the last
// error is 512 either way).
//
// Time: the port installs a fake clock (platform::SetTickSource) that moves only when the
// test advances it or when the module waits for input (waitForInput) and nothing can be
// read: the clock then jumps to the next arrival the script holds, if it falls within the
// wait, or by the whole time-out. So 5000 ms time-outs take no real time.
//
// After the first unexpected call the port reports failure to every further call (without
// more test failures), so the module winds down quickly. At destruction (or ExpectDone) any
// steps left unplayed fail the test. The destructor puts back the port table and the clock
// that were in place before.
//
// Lenient mode (SetLenient(true)) accepts every write (as fully written) without a script
// step, for tests that feed input and do not care what the module answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imports/port_io.h"

namespace tavmux::test {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kScriptHandle = 0x51;

class ScriptedPort {
 public:
  explicit ScriptedPort(uint32_t startTick = 1000);
  ~ScriptedPort();
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  // --- script steps (each returns *this, so steps chain) -------------------------------
  // VCOMM_OpenComm(name, -1); returns `result` (a handle, or 0 / negative for failure).
  ScriptedPort& Open(const std::string& name, int32_t result = kScriptHandle);
  // Escape 17 with `mode`; `ok` false reports failure with `lastError`.
  ScriptedPort& Escape(uint8_t mode, bool ok = true, uint32_t lastError = 3);
  // Escape 18: delivers `answer` (at most the count the caller offers) when `ok`.
  ScriptedPort& DeviceId(const Bytes& answer, bool ok = true);
  // A write of exactly `expected`, fully written, reported as success.
  ScriptedPort& Write(const Bytes& expected);
  // A write of exactly `expected` that returns `result`, reports `written` bytes written
  // and, when `result` is 0, last error `lastError`.
  ScriptedPort& WriteResult(const Bytes& expected, int32_t result, uint32_t written,
                            uint32_t lastError = 3);
  // Bytes the peripheral sends, `afterMs` fake ms after the script reaches this step.
  ScriptedPort& Receive(const Bytes& bytes, uint32_t afterMs = 0);
  // The same bytes in pieces of the given sizes (the rest, if any, is one last piece); the
  // first arrives after `firstAfterMs`, every later one `gapMs` after the one before.
  ScriptedPort& ReceivePieces(const Bytes& bytes, const std::vector<std::size_t>& sizes,
                              uint32_t gapMs = 1, uint32_t firstAfterMs = 0);
  // The next read fails with `lastError`.
  ScriptedPort& ReadFails(uint32_t lastError);
  // Everything that arrived so far must have been read by the next non-read call.
  ScriptedPort& ExpectAllRead();
  // VCOMM_CloseComm of the open handle.
  ScriptedPort& Close();

  // --- behaviour switches ----------------------------------------------------------------
  void SetShortReadsSucceed(bool succeed) { shortReadsSucceed_ = succeed; }
  void SetLenient(bool lenient) { lenient_ = lenient; }

  // --- inspection ------------------------------------------------------------------------
  bool Done() const;             // every step played
  void ExpectDone();             // fails the test when steps remain
  std::size_t Position() const { return next_; }
  std::size_t Unread() const { return input_.size(); }  // arrived, not yet read
  bool Broken() const { return broken_; }               // an unexpected call was seen
  // Every port call in order, one line each ("open LPT1 -> 81", "read 6 -> 6", "write 8:
  // 00 00 00 08 00 00 00 03", "escape17 77", "wait 5000 -> 0", "close 81", ...).
  const std::vector<std::string>& Log() const { return log_; }
  // Number of port calls of any kind.
  std::size_t CallCount() const { return log_.size(); }
  // Bytes written in lenient mode (all writes, in order).
  const Bytes& Written() const { return written_; }

  // --- the fake clock --------------------------------------------------------------------
  uint32_t Now() const { return now_; }
  void AdvanceClock(uint32_t ms);

  // The port-table functions (public for the table only).
  static int32_t OpenCall(const char* portName, int32_t options);
  static int32_t CloseCall(int32_t port);
  static int32_t ReadCall(int32_t port, void* buffer, uint32_t count, uint32_t* received);
  static int32_t WriteCall(int32_t port, const void* buffer, uint32_t count, uint32_t* written);
  static int32_t EscapeCall(int32_t port, uint32_t function, void* in, void* out);
  static uint32_t LastErrorCall(int32_t port);
  static int32_t WaitCall(int32_t port, uint32_t timeoutMs);
  static uint32_t FakeTick();

 private:
  enum class Kind { Open, Escape, DeviceId, Write, Receive, ReadFails, ExpectAllRead, Close };
  struct Step {
    Kind kind = Kind::Open;
    std::string name;    // Open
    uint8_t mode = 0;    // Escape
    Bytes bytes;         // Write: expected; Receive: arriving; DeviceId: answer
    int32_t result = 1;  // Open: handle; Write/Escape/DeviceId: return value
    uint32_t written = 0;
    uint32_t lastError = 0;
    uint32_t afterMs = 0;  // Receive
  };

  static Step NewStep(Kind kind);
  ScriptedPort& Add(Step step);
  // Lets due arrivals join the input and passes ExpectAllRead steps that hold.
  void Advance();
  // Returns the current step when it has `kind`; otherwise fails the test and returns null.
  Step* Expect(Kind kind, const std::string& call);
  void Fail(const std::string& what);
  bool HandleOk(int32_t port, const std::string& call);
  std::string Describe(const Step& step) const;
  void Record(const std::string& line) { log_.push_back(line); }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  uint32_t now_;
  uint32_t stepSince_;  // fake time at which the current step became current
  Bytes input_;
  Bytes written_;
  int32_t openHandle_ = 0;
  uint32_t lastError_ = 0;
  bool shortReadsSucceed_ = false;
  bool lenient_ = false;
  bool broken_ = false;
  bool doneChecked_ = false;
  std::vector<std::string> log_;
  const PortIo* previousTable_;
};

// Hex dump "00 00 00 08 ...".
std::string HexDump(const uint8_t* bytes, std::size_t n);
inline std::string HexDump(const Bytes& bytes) { return HexDump(bytes.data(), bytes.size()); }

// --- packet builders ---------------------------------------------------------------------
// A packet with a correct length field: header (host, peer, length, credit, control) then
// the payload.
Bytes Packet(uint8_t hostSocket, uint8_t peerSocket, const Bytes& payload, uint8_t credit = 0,
             uint8_t control = 0);
// A header alone with any length field (for malformed input).
Bytes Header(uint8_t hostSocket, uint8_t peerSocket, uint16_t length, uint8_t credit = 0,
             uint8_t control = 0);
// A transaction-channel packet (sockets 0/0) with the payload.
Bytes Transaction(const Bytes& payload);
Bytes Concat(const std::vector<Bytes>& parts);

// What the host writes.
Bytes InitCommand();                                              // 00 00 00 08 00 00 00 03
Bytes ExitCommand();                                              // 00 00 00 07 00 00 08
Bytes ErrorPacket(uint8_t code);                                  // 00 00 00 08 00 00 7F code
Bytes ConfigSocketCommand(uint8_t peerSocket, uint8_t statusLevel);
Bytes OpenChannelCommand(uint8_t hostSocket, uint8_t peerSocket, uint16_t credit);
Bytes CloseChannelCommand(uint8_t hostSocket, uint8_t peerSocket);
Bytes CreditCommand(uint8_t hostSocket, uint8_t peerSocket, uint16_t credit);
Bytes CreditRequestCommand(uint8_t hostSocket, uint8_t peerSocket);  // wants 0xFFFF
// The host's answers to the peripheral's commands.
Bytes CreditAnswer(uint8_t result);                               // 0x83
Bytes CreditRequestAnswer();                                      // 0x84 00 00 00
Bytes DebitAnswer(uint8_t result, uint16_t taken);                // 0x86
Bytes NotSupportedAnswer(uint8_t command);                        // command + 0x80, 0xFF

// What the peripheral sends.
Bytes InitReply(uint8_t result, uint8_t revision = 3);
Bytes ConfigSocketReply(uint8_t result, uint16_t hostToPeripheral = 0x0806,
                        uint16_t peripheralToHost = 0x0406, uint8_t statusLevel = 0);
Bytes OpenChannelReply(uint8_t result, uint16_t credit);
Bytes CloseChannelReply(uint8_t result);
Bytes CreditReply(uint8_t result);
Bytes CreditRequestReply(uint8_t result, uint16_t credit);
Bytes ExitReply();
Bytes PeerCredit(uint8_t hostSocket, uint8_t peerSocket, uint16_t credit);
Bytes PeerDebit(uint8_t hostSocket, uint8_t peerSocket, uint16_t amount);
Bytes PeerCreditRequest(uint8_t hostSocket, uint8_t peerSocket, uint16_t wanted);
Bytes PeerError(uint8_t code);

// --- script fragments --------------------------------------------------------------------
// The port calls of a bring-up of port `portIndex` up to and including the Init reply:
// open (unless `alreadyOpen`), the idle mode (0, or 78 for a Trelmark peripheral), the zero
// byte, mode 77, Init and its reply with result 0.
void ScriptBringUp(ScriptedPort& port, int portIndex = 0, bool trelmark = false,
                   bool alreadyOpen = false);
// The orderly end of a link: Exit and its reply (unless `withExit` is false), the idle
// mode, the zero byte, close.
void ScriptLinkEnd(ScriptedPort& port, bool trelmark = false, bool withExit = true);

}  // namespace tavmux::test
