// tavmux-sim: the peripheral side of an MLC link, served on a virtual port (vport_wire.h).
//
// Written from the wire format alone and sharing nothing with the host's engine, so that it
// answers the way a peripheral would and not the way the host expects. One process serves
// one virtual port; every port open is a session with its own mode and link state, which
// every connection that joined it shares.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "wire_codes.h"

namespace tavmux::sim {

using decode::DescribePacket;
using decode::Hex;
using decode::WriteLine;

// ---- The MLC wire, from the peripheral's side --------------------------------------------

// The header size and the transaction codes are the decoder's (decode/wire_codes.h).
using decode::kHeaderSize;
using decode::kReplyBit;
using Code = decode::Code;
using enum decode::Code;

constexpr int kMaxTransactionPayload = 64;   // longest transaction payload either side accepts
constexpr uint8_t kModeMlc = 77;

// Code byte of an Error packet.
enum ErrorCode : uint8_t {
  kErrorLength = 0,          // empty transaction payload, or a length its code does not allow
  kErrorNoRoom = 1,          // a data packet without credit (no buffer was free for it)
  kErrorUnexpected = 2,      // a reply nobody asked for
  kErrorCreditOverflow = 3,  // credit beyond 65535
  kErrorNotInitialized = 4,  // a channel command before Init
  kErrorTooLong = 5,         // transaction payload above 64, data payload above the socket size
  kErrorIncomplete = 6,      // a packet that stayed incomplete for the packet time-out
  kErrorNoChannel = 7,       // data for a socket pair with no open channel
};

// Result bytes of the simulator's replies.
enum Result : uint8_t {
  kResultOk = 0,
  kResultRefused = 1,      // refused on request (--refuse)
  kResultBadSocket = 2,    // peripheral socket 0, or not configured by ConfigSocket
  kResultNoChannel = 3,    // the host socket names no open channel, or one to another socket
  kResultBusy = 4,         // the host socket already has an open channel
  kResultUnsupported = 0xFF,
};

// ---- Configuration -----------------------------------------------------------------------

// The pace of the simulated cable (--wire RATE[,TURNAROUND]): one wire that both directions
// share, as a parallel port or a USB 2.0 bus does. A transfer waits until the wire is free,
// takes its bytes at the rate, and one that goes the other way than the last first waits
// the turnaround. A rate of 0 is an ideal wire: bytes cross at once.
struct WirePace {
  double bytesPerSecond = 0;
  int64_t turnaroundNs = 0;
};

enum class SocketMode { Echo, Sink, Produce };

// Host commands that the misbehaviour switches can name.
enum class HostCommand { Init, Config, Open, Close, Credit, CreditRequest, Exit, Count };
constexpr int kHostCommandCount = static_cast<int>(HostCommand::Count);

struct CommandRule {
  HostCommand command = HostCommand::Init;
  int occurrence = 0;  // 0: every time; K: only the K-th such command of the run
  int delayMs = 0;     // --late only
};

enum class FaultKind {
  Error,           // an Error packet (ARG: its code, default 0)
  Unexpected,      // a reply nobody asked for (CreditReply result 0)
  StrayData,       // a data packet for a host socket with no channel
  BigTransaction,  // a transaction packet with 65 payload bytes
  BigData,         // a data packet one byte above the socket size, on the first open channel
  ShortLength,     // a header whose length field is 5
  Empty,           // a transaction packet of length 6
  Malformed,       // a reply one byte too long; standalone: a Credit command one byte short
  Drop,            // half a packet, then the connection is closed
  Stall,           // half a packet, then silence until the link is reset
  CreditRequest,   // a CreditRequest command on the first open channel
  Debit,           // a Debit command on the first open channel (ARG: amount, default 1)
  Credit,          // a Credit command on the first open channel (ARG: amount, default 1)
  Raw,             // ARG: hexadecimal bytes, sent as they are
};

struct Fault {
  FaultKind kind = FaultKind::Error;
  int arg = -1;                 // -1: the kind's default
  std::vector<uint8_t> raw;     // Raw only
  int after = -1;               // fire after the N-th host packet of the run (0: at mode 77)
  bool onCommand = false;       // fire in place of the reply to a command
  CommandRule trigger;          // which command, which occurrence (0 taken as 1)
  bool fired = false;
};

struct Options {
  std::string socketPath;
  std::string deviceId = "MFG:TAVMUX;CMD:PCL,MLC;MDL:Trelmark Sim 1;CLS:PRINTER;";
  int deviceIdPrefix = -1;      // length prefix to announce instead of the true one
  int revision = 3;
  int maxH2P = 65535;           // largest packet (header included) the host may send
  int maxP2H = 65535;           // largest packet the simulator sends
  int statusLevel = -1;         // -1: echo the host's
  std::array<SocketMode, 256> socketModes{};
  int grant = 4;                // receive buffers per channel, in packets
  int openCredit = -1;          // credit in the OpenChannel reply; -1: grant
  bool creditCommands = true;   // grant freed buffers by Credit commands
  std::string saveDir;
  uint64_t produceBytes = 4096;
  std::vector<uint8_t> producePattern;  // empty: byte k is k % 251
  int produceChunk = 0;         // 0: the socket's largest payload
  int packetTimeoutMs = 5000;
  std::vector<CommandRule> refuse, late, never;
  std::vector<Fault> faults;
  int pieces = 0;               // split outgoing packets into frames of this many bytes
  bool randomPieces = false;    // the pieces are 1 to `pieces` bytes, chosen at random
  int pieceDelayMs = 0;
  bool trace = false;
  std::string traceFile;
  bool once = false;
  bool rings = true;            // offer the shared-memory rings (--no-rings: socket only)
  bool spin = false;            // never sleep while serving (--spin)
  int graceMs = 10000;          // a kept open outlives its last connection this long
  bool dieWithParent = false;
  WirePace wire;
};

// ---- Link state of one connection ----------------------------------------------------------

struct SocketConfig {
  bool configured = false;
  uint16_t h2p = 0;  // packet sizes agreed, header included
  uint16_t p2h = 0;
  uint8_t statusLevel = 0;
};

struct OutData {
  std::vector<uint8_t> bytes;
  bool freesBuffer = false;  // the last piece of an echoed host packet
};

struct Channel {
  bool open = false;
  uint8_t hostSocket = 0;
  uint8_t peerSocket = 0;
  SocketMode mode = SocketMode::Echo;
  uint32_t sendCredit = 0;   // packets the host lets us send
  uint32_t hostCredit = 0;   // credit granted to the host and not yet used
  uint32_t busyBuffers = 0;  // host packets held until their echo goes out
  std::deque<OutData> out;
  uint64_t produceLeft = 0;
  uint64_t produceOffset = 0;
  int saveFd = -1;
  bool creditCommandPending = false;
};

// A command the simulator sent and whose reply it expects.
struct Awaited {
  uint8_t code = 0;
  uint8_t hostSocket = 0;
  uint32_t amount = 0;
};

// Bytes for the host wait here until their time; released ones become readable (Session::ready).
struct OutChunk {
  std::vector<uint8_t> bytes;  // data bytes (a packet or a piece of one)
  int64_t notBefore = 0;       // absolute ms
  int gapMs = 0;               // ms after the previous chunk was released
  bool closeAfter = false;     // hang up once the bytes before it have been read
  bool muteAfter = false;      // send nothing more until the link resets
};

// The peripheral's side of one port open: the port and link state that every connection
// joined to it shares. The serving library (vport_server.h) keeps the session itself and
// makes and ends this with it.
struct Session {
  uint32_t id = 0;              // for the log
  uint8_t mode = 0;
  // MLC input of mode 77.
  std::vector<uint8_t> mlcIn;
  uint32_t discard = 0;         // payload bytes of a refused packet still to skip
  int64_t partialSince = -1;    // when the incomplete packet at the front began
  // Link.
  bool initialized = false;
  std::array<SocketConfig, 256> sockets{};
  std::array<Channel, 256> channels{};  // by host socket
  std::deque<Awaited> awaited;
  bool muted = false;
  // Output: held back in `queue`, then readable in ready[readyStart..]. With --pieces the
  // sizes of the released pieces are kept, so that one read never joins two of them.
  std::deque<OutChunk> queue;
  int64_t lastRelease = 0;
  std::vector<uint8_t> ready;
  size_t readyStart = 0;
  std::deque<size_t> readyPieces;
  bool hangUp = false;          // hang up once `ready` has been read
};

enum class WireDirection : uint8_t { ToPeripheral = 0, ToHost = 1 };

// What the wire sleeps on: nanoseconds of the monotonic clock, and a sleep until such a
// moment. Tests put a clock of their own here.
struct WireClock {
  int64_t (*nowNs)(void* context);
  void (*sleepUntilNs)(void* context, int64_t ns);
  void* context = nullptr;
};
extern const WireClock kMonotonicWireClock;

// The wire's timeline and what it carried, for the whole run (every session is on the one
// cable). The accounting is what the log reports at each session's end.
struct Wire {
  const WireClock* clock = &kMonotonicWireClock;
  int64_t freeAtNs = 0;                       // when the last transfer has crossed
  WireDirection direction = WireDirection::ToPeripheral;
  std::array<uint64_t, 2> bytes{};            // by WireDirection
  uint64_t turnarounds = 0;
  int64_t busyNs = 0;                         // wire time of transfers and turnarounds
  uint64_t sleeps = 0;                        // waits for the wire
  int64_t sleptNs = 0;
};

struct Sim {
  Options options;
  Wire wire;
  int traceFd = 2;
  int saveDirFd = -1;
  uint32_t saveCounter = 0;
  uint64_t hostPackets = 0;     // complete host packets of the run, for --after
  std::array<int, kHostCommandCount> commandCounts{};
};

// ---- options.cpp ---------------------------------------------------------------------------
// Parses argv into options. Returns 0 to run, 1 after printing help, 2 on a usage error
// (message in *error).
int ParseOptions(int argc, char** argv, Options& options, std::string* error);
const char* HelpText();
const char* CommandName(HostCommand command);

// ---- trace.cpp -----------------------------------------------------------------------------
void Log(const Sim& sim, const std::string& line);  // always written
void Trace(const Sim& sim, const std::string& line);  // only with --trace

// ---- peripheral.cpp ------------------------------------------------------------------------
void OnSessionOpen(Sim& sim, Session& session);
void OnSessionEnd(Sim& sim, Session& session, const char* why);
uint8_t OnSetMode(Sim& sim, Session& session, uint8_t mode, int64_t now);  // returns the ack
void OnPortData(Sim& sim, Session& session, const uint8_t* bytes, size_t n, int64_t now);
void OnTick(Sim& sim, Session& session, int64_t now);
std::vector<uint8_t> DeviceIdAnswer(const Options& options);

// ---- output.cpp: what the peripheral has for the host ------------------------------------
int64_t NowMs();
// Queues an MLC packet for the host: split into pieces, delayed, traced.
void SendPacket(Sim& sim, Session& session, const std::vector<uint8_t>& packet, int64_t now,
                int delayMs = 0);
void QueueChunk(Session& session, OutChunk chunk);
size_t Readable(const Session& session);       // bytes a read can take now
size_t PendingOutput(const Session& session);  // those and the ones held back
// Makes every chunk whose time has come readable, in order.
void ReleaseChunks(Sim& sim, Session& session, int64_t now);
// Next moment a held-back chunk becomes due, or -1.
int64_t NextRelease(const Session& session);
// Up to `count` readable bytes; never more than one piece with --pieces.
std::vector<uint8_t> TakeReady(Session& session, size_t count);

// ---- wire.cpp: the pace of the cable (--wire) -------------------------------------------
// "RATE[,TURNAROUND]", e.g. "40MB/s,200us" or "2.5MiB/s,50us": RATE in B/s, kB/s, MB/s, GB/s
// (powers of 1000) or KiB/s, MiB/s, GiB/s; TURNAROUND in ns, us, ms or s (default 0).
bool ParseWirePace(const std::string& text, WirePace* pace);
// Books n bytes in `direction` on the wire from `nowNs` on and returns when they have
// crossed. Changes nothing on an ideal wire (returns nowNs).
int64_t WireCross(const WirePace& pace, Wire& wire, WireDirection direction, size_t n, int64_t nowNs);
// The port's two data paths over the wire: the host's bytes reach the peripheral once they
// have crossed, and what the peripheral hands the host is handed over once it has crossed.
// Each sleeps at most once, until the wire is done with its bytes; `nowMs` is the caller's
// clock, used as it is on an ideal wire.
void WireHostBytes(Sim& sim, Session& session, const uint8_t* bytes, size_t n, int64_t nowMs);
size_t WireTakeForHost(Sim& sim, Session& session, uint8_t* buffer, size_t room, int64_t nowMs,
                       bool* keepApart);
// The accounting as one log line.
std::string DescribeWire(const Sim& sim);

// ---- serve.cpp -----------------------------------------------------------------------------
int Serve(Sim& sim);

}  // namespace tavmux::sim
