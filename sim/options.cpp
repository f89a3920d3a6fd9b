// Command line of tavmux-sim.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim.h"

namespace tavmux::sim {

namespace {

// Turns argv into an Options object in one left-to-right pass, and holds the help text and the
// command names. ParseOptions picks the option and hands its value to a small parser; those mostly
// answer true or false, and ParseOptions words the message. Options that set a single value
// override earlier ones, those that fill a list add to it, and --after and --on change the latest
// --fault. The first mistake ends the pass with the options partly filled, so they are fit for use
// only after a return of 0.
constexpr size_t kMaxProduceFile = 16u << 20;

struct CommandNameEntry {
  const char* name;
  HostCommand command;
};

// Read in two directions: ParseCommand searches it by name, while CommandName uses the enum value
// as the index. The rows must therefore stand in the order of HostCommand's values. A row short of
// kHostCommandCount would still compile but leave a null name, which the string comparison in
// ParseCommand cannot take.
constexpr std::array<CommandNameEntry, kHostCommandCount> kCommandNames = {{
    {"init", HostCommand::Init},
    {"config", HostCommand::Config},
    {"open", HostCommand::Open},
    {"close", HostCommand::Close},
    {"credit", HostCommand::Credit},
    {"creditrequest", HostCommand::CreditRequest},
    {"exit", HostCommand::Exit},
}};

struct FaultNameEntry {
  const char* name;
  FaultKind kind;
};

// Searched by name only, so the order of the rows is free. The count is written by hand: raise it
// with each new row, since too small a count does not compile and too large a one leaves a null
// name for ParseFault to compare with.
constexpr std::array<FaultNameEntry, 14> kFaultNames = {{
    {"error", FaultKind::Error},
    {"unexpected", FaultKind::Unexpected},
    {"stray-data", FaultKind::StrayData},
    {"big-transaction", FaultKind::BigTransaction},
    {"big-data", FaultKind::BigData},
    {"short-length", FaultKind::ShortLength},
    {"empty", FaultKind::Empty},
    {"malformed", FaultKind::Malformed},
    {"drop", FaultKind::Drop},
    {"stall", FaultKind::Stall},
    {"credit-request", FaultKind::CreditRequest},
    {"debit", FaultKind::Debit},
    {"credit", FaultKind::Credit},
    {"raw", FaultKind::Raw},
}};

// Adjacent literals that the compiler joins into one string. The limits and defaults quoted in it
// are plain text, not derived from the code: a changed range in ParseOptions, table name or
// kMaxProduceFile has to be carried over here by hand.
const char kHelp[] =
    "Usage: tavmux-sim [--socket PATH] [options]\n"
    "\n"
    "Plays an MLC peripheral on a virtual port: serves PATH (a local stream socket, mode 0600,\n"
    "removed at exit) to libmorven's sim: back-end. Every port open is a session with its own\n"
    "mode, link, credit and pending output; the open's token lets further connections (other\n"
    "processes using the same port handle) join it and share that state. Data bytes go either\n"
    "through the socket (the host asks for the bytes waiting for it) or, for opens that ask\n"
    "for them, through shared-memory rings made in the runtime directory. A session ends when\n"
    "it is closed through any of its connections, or when its last connection goes (opens\n"
    "that ask to be kept: --grace after, unless another connection joins); then the others are\n"
    "told and hung up, and a host that opens again starts afresh. Several sessions may be\n"
    "open at once.\n"
    "Prints \"listening PATH\" on standard output once it accepts connections. SIGTERM or\n"
    "SIGINT end it.\n"
    "\n"
    "Port:\n"
    "  --socket PATH            the socket to serve (default: sim.sock in the runtime directory,\n"
    "                           $XDG_RUNTIME_DIR/tavmux or else /dev/shm/tavmux-UID, made 0700;\n"
    "                           a path that exists and is not a socket is never replaced, nor a\n"
    "                           socket another simulator serves)\n"
    "  --device-id TEXT         device ID text (default \"MFG:TAVMUX;CMD:PCL,MLC;MDL:Trelmark Sim 1;\n"
    "                           CLS:PRINTER;\"); answered as a 2-byte big-endian length that\n"
    "                           counts itself, then the text, at most 255 bytes delivered\n"
    "  --device-id-prefix N     announce N as the length instead of the true one\n"
    "  --once                   exit when the first connection ends\n"
    "  --no-rings               offer no shared-memory rings: every data byte goes through the\n"
    "                           socket (for comparisons)\n"
    "  --spin                   never sleep while serving: look at the rings and sockets again at\n"
    "                           once, and with --wire watch the clock for the wire's pace instead\n"
    "                           of sleeping (a peripheral that answers as fast as it can, for\n"
    "                           measuring what the host costs)\n"
    "  --grace MS               how long an open that asked to be kept outlives its last\n"
    "                           connection (default 10000)\n"
    "  --die-with-parent        exit when the parent process ends\n"
    "  --wire RATE[,TURNAROUND] give the link a real cable's pace, e.g. 40MB/s,200us (USB 2.0\n"
    "                           bulk) or 2.5MB/s,50us (ECP): one wire for both directions that\n"
    "                           carries RATE (B/s, kB/s, MB/s, GB/s, KiB/s, MiB/s, GiB/s) and\n"
    "                           waits TURNAROUND (ns, us, ms, s; default 0) whenever the\n"
    "                           direction changes. Bytes reach the other side once they have\n"
    "                           crossed; the escapes are not paced. The log tells at each\n"
    "                           session's end what the wire carried\n"
    "  Modes 0 and 78 are idle (bytes are discarded, the zero byte too), 77 is MLC; other modes\n"
    "  are refused (ack 1). Leaving mode 77 ends the link.\n"
    "\n"
    "Link:\n"
    "  --revision N             revision in the Init reply (default 3)\n"
    "  --max-packet N           largest packet, header included, in both directions (7..65535)\n"
    "  --max-h2p N / --max-p2h N  the same for one direction; ConfigSocket answers the smaller\n"
    "                           of the host's proposal and this (default: the proposal)\n"
    "  --status-level N         status level in the ConfigSocket reply (default: the host's)\n"
    "  --packet-timeout MS      a host packet incomplete this long gets Error 6 (default 5000)\n"
    "\n"
    "Sockets and data:\n"
    "  --socket-mode LIST       P=MODE[,P=MODE...], MODE echo, sink or produce; repeatable.\n"
    "                           Defaults: 1=sink, 2=echo, 3=produce, every other socket echo\n"
    "                           echo     sends every host packet back on its channel\n"
    "                           sink     swallows what the host sends (a print sink)\n"
    "                           produce  sends --produce-bytes bytes once the channel opens\n"
    "  --save DIR               keep what each sink channel received: one new file per channel\n"
    "                           open, DIR/job-NNNN.bin, named by the simulator alone\n"
    "  --produce-bytes N        bytes a produce channel sends (default 4096)\n"
    "  --produce-pattern TEXT   repeat TEXT (default: byte k is k mod 251)\n"
    "  --produce-file PATH      repeat the bytes of PATH (at most 16 MiB)\n"
    "  --produce-chunk N        payload per produced packet (default: the socket's largest)\n"
    "\n"
    "Credit (one unit is one packet):\n"
    "  --grant N                receive buffers per channel (default 4); the host holds at most\n"
    "                           this much credit, less the packets still being echoed\n"
    "  --open-credit N          credit in the OpenChannel reply (default --grant)\n"
    "  --no-credit-commands     give freed buffers back only in CreditRequest replies and in\n"
    "                           the credit byte of data packets, never by Credit commands\n"
    "  Freed buffers go back to the host in the credit byte of the next data packet of the\n"
    "  channel, else by a Credit command once the host holds no credit or half the buffers\n"
    "  are free, one unanswered Credit command per channel at a time.\n"
    "  The simulator sends data only while it holds the host's credit (OpenChannel, Credit, the\n"
    "  credit byte of host data packets), one unit per packet. Host data without credit gets\n"
    "  Error 1; data for no open channel Error 7; data beyond the socket size Error 5.\n"
    "  Other host mistakes: a command before Init gets Error 4, a command of the wrong length\n"
    "  or an empty transaction packet Error 0, a transaction payload above 64 bytes Error 5,\n"
    "  credit beyond 65535 Error 3. The link stays in step after each. An Error from the host\n"
    "  is logged and ends the link.\n"
    "  Reply results: 0 done, 1 refused (--refuse), 2 peripheral socket 0 or not configured,\n"
    "  3 no such open channel (or another peripheral socket), 4 host socket already open,\n"
    "  0xFF command not supported.\n"
    "\n"
    "Misbehaviour (CMD: init, config, open, close, credit, creditrequest, exit; CMD#K names only\n"
    "the K-th such command of the run, counted over all connections):\n"
    "  --refuse CMD[#K]         answer with result 1; a refused Init leaves the link down, any\n"
    "                           other refused command changes nothing\n"
    "  --late CMD[#K]=MS        answer MS ms late (packets after it wait behind it)\n"
    "  --never CMD[#K]          ignore the command: no answer, no change\n"
    "  --fault KIND[=ARG]       misbehave once per run (repeat --fault for more); when is set\n"
    "                           by the option that follows it:\n"
    "    --after N              after the N-th host packet of the run is answered (0: as soon as\n"
    "                           mode 77 is entered); the default is --after 0\n"
    "    --on CMD[#K]           in place of the reply to that command (the command still acts)\n"
    "   KIND:\n"
    "    error[=CODE]           an Error packet (default code 0)\n"
    "    unexpected             a reply nobody asked for: 00 00 00 08 00 00 83 00\n"
    "    stray-data             a data packet for a host socket with no channel, peripheral\n"
    "                           socket 1, payload \"STRAY\"\n"
    "    big-transaction        a transaction packet with a 65-byte payload (code 0x7E)\n"
    "    big-data               on the first open channel, one byte more than its socket allows\n"
    "    short-length           a header whose length field is 5: 00 00 00 05 00 00\n"
    "    empty                  a transaction packet without payload: 00 00 00 06 00 00\n"
    "    malformed              --on: the reply with one byte too many (length field included);\n"
    "                           --after: a Credit command one byte short (length 10)\n"
    "    drop                   the first half of the packet (--after: 00 00 00), then hang up\n"
    "                           once the host has read it\n"
    "    stall                  the same, then nothing more until the link resets (the host's\n"
    "                           Error, Init or Exit, leaving mode 77, hanging up)\n"
    "    credit-request         a CreditRequest for 0xFFFF on the first open channel\n"
    "    debit[=N]              a Debit of N (default 1) on the first open channel\n"
    "    credit[=N]             a Credit of N (default 1) on the first open channel\n"
    "    raw=HEX                the bytes HEX as they are\n"
    "  --pieces N               split every outgoing packet (faults too) into pieces of N bytes;\n"
    "                           a read never returns bytes of two pieces\n"
    "  --random-pieces N        the same with pieces of random sizes from 1 to N bytes (the\n"
    "                           same sizes in every run)\n"
    "  --piece-delay MS         wait MS ms between those pieces\n"
    "\n"
    "Logging:\n"
    "  --trace                  one decoded line per packet and port event, \"host> \" for what\n"
    "                           the host sent and \"sim>  \" for what the simulator sends\n"
    "  --trace-file PATH        write the trace and the log there instead of standard error\n"
    "                           (the log, of connections, host mistakes and faults, is always\n"
    "                           written; the trace only with --trace)\n"
    "  --help                   this text\n";

// Accepts text only if the whole of it is one number within min..max, both ends included. On
// failure *value keeps what it had.
bool ParseNumber(const std::string& text, long min, long max, long* value) {
  // strtol would stop at once on an empty string with *end already '\0', and the text would pass
  // as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, and "010" gives 8.
  const long parsed = std::strtol(text.c_str(), &end, 0);
  // The check on *end refuses trailing text, so "12ms" fails instead of passing as 12.
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// Splits CMD[#K] at the first '#': "open#3" gives HostCommand::Open with occurrence 3, plain
// "open" gives occurrence 0. K starts at 1, which keeps 0 free to mean that no number was given.
// The occurrence may already be written when the name turns out to be unknown, so the rule is
// usable only on true.
bool ParseCommand(const std::string& text, CommandRule* rule) {
  std::string name = text;
  rule->occurrence = 0;
  const size_t hash = text.find('#');
  if (hash != std::string::npos) {
    name = text.substr(0, hash);
    long occurrence = 0;
    if (!ParseNumber(text.substr(hash + 1), 1, 1000000, &occurrence)) return false;
    rule->occurrence = static_cast<int>(occurrence);
  }
  for (const CommandNameEntry& entry : kCommandNames) {
    if (name == entry.name) {
      rule->command = entry.command;
      return true;
    }
  }
  return false;
}

// Appends the bytes written as hex digits in text. Separators are dropped before the digits are
// paired, so they may stand anywhere: "0a:ff", "0A FF" and "0-aff" all give the two bytes 10 and
// 255. No digits or an odd number of them is refused. All checks come before the first push_back,
// so a failure adds nothing.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char
    // above 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // stoul throws on text that is not a number; it cannot here, as both characters have passed
    // isxdigit.
    bytes->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Applies a list such as "1=echo,2=sink" item by item. Entries before a bad one have already been
// stored when it returns false, which is harmless only because ParseOptions then gives up. If a
// socket is named twice, the later mode stands.
bool ParseSocketModes(const std::string& text, Options& options) {
  size_t start = 0;
  // The comparison is <= so that an empty last item is still looked at. "1=echo," has size 7 and
  // start becomes 7, so the empty item is read, has no '=' and is refused; with < the trailing
  // comma would go unnoticed. Empty text is refused in the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    const size_t equals = item.find('=');
    if (equals == std::string::npos) return false;
    long socket = 0;
    // The number becomes an index into socketModes, so it is bounded before any store. Socket 0
    // cannot be set from here and keeps the mode ParseOptions fills in.
    if (!ParseNumber(item.substr(0, equals), 1, 255, &socket)) return false;
    const std::string mode = item.substr(equals + 1);
    if (mode == "echo") {
      options.socketModes[socket] = SocketMode::Echo;
    } else if (mode == "sink") {
      options.socketModes[socket] = SocketMode::Sink;
    } else if (mode == "produce") {
      options.socketModes[socket] = SocketMode::Produce;
    } else {
      return false;
    }
    // For "1=echo,2=sink" the first comma is at 6, so start becomes 7; the last item ends at 13,
    // the size, and start becomes 14, which ends the loop.
    start = comma + 1;
  }
  return true;
}

// Splits KIND[=ARG] at the first '=' and checks the argument against what that kind takes. Only
// the kind, arg and raw bytes are set here; when the fault strikes is up to ParseOptions.
bool ParseFault(const std::string& text, Fault* fault) {
  const size_t equals = text.find('=');
  // Without '=' equals is npos, and substr(0, npos) is the whole text.
  const std::string name = text.substr(0, equals);
  const std::string arg = equals == std::string::npos ? "" : text.substr(equals + 1);
  bool found = false;
  for (const FaultNameEntry& entry : kFaultNames) {
    if (name == entry.name) {
      fault->kind = entry.kind;
      found = true;
    }
  }
  if (!found) return false;
  long value = 0;
  switch (fault->kind) {
    case FaultKind::Error:
      // A missing argument, or an empty one as in "error=", leaves fault->arg at its initial
      // value.
      if (arg.empty()) return true;
      if (!ParseNumber(arg, 0, 255, &value)) return false;
      fault->arg = static_cast<int>(value);
      return true;
    case FaultKind::Debit:
    case FaultKind::Credit:
      if (arg.empty()) return true;
      if (!ParseNumber(arg, 0, 65535, &value)) return false;
      fault->arg = static_cast<int>(value);
      return true;
    case FaultKind::Raw:
      // The argument is required here, since ParseHex refuses text without digits.
      return ParseHex(arg, &fault->raw);
    default:
      // The remaining kinds take no argument: "stall" passes, "stall=3" is refused. A new kind
      // that takes one needs its own case above.
      return arg.empty();
  }
}

// Appends the file's bytes to *bytes, so the caller must pass an empty vector to get the file
// alone. Unlike the other parsers it writes *error itself, because only it knows whether opening,
// size or emptiness was the trouble. The descriptor is closed on each way out once it is open.
bool ReadProduceFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    // A signal may interrupt the read before any data came; that is no end of file, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
    // Checked after each block instead of asking for the size first, which also bounds input that
    // has no fixed size, such as a pipe. Exactly 16777216 bytes are accepted, one more is refused;
    // the vector may overshoot by at most one 65536-byte buffer before that.
    if (bytes->size() > kMaxProduceFile) {
      close(fd);
      *error = path + " is larger than 16 MiB";
      return false;
    }
  }
  close(fd);
  // The bytes are meant to be repeated, and nothing can be repeated out of an empty pattern.
  if (bytes->empty()) {
    *error = path + " is empty";
    return false;
  }
  return true;
}

}  // namespace

// Points to a constant that lives as long as the program, so callers must not free it.
const char* HelpText() { return kHelp; }

// The reverse of ParseCommand's lookup, by index and without a range check: the command must be
// one of the values the table has a row for.
const char* CommandName(HostCommand command) {
  return kCommandNames[static_cast<size_t>(command)].name;
}

// Returns 0 when the simulator may start, 1 when help was asked for and 2 on a mistake, with the
// message in *error; main turns these into its output and exit status.
int ParseOptions(int argc, char** argv, Options& options, std::string* error) {
  // Defaults go in before the loop so that --socket-mode changes only the sockets it names.
  options.socketModes.fill(SocketMode::Echo);
  options.socketModes[1] = SocketMode::Sink;
  options.socketModes[2] = SocketMode::Echo;
  options.socketModes[3] = SocketMode::Produce;
  // The fault that --after and --on apply to; null until the first --fault, which is how a
  // misplaced one is noticed.
  Fault* lastFault = nullptr;

  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t equals = name.find('=');
    // Both "--name value" and "--name=value" are understood. Only the first '=' splits, so
    // "--late=open#2=100" gives the name "--late" and the value "open#2=100". Arguments that do
    // not begin with "--" stay whole.
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    // Fetches the option's value, from behind the '=' if there was one, else from the next
    // argument. Taking the next argument advances i, so the loop does not read it again as an
    // option. It is taken as it is, even if it begins with "--". Call it at most once for each
    // option, or a second argument is swallowed.
    auto next = [&](std::string* out) {
      if (hasValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // Combines next and ParseNumber and words the error: "--grant 70000" gives "--grant: not a
    // number in 0..65535: 70000". Each limit passed below fits a 32-bit int, so the casts of the
    // result lose nothing; keep to that when adding options.
    auto number = [&](long min, long max, long* out) {
      std::string text;
      if (!next(&text)) return false;
      if (!ParseNumber(text, min, max, out)) {
        *error = name + ": not a number in " + std::to_string(min) + ".." + std::to_string(max) +
                 ": " + text;
        return false;
      }
      return true;
    };
    long n = 0;
    std::string text;

    if (name == "--help" || name == "-h") {
      // Returns at once: arguments after --help are not looked at, but a mistake before it is
      // still reported instead.
      return 1;
    } else if (name == "--socket") {
      if (!next(&options.socketPath)) return 2;
    } else if (name == "--device-id") {
      if (!next(&options.deviceId)) return 2;
    } else if (name == "--device-id-prefix") {
      if (!number(0, 65535, &n)) return 2;
      options.deviceIdPrefix = static_cast<int>(n);
    } else if (name == "--revision") {
      if (!number(0, 255, &n)) return 2;
      options.revision = static_cast<int>(n);
    } else if (name == "--max-packet") {
      // The smallest packet allowed has room for the header and one payload byte.
      if (!number(kHeaderSize + 1, 65535, &n)) return 2;
      // Sets both directions, so order matters: "--max-packet 100 --max-h2p 64" gives 64 and 100,
      // the other way round both end up at 100.
      options.maxH2P = options.maxP2H = static_cast<int>(n);
    } else if (name == "--max-h2p") {
      if (!number(kHeaderSize + 1, 65535, &n)) return 2;
      options.maxH2P = static_cast<int>(n);
    } else if (name == "--max-p2h") {
      if (!number(kHeaderSize + 1, 65535, &n)) return 2;
      options.maxP2H = static_cast<int>(n);
    } else if (name == "--status-level") {
      if (!number(0, 255, &n)) return 2;
      options.statusLevel = static_cast<int>(n);
    } else if (name == "--packet-timeout") {
      if (!number(1, 3600000, &n)) return 2;
      options.packetTimeoutMs = static_cast<int>(n);
    } else if (name == "--socket-mode") {
      if (!next(&text)) return 2;
      if (!ParseSocketModes(text, options)) {
        *error = "--socket-mode: expected P=echo|sink|produce[,...] with P 1..255: " + text;
        return 2;
      }
    } else if (name == "--save") {
      if (!next(&options.saveDir)) return 2;
    } else if (name == "--produce-bytes") {
      if (!number(0, 0x7FFFFFFF, &n)) return 2;
      options.produceBytes = static_cast<uint64_t>(n);
    } else if (name == "--produce-pattern") {
      if (!next(&text)) return 2;
      if (text.empty()) {
        *error = "--produce-pattern: empty pattern";
        return 2;
      }
      // assign replaces what an earlier --produce-pattern or --produce-file left, so the last of
      // them counts.
      options.producePattern.assign(text.begin(), text.end());
    } else if (name == "--produce-file") {
      if (!next(&text)) return 2;
      // ReadProduceFile appends, so an earlier pattern has to go first or the file would be added
      // behind it.
      options.producePattern.clear();
      if (!ReadProduceFile(text, &options.producePattern, error)) return 2;
    } else if (name == "--produce-chunk") {
      // 65529 is the largest packet, 65535, less the 6-byte header.
      if (!number(1, 65529, &n)) return 2;
      options.produceChunk = static_cast<int>(n);
    } else if (name == "--grant") {
      if (!number(0, 65535, &n)) return 2;
      options.grant = static_cast<int>(n);
    } else if (name == "--open-credit") {
      if (!number(0, 65535, &n)) return 2;
      options.openCredit = static_cast<int>(n);
    } else if (name == "--no-credit-commands") {
      options.creditCommands = false;
    } else if (name == "--refuse" || name == "--never") {
      // Both options share one grammar and differ only in the list the rule joins. Repeating them
      // adds rules.
      if (!next(&text)) return 2;
      CommandRule rule;
      if (!ParseCommand(text, &rule)) {
        *error = name + ": unknown command " + text;
        return 2;
      }
      (name == "--refuse" ? options.refuse : options.never).push_back(rule);
    } else if (name == "--late") {
      if (!next(&text)) return 2;
      CommandRule rule;
      // Splits at the last '=', so "open#2=100" gives the command "open#2" and a delay of 100 ms.
      // The delay may be 0 and is at most an hour.
      const size_t at = text.rfind('=');
      long delay = 0;
      if (at == std::string::npos || !ParseCommand(text.substr(0, at), &rule) ||
          !ParseNumber(text.substr(at + 1), 0, 3600000, &delay)) {
        *error = "--late: expected CMD[#K]=MS: " + text;
        return 2;
      }
      rule.delayMs = static_cast<int>(delay);
      options.late.push_back(rule);
    } else if (name == "--fault") {
      if (!next(&text)) return 2;
      Fault fault;
      if (!ParseFault(text, &fault)) {
        *error = "--fault: unknown kind or bad argument: " + text;
        return 2;
      }
      // A fault without --after or --on is due after 0 host packets.
      fault.after = 0;
      options.faults.push_back(fault);
      // Points into the vector, whose push_back may move its elements. It is taken anew after each
      // push, so it stays valid as long as nothing else adds to options.faults.
      lastFault = &options.faults.back();
    } else if (name == "--after") {
      if (!number(0, 0x7FFFFFFF, &n)) return 2;
      if (lastFault == nullptr) {
        *error = "--after must follow a --fault";
        return 2;
      }
      lastFault->after = static_cast<int>(n);
      // --after and --on exclude each other: each undoes what the other set, so the last one given
      // for a fault decides.
      lastFault->onCommand = false;
    } else if (name == "--on") {
      if (!next(&text)) return 2;
      if (lastFault == nullptr) {
        *error = "--on must follow a --fault";
        return 2;
      }
      if (!ParseCommand(text, &lastFault->trigger)) {
        *error = "--on: unknown command " + text;
        return 2;
      }
      // A fault strikes once, so "--on open" means the first open and 0 becomes 1. The rules of
      // --refuse, --never and --late keep the 0.
      if (lastFault->trigger.occurrence == 0) lastFault->trigger.occurrence = 1;
      lastFault->onCommand = true;
      // No count of host packets is -1, which keeps the packet trigger apart from a fault bound to
      // a command.
      lastFault->after = -1;
    } else if (name == "--pieces") {
      if (!number(1, 65535, &n)) return 2;
      options.pieces = static_cast<int>(n);
    } else if (name == "--random-pieces") {
      if (!number(1, 65535, &n)) return 2;
      // Uses the same field as --pieces, here as the upper bound of a random size instead of the
      // fixed size.
      options.pieces = static_cast<int>(n);
      options.randomPieces = true;
    } else if (name == "--piece-delay") {
      if (!number(0, 60000, &n)) return 2;
      options.pieceDelayMs = static_cast<int>(n);
    } else if (name == "--trace") {
      options.trace = true;
    } else if (name == "--trace-file") {
      if (!next(&options.traceFile)) return 2;
    } else if (name == "--once") {
      options.once = true;
    } else if (name == "--no-rings") {
      options.rings = false;
    } else if (name == "--spin") {
      options.spin = true;
    } else if (name == "--grace") {
      if (!number(0, 3600000, &n)) return 2;
      options.graceMs = static_cast<int>(n);
    } else if (name == "--die-with-parent") {
      options.dieWithParent = true;
    } else if (name == "--wire") {
      if (!next(&text)) return 2;
      if (!ParseWirePace(text, &options.wire)) {
        *error = "--wire: expected RATE[,TURNAROUND], e.g. 40MB/s,200us: " + text;
        return 2;
      }
    } else {
      *error = "unknown option " + name + " (see --help)";
      return 2;
    }
    // These options never call next, so a value such as in "--trace=1" would be dropped silently
    // without this check. The flag is already set by now, which does not matter as the parse
    // fails. A new option without a value belongs in this list too.
    if (hasValue && (name == "--trace" || name == "--once" || name == "--die-with-parent" || name == "--no-rings" ||
                     name == "--spin" || name == "--no-credit-commands")) {
      *error = name + " takes no value";
      return 2;
    }
  }
  return 0;
}

}  // namespace tavmux::sim
