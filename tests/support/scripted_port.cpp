/*
 * Plays a list of expected port calls against the code under test and fails the test at the first
 * mismatch. Tests append steps, and the code under test reaches the static call functions through
 * the installed port table; these find the script through one global pointer. Apart from reads,
 * waits and last-error queries, a call is matched against the current step, which then gives way
 * to the next. Arrivals move into an input buffer as a fake clock advances, and reads drain that
 * buffer. The packet builders and script fragments at the end supply the bytes and the usual step
 * sequences.
 */
#include "support/scripted_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "mlc/wire.h"
#include "platform/platform.h"

namespace tavmux::test {

namespace {

// The table entries are plain functions with no object argument, so they find the script here.
// They use it unchecked, so a ScriptedPort must be alive whenever the scripted table is called.
ScriptedPort* active = nullptr;

// The initialisers are positional: their order must follow the member order of PortIo.
constexpr PortIo kScriptedTable = {
    ScriptedPort::OpenCall,   ScriptedPort::CloseCall,      ScriptedPort::ReadCall,
    ScriptedPort::WriteCall,  ScriptedPort::EscapeCall,     ScriptedPort::LastErrorCall,
    ScriptedPort::WaitCall,
};

constexpr uint32_t kShortRead = 512;
constexpr uint32_t kBadHandle = 1;
// Also the last error of reads, writes and escapes once the script has broken, and of a DeviceId
// step that fails.
constexpr uint32_t kIoError = 3;

}  // namespace

std::string HexDump(const uint8_t* bytes, std::size_t n) {
  std::string text;
  // Holds a space, two hex digits and the terminating zero; a uint8_t never needs more than two
  // digits.
  char cell[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof(cell), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += cell;
  }
  return text;
}

// The current table is saved in the initialiser list, before the body replaces it, so that the
// destructor can put it back.
ScriptedPort::ScriptedPort(uint32_t startTick)
    : now_(startTick), stepSince_(startTick), previousTable_(&Port()) {
  // The failure does not stop the constructor: the newer port still takes over `active`.
  if (active != nullptr) ADD_FAILURE() << "two scripted ports installed at once";
  active = this;
  SetPortIo(&kScriptedTable);
  platform::SetTickSource(FakeTick);
}

ScriptedPort::~ScriptedPort() {
  // Skipped only when ExpectDone has run since the last step was added, so leftover steps are not
  // reported twice.
  if (!doneChecked_) ExpectDone();
  platform::SetTickSource(nullptr);
  // The scripted table is not put back as a previous table, because its functions need `active`,
  // which is cleared on the next line.
  SetPortIo(previousTable_ == &kScriptedTable ? nullptr : previousTable_);
  active = nullptr;
}

// --- steps ---------------------------------------------------------------------------------

ScriptedPort::Step ScriptedPort::NewStep(Kind kind) {
  Step step;
  step.kind = kind;
  return step;
}

ScriptedPort& ScriptedPort::Add(Step step) {
  // Without this the delay of a late step would count from the last played step. If that was
  // played at 1000 and the clock now reads 1500, a Receive after 100 ms must arrive at 1600, not
  // at once.
  if (next_ == steps_.size()) stepSince_ = now_;  // a step added at the end becomes current now
  steps_.push_back(std::move(step));
  // A new step makes an earlier ExpectDone stale, so the destructor has to check again.
  doneChecked_ = false;
  return *this;
}

ScriptedPort& ScriptedPort::Open(const std::string& name, int32_t result) {
  Step step = NewStep(Kind::Open);
  step.name = name;
  step.result = result;
  return Add(step);
}

ScriptedPort& ScriptedPort::Escape(uint8_t mode, bool ok, uint32_t lastError) {
  Step step = NewStep(Kind::Escape);
  step.mode = mode;
  step.result = ok ? 1 : 0;
  step.lastError = lastError;
  return Add(step);
}

ScriptedPort& ScriptedPort::DeviceId(const Bytes& answer, bool ok) {
  Step step = NewStep(Kind::DeviceId);
  step.bytes = answer;
  step.result = ok ? 1 : 0;
  // Stored even when `ok` is true, but EscapeCall reads it only when the result is 0.
  step.lastError = kIoError;
  return Add(step);
}

// Result 1 with the full count is also what lets WriteCall run on from this step into a Write step
// right behind it.
ScriptedPort& ScriptedPort::Write(const Bytes& expected) {
  return WriteResult(expected, 1, static_cast<uint32_t>(expected.size()), 0);
}

ScriptedPort& ScriptedPort::WriteResult(const Bytes& expected, int32_t result, uint32_t written,
                                        uint32_t lastError) {
  Step step = NewStep(Kind::Write);
  step.bytes = expected;
  step.result = result;
  step.written = written;
  step.lastError = lastError;
  return Add(step);
}

ScriptedPort& ScriptedPort::Receive(const Bytes& bytes, uint32_t afterMs) {
  Step step = NewStep(Kind::Receive);
  step.bytes = bytes;
  step.afterMs = afterMs;
  return Add(step);
}

// Adds one Receive step per piece. Ten bytes with sizes {6, 2} become pieces of 6, 2 and 2. A size
// beyond the end is clipped, sizes left over once the bytes run out are ignored, and empty `bytes`
// add no step.
ScriptedPort& ScriptedPort::ReceivePieces(const Bytes& bytes, const std::vector<std::size_t>& sizes,
                                          uint32_t gapMs, uint32_t firstAfterMs) {
  std::size_t at = 0;
  bool first = true;
  for (std::size_t size : sizes) {
    if (at >= bytes.size()) break;
    const std::size_t n = std::min(size, bytes.size() - at);
    Receive(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n)),
            first ? firstAfterMs : gapMs);
    at += n;
    first = false;
  }
  // With an empty `sizes` list this sends everything as a single piece, which then takes the first
  // delay.
  if (at < bytes.size()) {
    Receive(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()),
            first ? firstAfterMs : gapMs);
  }
  return *this;
}

ScriptedPort& ScriptedPort::ReadFails(uint32_t lastError) {
  Step step = NewStep(Kind::ReadFails);
  step.lastError = lastError;
  return Add(step);
}

ScriptedPort& ScriptedPort::ExpectAllRead() { return Add(NewStep(Kind::ExpectAllRead)); }

ScriptedPort& ScriptedPort::Close() { return Add(NewStep(Kind::Close)); }

// --- inspection ----------------------------------------------------------------------------

bool ScriptedPort::Done() const {
  // Arrivals still due at the end count as unplayed.
  return next_ == steps_.size();
}

void ScriptedPort::ExpectDone() {
  doneChecked_ = true;
  // Takes in arrivals that are due by now, so they do not count as unplayed. Bytes that arrived
  // but were never read do not fail the test here; that needs an ExpectAllRead step followed by
  // another call.
  Advance();
  // A broken script has already failed the test, and its remaining steps would only add noise.
  if (next_ < steps_.size() && !broken_) {
    std::string rest;
    // Lists at most five steps, while the count in the message covers all that remain.
    for (std::size_t i = next_; i < steps_.size() && i < next_ + 5; ++i) {
      rest += "\n  step " + std::to_string(i) + ": " + Describe(steps_[i]);
    }
    ADD_FAILURE() << "scripted port: " << steps_.size() - next_ << " step(s) not played:" << rest;
  }
}

void ScriptedPort::AdvanceClock(uint32_t ms) {
  now_ += ms;
  Advance();
}

std::string ScriptedPort::Describe(const Step& step) const {
  switch (step.kind) {
    case Kind::Open:
      return "open " + step.name + " -> " + std::to_string(step.result);
    case Kind::Escape:
      return "escape17 " + std::to_string(step.mode) + (step.result != 0 ? "" : " (fails)");
    case Kind::DeviceId:
      return "escape18 -> " + HexDump(step.bytes);
    case Kind::Write:
      return "write " + std::to_string(step.bytes.size()) + ": " + HexDump(step.bytes) +
             " -> result " + std::to_string(step.result) + ", written " +
             std::to_string(step.written);
    case Kind::Receive:
      return "receive after " + std::to_string(step.afterMs) + " ms: " + HexDump(step.bytes);
    case Kind::ReadFails:
      return "read fails, last error " + std::to_string(step.lastError);
    case Kind::ExpectAllRead:
      return "all input read";
    case Kind::Close:
      return "close";
  }
  return "?";
}

void ScriptedPort::Fail(const std::string& what) {
  // Only the first unexpected call is reported; later ones mostly follow from it. `next_` stays
  // put, so the message names the step that was expected.
  if (broken_) return;
  broken_ = true;
  std::string expected =
      next_ < steps_.size() ? Describe(steps_[next_]) : std::string("end of script");
  std::string recent;
  // The size is tested first because the unsigned subtraction would wrap with fewer than six
  // entries. The failing call is not in this list, as calls are logged only after their checks
  // pass.
  const std::size_t from = log_.size() > 6 ? log_.size() - 6 : 0;
  for (std::size_t i = from; i < log_.size(); ++i) recent += "\n    " + log_[i];
  ADD_FAILURE() << "scripted port: unexpected " << what << "\n  at step " << next_ << " of "
                << steps_.size() << ", expected: " << expected << "\n  recent calls:" << recent;
}

// --- playing -------------------------------------------------------------------------------

void ScriptedPort::Advance() {
  while (next_ < steps_.size()) {
    Step& step = steps_[next_];
    // Any other kind of step needs a call from the module, so arrivals behind it are held back
    // until that call is made.
    if (step.kind != Kind::Receive) return;
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x00000004 gives
    // 20 ms.
    if (now_ - stepSince_ < step.afterMs) return;
    input_.insert(input_.end(), step.bytes.begin(), step.bytes.end());
    ++next_;
    // The next delay counts from when this arrival was taken in, not from when it fell due. With
    // two arrivals 10 ms apart, AdvanceClock(20) brings in only the first; the second needs 10 ms
    // more.
    stepSince_ = now_;
  }
}

// Finds the step but does not consume it: the caller checks the arguments, then moves `next_` and
// resets `stepSince_` itself. The pointer refers into `steps_`, so it must not be kept across
// adding a step.
ScriptedPort::Step* ScriptedPort::Expect(Kind kind, const std::string& call) {
  Advance();
  if (next_ < steps_.size() && steps_[next_].kind == Kind::ExpectAllRead) {
    if (!input_.empty()) {
      Fail(call + " while " + std::to_string(input_.size()) + " byte(s) are still unread: " +
           HexDump(input_));
      return nullptr;
    }
    ++next_;
    stepSince_ = now_;
    // Arrivals with no delay right behind the check must join the input now, or the Receive would
    // be the current step and the call would look unexpected.
    Advance();
  }
  // A Receive that is not yet due also ends here: the module has to wait for it before it makes
  // its next scripted call.
  if (next_ >= steps_.size() || steps_[next_].kind != kind) {
    Fail(call);
    return nullptr;
  }
  return &steps_[next_];
}

bool ScriptedPort::HandleOk(int32_t port, const std::string& call) {
  // Zero stands for no open handle, so a call on port 0 before any open fails instead of matching.
  if (openHandle_ != 0 && port == openHandle_) return true;
  Fail(call + " on handle " + std::to_string(port) + " (open handle: " +
       std::to_string(openHandle_) + ")");
  return false;
}

int32_t ScriptedPort::OpenCall(const char* portName, int32_t options) {
  ScriptedPort& self = *active;
  const std::string name = portName != nullptr ? portName : "(null)";
  const std::string call = "open " + name + " options " + std::to_string(options);
  if (self.broken_) return -1;
  Step* step = self.Expect(Kind::Open, call);
  if (step == nullptr) return -1;
  if (step->name != name || options != -1) {
    self.Fail(call);
    return -1;
  }
  const int32_t result = step->result;
  self.Record("open " + name + " -> " + std::to_string(result));
  // Only a positive result is a handle; a scripted 0 or negative result leaves `openHandle_` as it
  // was.
  if (result > 0) self.openHandle_ = result;
  ++self.next_;
  self.stepSince_ = self.now_;
  return result;
}

int32_t ScriptedPort::CloseCall(int32_t port) {
  ScriptedPort& self = *active;
  const std::string call = "close " + std::to_string(port);
  if (self.broken_) return 0;
  if (!self.HandleOk(port, call)) return 0;
  if (self.Expect(Kind::Close, call) == nullptr) return 0;
  self.Record(call);
  self.openHandle_ = 0;
  self.input_.clear();  // bytes still in flight are lost with the port
  ++self.next_;
  self.stepSince_ = self.now_;
  return 1;
}

int32_t ScriptedPort::ReadCall(int32_t port, void* buffer, uint32_t count, uint32_t* received) {
  ScriptedPort& self = *active;
  // Cleared before any check, so every early failure reports zero bytes.
  if (received != nullptr) *received = 0;
  if (self.broken_) {
    self.lastError_ = kIoError;
    return 0;
  }
  const std::string call = "read " + std::to_string(count);
  if (!self.HandleOk(port, call)) {
    self.lastError_ = kBadHandle;
    return 0;
  }
  if (count > 0 && buffer == nullptr) {
    self.Fail(call + " into a null buffer");
    self.lastError_ = 2;
    return 0;
  }
  // Reads do not go through Expect, so they are accepted at any script position and never trip an
  // ExpectAllRead step.
  self.Advance();
  const std::size_t n = std::min<std::size_t>(count, self.input_.size());
  if (n > 0) {
    std::memcpy(buffer, self.input_.data(), n);
    self.input_.erase(self.input_.begin(), self.input_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (received != nullptr) *received = static_cast<uint32_t>(n);
  // Checked after the copy, so the caller gets the buffered bytes and their count together with
  // the failure. A Receive still waiting in front of this step keeps the read from failing yet.
  if (self.next_ < self.steps_.size() && self.steps_[self.next_].kind == Kind::ReadFails) {
    self.lastError_ = self.steps_[self.next_].lastError;
    self.Record(call + " -> " + std::to_string(n) + " fails " + std::to_string(self.lastError_));
    ++self.next_;
    self.stepSince_ = self.now_;
    return 0;
  }
  self.Record(call + " -> " + std::to_string(n));
  // Asking for 6 with 4 in the input sets `*received` to 4 and the last error to 512. A read of
  // zero bytes is never short and succeeds.
  if (n < count) {
    self.lastError_ = kShortRead;
    return self.shortReadsSucceed_ ? 1 : 0;
  }
  self.lastError_ = 0;
  return 1;
}

int32_t ScriptedPort::WriteCall(int32_t port, const void* buffer, uint32_t count, uint32_t* written) {
  ScriptedPort& self = *active;
  if (written != nullptr) *written = 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const Bytes data = bytes != nullptr ? Bytes(bytes, bytes + count) : Bytes();
  const std::string call = "write " + std::to_string(count) + ": " + HexDump(data);
  if (self.broken_) {
    self.lastError_ = kIoError;
    return 0;
  }
  if (!self.HandleOk(port, call)) {
    self.lastError_ = kBadHandle;
    return 0;
  }
  // Bypasses Expect, so the script position does not move; arrivals still come in through reads
  // and waits.
  if (self.lenient_) {
    self.Record(call);
    self.written_.insert(self.written_.end(), data.begin(), data.end());
    if (written != nullptr) *written = count;
    return 1;
  }
  Step* step = self.Expect(Kind::Write, call);
  if (step == nullptr) {
    self.lastError_ = kIoError;
    return 0;
  }
  // A wire has no call boundaries: one write may carry the bytes of several Write steps in a
  // row, each but the last written whole; the last one's result is the call's.
  Bytes expected = step->bytes;
  // For steps of 1 and 8 bytes and one call of 9, `expected` grows from 1 to 9 bytes, `total`
  // becomes 1 + 8 = 9 and `steps` ends at 2.
  uint32_t total = step->written;
  std::size_t steps = 1;
  // Goes on only while the call holds more bytes than expected so far and the step taken last was
  // written whole. Any other kind of step between two writes keeps them apart.
  while (expected.size() < data.size() && step->result == 1 && step->written == step->bytes.size() &&
         self.next_ + steps < self.steps_.size() && self.steps_[self.next_ + steps].kind == Kind::Write) {
    step = &self.steps_[self.next_ + steps];
    expected.insert(expected.end(), step->bytes.begin(), step->bytes.end());
    total += step->written;
    ++steps;
  }
  // A step that fails ends the call there: what the call held past it never went out.
  const bool failsHere = step->result != 1 || step->written != step->bytes.size();
  // A step of 8 bytes with result 0 and 3 written matches a call of 9 bytes that starts with those
  // 8, and the call returns 0 with 3 written. The size test must come first, since std::equal
  // would otherwise read past the end of `data`.
  const bool matches = failsHere ? expected.size() <= data.size() && std::equal(expected.begin(), expected.end(), data.begin())
                                 : expected == data;
  if (!matches) {
    self.Fail(call + "\n  expected write " + std::to_string(expected.size()) + ": " + HexDump(expected));
    self.lastError_ = kIoError;
    return 0;
  }
  self.Record(call + " -> " + std::to_string(step->result) + "/" + std::to_string(total));
  if (written != nullptr) *written = total;
  if (step->result == 0) self.lastError_ = step->lastError;
  const int32_t result = step->result;
  // Consumes all the steps this call covered, not just the last.
  self.next_ += steps;
  self.stepSince_ = self.now_;
  return result;
}

int32_t ScriptedPort::EscapeCall(int32_t port, uint32_t function, void* in, void* out) {
  ScriptedPort& self = *active;
  const std::string call = "escape" + std::to_string(function);
  if (self.broken_) {
    self.lastError_ = kIoError;
    return 0;
  }
  if (!self.HandleOk(port, call)) {
    self.lastError_ = kBadHandle;
    return 0;
  }
  if (function == VCOMM_ESCAPE_SET_MODE) {
    // 0xFF only fills the text of the call; a null `in` is rejected below whatever mode the step
    // holds.
    const uint8_t mode = in != nullptr ? *static_cast<const uint8_t*>(in) : 0xFF;
    const std::string modeCall = call + " " + std::to_string(mode);
    Step* step = self.Expect(Kind::Escape, modeCall);
    if (step == nullptr) return 0;
    // Setting a mode returns no data, so an output buffer counts as a wrong argument.
    if (in == nullptr || step->mode != mode || out != nullptr) {
      self.Fail(modeCall + (in == nullptr ? " without a mode" : ""));
      return 0;
    }
    self.Record(modeCall + (step->result != 0 ? "" : " fails"));
    if (step->result == 0) self.lastError_ = step->lastError;
    const int32_t result = step->result;
    ++self.next_;
    self.stepSince_ = self.now_;
    return result;
  }
  if (function == VCOMM_ESCAPE_DEVICE_ID) {
    Step* step = self.Expect(Kind::DeviceId, call);
    if (step == nullptr) return 0;
    if (in == nullptr || out == nullptr) {
      self.Fail(call + " without length or buffer");
      return 0;
    }
    // Used both ways: the buffer size on entry and the count delivered on return. With 64 offered
    // and an answer of 20 bytes, 20 are copied and `*length` becomes 20. A scripted failure leaves
    // both length and buffer untouched.
    auto* length = static_cast<uint32_t*>(in);
    // Logged before the length is overwritten, so the log shows what the caller offered.
    self.Record(call + " " + std::to_string(*length));
    const int32_t result = step->result;
    if (result != 0) {
      const std::size_t n = std::min<std::size_t>(*length, step->bytes.size());
      std::memcpy(out, step->bytes.data(), n);
      *length = static_cast<uint32_t>(n);
    } else {
      self.lastError_ = step->lastError;
    }
    ++self.next_;
    self.stepSince_ = self.now_;
    return result;
  }
  self.Fail(call + " (unknown function)");
  return 0;
}

// Neither matched against the script nor logged, and it ignores the handle, so it can be asked at
// any time, also after the script has broken.
uint32_t ScriptedPort::LastErrorCall(int32_t port) {
  ScriptedPort& self = *active;
  (void)port;
  return self.lastError_;
}

int32_t ScriptedPort::WaitCall(int32_t port, uint32_t timeoutMs) {
  ScriptedPort& self = *active;
  const std::string call = "wait " + std::to_string(timeoutMs);
  if (self.broken_) {
    // Let time pass so that a module loop ends by its time-out.
    self.now_ += timeoutMs;
    return -1;
  }
  if (!self.HandleOk(port, call)) return -1;
  self.Advance();
  int32_t result = 0;
  // A pending ReadFails counts as readable, so that the module goes on to make the read that plays
  // that step.
  if (!self.input_.empty() ||
      (self.next_ < self.steps_.size() && self.steps_[self.next_].kind == Kind::ReadFails)) {
    result = 1;
  } else if (self.next_ < self.steps_.size() && self.steps_[self.next_].kind == Kind::Receive) {
    const uint32_t elapsed = self.now_ - self.stepSince_;
    // With a delay of 100 ms of which 30 have passed, 70 are left. A wait of 50 moves the clock by
    // 50 and returns 0; a second wait of 50 then moves it by only 20 and returns 1.
    const uint32_t due = self.steps_[self.next_].afterMs - elapsed;  // > 0, else Advance took it
    if (due <= timeoutMs) {
      self.now_ += due;
      self.Advance();
      result = 1;
    } else {
      self.now_ += timeoutMs;
    }
  } else {
    // The script needs another call first, or has ended, so nothing can arrive during this wait
    // and the whole time-out passes.
    self.now_ += timeoutMs;
  }
  self.Record(call + " -> " + std::to_string(result));
  return result;
}

// Reads 0 when no port is installed, unlike the call functions, which need one.
uint32_t ScriptedPort::FakeTick() { return active != nullptr ? active->now_ : 0; }

// --- packet builders -----------------------------------------------------------------------

Bytes Header(uint8_t hostSocket, uint8_t peerSocket, uint16_t length, uint8_t credit,
             uint8_t control) {
  // The length goes out high byte first: 0x0108 becomes 01 08.
  return {hostSocket, peerSocket, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
          credit, control};
}

Bytes Packet(uint8_t hostSocket, uint8_t peerSocket, const Bytes& payload, uint8_t credit,
             uint8_t control) {
  // The length field counts the 6 header bytes too, so a payload of 2 gives 8. It has 16 bits, so
  // a payload must stay within 65529 bytes.
  Bytes packet = Header(hostSocket, peerSocket, static_cast<uint16_t>(payload.size() + 6), credit,
                        control);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes Transaction(const Bytes& payload) { return Packet(0, 0, payload); }

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

namespace {
uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v); }
}  // namespace

Bytes InitCommand() { return Transaction({0x00, 0x03}); }
Bytes ExitCommand() { return Transaction({0x08}); }
Bytes ErrorPacket(uint8_t code) { return Transaction({0x7F, code}); }
Bytes ConfigSocketCommand(uint8_t peerSocket, uint8_t statusLevel) {
  // The four fixed bytes are the same two 16-bit values, 0x0806 and 0x0406, that ConfigSocketReply
  // uses by default.
  return Transaction({0x07, peerSocket, 0x08, 0x06, 0x04, 0x06, statusLevel});
}
Bytes OpenChannelCommand(uint8_t hostSocket, uint8_t peerSocket, uint16_t credit) {
  return Transaction({0x01, hostSocket, peerSocket, Hi(credit), Lo(credit)});
}
Bytes CloseChannelCommand(uint8_t hostSocket, uint8_t peerSocket) {
  return Transaction({0x02, hostSocket, peerSocket});
}
Bytes CreditCommand(uint8_t hostSocket, uint8_t peerSocket, uint16_t credit) {
  return Transaction({0x03, hostSocket, peerSocket, Hi(credit), Lo(credit)});
}
Bytes CreditRequestCommand(uint8_t hostSocket, uint8_t peerSocket) {
  return Transaction({0x04, hostSocket, peerSocket, 0xFF, 0xFF});
}
Bytes CreditAnswer(uint8_t result) { return Transaction({0x83, result}); }
Bytes CreditRequestAnswer() { return Transaction({0x84, 0x00, 0x00, 0x00}); }
Bytes DebitAnswer(uint8_t result, uint16_t taken) {
  // DebitAnswer(0, 0x0102) has a payload of 4 bytes, so the packet is 00 00 00 0A 00 00 86 00 01
  // 02.
  return Transaction({0x86, result, Hi(taken), Lo(taken)});
}
Bytes NotSupportedAnswer(uint8_t command) {
  // An answer carries the command's code plus 0x80: command 0x04 gives the payload 84 FF.
  return Transaction({static_cast<uint8_t>(command + 0x80), 0xFF});
}

// InitReply(0, 3) gives 00 00 00 09 00 00 80 00 03.
Bytes InitReply(uint8_t result, uint8_t revision) { return Transaction({0x80, result, revision}); }
Bytes ConfigSocketReply(uint8_t result, uint16_t hostToPeripheral, uint16_t peripheralToHost,
                        uint8_t statusLevel) {
  return Transaction({0x87, result, Hi(hostToPeripheral), Lo(hostToPeripheral),
                      Hi(peripheralToHost), Lo(peripheralToHost), statusLevel});
}
Bytes OpenChannelReply(uint8_t result, uint16_t credit) {
  return Transaction({0x81, result, Hi(credit), Lo(credit)});
}
Bytes CloseChannelReply(uint8_t result) { return Transaction({0x82, result}); }
Bytes CreditReply(uint8_t result) { return Transaction({0x83, result}); }
Bytes CreditRequestReply(uint8_t result, uint16_t credit) {
  return Transaction({0x84, result, Hi(credit), Lo(credit)});
}
Bytes ExitReply() { return Transaction({0x88}); }
// The same bytes as CreditCommand: the host socket comes first whichever side sends.
Bytes PeerCredit(uint8_t hostSocket, uint8_t peerSocket, uint16_t credit) {
  return Transaction({0x03, hostSocket, peerSocket, Hi(credit), Lo(credit)});
}
Bytes PeerDebit(uint8_t hostSocket, uint8_t peerSocket, uint16_t amount) {
  return Transaction({0x05, hostSocket, peerSocket, Hi(amount), Lo(amount)});
}
Bytes PeerCreditRequest(uint8_t hostSocket, uint8_t peerSocket, uint16_t wanted) {
  return Transaction({0x04, hostSocket, peerSocket, Hi(wanted), Lo(wanted)});
}
Bytes PeerError(uint8_t code) { return Transaction({0x7F, code}); }

// --- script fragments ----------------------------------------------------------------------

void ScriptBringUp(ScriptedPort& port, int portIndex, bool trelmark, bool alreadyOpen) {
  // `portIndex` must be 0 to 2 when the script opens the port; with `alreadyOpen` it is not used.
  static const char* const kNames[] = {"LPT1", "LPT2", "LPT3"};
  if (!alreadyOpen) port.Open(kNames[portIndex]);
  // The mode change between the zero byte and Init keeps the two writes apart, so one call cannot
  // carry both. With `alreadyOpen` the script must have opened a handle before, or this step fails
  // the handle check.
  port.Escape(trelmark ? wire::kModeTrelmarkIdle : wire::kModeIdle)
      .Write({0x00})
      .Escape(wire::kModeMlc)
      .Write(InitCommand())
      .Receive(InitReply(0, 3));
}

void ScriptLinkEnd(ScriptedPort& port, bool trelmark, bool withExit) {
  // Nothing here demands that the reply is read: it arrives without delay, the idle mode may
  // follow at once, and the close drops whatever is still unread. Add ExpectAllRead where that
  // matters.
  if (withExit) port.Write(ExitCommand()).Receive(ExitReply());
  port.Escape(trelmark ? wire::kModeTrelmarkIdle : wire::kModeIdle).Write({0x00}).Close();
}

}  // namespace tavmux::test
