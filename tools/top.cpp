// top: the links and channels of the namespace, refreshed, with rates worked out from the
// module's counters, credit and ring fill as bars, and the last failure. Drawn with ncurses;
// one frame of plain text when standard output is not a terminal.
#include <curses.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "commands.h"
#include "cups_uri.h"
#include "host_core.h"
#include "snapshot_text.h"

namespace tavmux::host {

namespace {

// The "s" key steps through these by number and wraps at kSortCount, so the values must run from 0
// without gaps and the count must change with them.
enum class SortBy { Channel, OutRate, InRate };
constexpr int kSortCount = 3;
const char* SortName(SortBy sort) {
  switch (sort) {
    case SortBy::OutRate: return "out rate";
    case SortBy::InRate: return "in rate";
    default: return "channel";
  }
}

// A channel is the same one from frame to frame while its id, generation and opener stay.
using ChannelKey = std::tuple<uint16_t, uint16_t, int32_t>;
ChannelKey KeyOf(const TavmuxChannelView& c) { return {c.channelId, c.generation, c.openerPid}; }

struct Rates {
  double out = 0;  // bytes per second
  double in = 0;
};

struct Frame {
  TavmuxSnapshot snapshot{};
  // 0 until Take has run; Advance reads that as "no snapshot yet" and then keeps nothing as the
  // previous frame.
  uint64_t atMs = 0;
};

// What one refresh shows: the rates between two snapshots, and the credit each channel held
// at most so far (the full length of its credit bar).
struct View {
  Frame previous;
  Frame current;
  bool havePrevious = false;
  // Outlives the single frames, which hold only the present credit. Layout raises the entries
  // while it builds the rows, which is why it takes the view as non-const.
  std::map<ChannelKey, uint16_t> creditHigh;
  SortBy sort = SortBy::Channel;
  int port = -1;  // -1: every port
};

// A counter that went backwards, as after a restart from zero, gives 0; the unsigned subtraction
// would otherwise wrap to a huge rate. Two frames with the same time give 0 instead of a division
// by zero. Example: from 2000 to 5000 bytes in 1500 ms is 3000 * 1000 / 1500 = 2000 bytes per
// second.
double PerSecond(uint64_t now, uint64_t before, uint64_t ms) {
  if (ms == 0 || now < before) return 0;
  return static_cast<double>(now - before) * 1000.0 / static_cast<double>(ms);
}

Rates ChannelRates(const View& view, const TavmuxChannelView& c) {
  if (!view.havePrevious) return {};
  const uint64_t ms = view.current.atMs - view.previous.atMs;
  for (const TavmuxChannelView& p : view.previous.snapshot.channels) {
    // Matched by key and not by slot, so a slot taken over by another channel does not give a rate
    // across two unrelated counters. Free slots are skipped whatever key they still hold.
    if (p.inUse != 0 && KeyOf(p) == KeyOf(c)) return {PerSecond(c.bytesOut, p.bytesOut, ms), PerSecond(c.bytesIn, p.bytesIn, ms)};
  }
  // Opened since the last frame: everything it moved came within the interval.
  return {PerSecond(c.bytesOut, 0, ms), PerSecond(c.bytesIn, 0, ms)};
}

Rates PortRates(const View& view, int index) {
  if (!view.havePrevious) return {};
  const uint64_t ms = view.current.atMs - view.previous.atMs;
  const TavmuxPortView& now = view.current.snapshot.ports[index];
  const TavmuxPortView& before = view.previous.snapshot.ports[index];
  return {PerSecond(now.bytesOut, before.bytesOut, ms), PerSecond(now.bytesIn, before.bytesIn, ms)};
}

std::string Rate(double bytesPerSecond) {
  return Bytes(static_cast<uint64_t>(std::llround(bytesPerSecond))) + "/s";
}

// The width of a channel row without its two bars.
constexpr int kColumnsWithoutBars = 80;

// " [###...]", or nothing when there is no room for a bar.
std::string Bar(double fraction, int width) {
  if (width <= 0) return "";
  // Keeps full within 0 to width; beyond it, width - full would turn negative and become a huge
  // string length in the cast. With fraction 0.5 and width 9, 4.5 rounds to 5 marks and 4 dots
  // remain.
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int full = static_cast<int>(std::lround(fraction * width));
  return " [" + std::string(static_cast<size_t>(full), '#') + std::string(static_cast<size_t>(width - full), '.') + "]";
}

// One line of the view with how it is to be drawn.
enum class Tone { Plain, Title, Good, Alarm, Dim };
struct Line {
  std::string text;
  Tone tone = Tone::Plain;
};

std::vector<Line> Layout(View& view, int width) {
  const TavmuxSnapshot& s = view.current.snapshot;
  std::vector<Line> lines;
  // The clock is that of the drawing, not of the snapshot: a key press redraws with a newer time
  // over the same figures.
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  lines.push_back({fmt::format("tavmux top  {:02d}:{:02d}:{:02d}  {} channels open  sort: {}  port: {}", parts.tm_hour,
                               parts.tm_min, parts.tm_sec, s.openChannels, SortName(view.sort),
                               view.port < 0 ? "all" : s.ports[view.port].name),
                   Tone::Title});
  // The bars share what the other columns leave; on a narrow terminal there are none.
  int barWidth = std::min((width - kColumnsWithoutBars) / 2 - 3, 20);
  // At 94 columns the sum is 14 / 2 - 3 = 4, the shortest bar drawn; at 93 it is 3, which becomes
  // 0 for no bars. From 126 columns on, the width stays at 20.
  if (barWidth < 4) barWidth = 0;
  for (int index = 0; index < TAVMUX_SNAPSHOT_PORTS; ++index) {
    if (view.port >= 0 && view.port != index) continue;
    const TavmuxPortView& p = s.ports[index];
    const Rates rates = PortRates(view, index);
    lines.push_back({"", Tone::Plain});
    std::string state = p.linkUp != 0 ? "link up " + Duration(p.linkUpForMs) : "link down";
    Tone tone = p.linkUp != 0 ? Tone::Good : Tone::Dim;
    // The order matters: offline replaces the link text and its tone, while an overdue reply is
    // added to whatever text stands by then.
    if (p.offline != 0) {
      state = "OFFLINE for " + Duration(p.offlineForMs);
      tone = Tone::Alarm;
    }
    if (PeerNotAnswering(p, s.packetTimeoutMs)) {
      state += ", PEER NOT ANSWERING (" + CommandName(p.awaitedReply) + " reply, " + Duration(p.awaitedForMs) + ")";
      tone = Tone::Alarm;
    }
    lines.push_back({fmt::format("{}  {}  {}  out {} in {}  resets {} failures {}", p.name, state,
                                 p.backEnd[0] != '\0' ? OneLine(p.backEnd, 80) : "(not mapped)", Rate(rates.out),
                                 Rate(rates.in), p.resets, p.failures),
                     tone});
    if (p.lastFailure != TAVMUX_FAILURE_NONE) {
      lines.push_back({"    last failure: " + FailureText(p.lastFailure, p.lastFailureDetail) + ", " +
                           Duration(p.lastFailureAgoMs) + " ago",
                       Tone::Alarm});
    }
    struct Row {
      // Points into view.current.snapshot, so the rows are good only while that frame stays
      // unchanged; Layout does not alter it.
      const TavmuxChannelView* channel;
      Rates rates;
    };
    std::vector<Row> rows;
    for (const TavmuxChannelView& c : s.channels) {
      if (c.inUse != 0 && c.port == index) rows.push_back({&c, ChannelRates(view, c)});
    }
    // Stable, so channels with equal rates, such as several idle ones at 0, keep their order in
    // the snapshot and do not trade places for no reason.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      switch (view.sort) {
        case SortBy::OutRate: return a.rates.out > b.rates.out;
        case SortBy::InRate: return a.rates.in > b.rates.in;
        default: return a.channel->channelId < b.channel->channelId;
      }
    });
    if (rows.empty()) {
      lines.push_back({"    no channels", Tone::Dim});
      continue;
    }
    // The widths must agree with the rows below. A credit cell is 3 digits, " [", the bar and "]",
    // so barWidth + 6; the ring cell has a "%" more, so barWidth + 7. Without bars, 6 and 4 fit
    // the headings.
    lines.push_back({fmt::format("    {:<6} {:<6} {:<5} {:>12} {:>12} {:<{}} {:<{}} {:>5} {:>8}", "CHAN", "KIND",
                                 "PAIR", "OUT", "IN", "CREDIT", barWidth == 0 ? 6 : barWidth + 6, "RING",
                                 barWidth == 0 ? 4 : barWidth + 7, "QUEUE", "OPENER"),
                     Tone::Title});
    for (const Row& row : rows) {
      const TavmuxChannelView& c = *row.channel;
      // The first sight of a channel creates its entry at 0. After the max below, high is 0 only
      // if the channel has had no credit in a frame laid out so far, and the bar then avoids
      // dividing by it. With 3 credits against a high of 12, a bar of 20 shows 5 marks.
      uint16_t& high = view.creditHigh[KeyOf(c)];
      high = std::max(high, c.sendCredit);
      const std::string credit =
          fmt::format("{:>3}{}", c.sendCredit, Bar(high == 0 ? 0.0 : static_cast<double>(c.sendCredit) / high, barWidth));
      const std::string ring =
          fmt::format("{:>3}%{}", c.ringSize == 0 ? 0 : c.ringFill * 100 / c.ringSize,
                      Bar(c.ringSize == 0 ? 0.0 : static_cast<double>(c.ringFill) / c.ringSize, barWidth));
      const bool stuck = CreditStuck(c);
      lines.push_back({fmt::format("    0x{:04x} {:<6} {:02x}/{:02x} {:>12} {:>12} {:<{}} {:<{}} {:>5} {:>8}{}", c.channelId,
                                   c.kind == TAVMUX_KIND_STREAM ? "stream" : "packet", c.hostSocket, c.peerSocket,
                                   Rate(row.rates.out), Rate(row.rates.in), credit, barWidth == 0 ? 6 : barWidth + 6, ring,
                                   barWidth == 0 ? 4 : barWidth + 7,
                                   c.queuedPackets, c.openerPid, c.openerAlive != 0 ? "" : " (gone)"),
                       stuck ? Tone::Alarm : Tone::Plain});
      if (stuck) lines.push_back({"      CREDIT STUCK: nothing sent for " + Duration(c.lastSendAgoMs), Tone::Alarm});
    }
  }
  return lines;
}

bool Take(Frame& frame) {
  frame.atMs = NowMs();
  return TakeSnapshot(frame.snapshot);
}

bool Advance(View& view) {
  // The current frame is saved before Take overwrites it. The first call of Take must come before
  // Advance, or there is nothing to compare with and the rates stay 0.
  if (view.current.atMs != 0) {
    view.previous = view.current;
    view.havePrevious = true;
  }
  return Take(view.current);
}

constexpr const char* kKeysHelp = "q quit  s sort  p next port  1-3 that port  a all ports";

void DrawScreen(const std::vector<Line>& lines, bool color) {
  erase();
  const int rows = LINES;
  const int cols = COLS;
  // The last row holds the keys; the view takes the rows above it.
  for (int i = 0; i < static_cast<int>(lines.size()) && i < rows - 1; ++i) {
    const Line& line = lines[static_cast<size_t>(i)];
    // Without color, only titles and alarms stand out, both in bold; Good and Dim are drawn as
    // plain text.
    attr_t attributes = A_NORMAL;
    if (line.tone == Tone::Title) attributes = A_BOLD;
    if (color) {
      if (line.tone == Tone::Good) attributes = COLOR_PAIR(1);
      if (line.tone == Tone::Alarm) attributes = COLOR_PAIR(2) | A_BOLD;
      if (line.tone == Tone::Dim) attributes = A_DIM;
    } else if (line.tone == Tone::Alarm) {
      attributes = A_BOLD;
    }
    attron(attributes);
    // The limit of cols cuts a long line at the right edge; without it the text would wrap onto
    // the row below.
    mvaddnstr(i, 0, line.text.c_str(), cols);
    attroff(attributes);
  }
  attron(A_REVERSE);
  mvaddnstr(rows - 1, 0, kKeysHelp, cols);
  attroff(A_REVERSE);
  refresh();
}

// True when a key asked to quit.
bool HandleKey(View& view, int key) {
  switch (key) {
    case 'q': case 'Q': return true;
    case 's': view.sort = static_cast<SortBy>((static_cast<int>(view.sort) + 1) % kSortCount); break;
    // Goes from all ports (-1) to port 0, then onward, and from the last port back to all.
    case 'p': view.port = view.port + 1 >= TAVMUX_SNAPSHOT_PORTS ? -1 : view.port + 1; break;
    // The index goes straight into the snapshot's port array, so these keys need at least three
    // ports there.
    case '1': case '2': case '3': view.port = key - '1'; break;
    case 'a': view.port = -1; break;
    default: break;
  }
  return false;
}

int RunText(View& view, const TopOptions& options) {
  if (!Take(view.current)) return EX_UNAVAILABLE;
  // Two snapshots one interval apart, so that even one frame shows rates.
  usleep(static_cast<useconds_t>(options.interval * 1e6));
  if (!Advance(view)) return EX_UNAVAILABLE;
  // At 160 columns the bars get their full 20 characters. Tones are dropped, so alarms show by
  // their wording alone.
  for (const Line& line : Layout(view, 160)) std::printf("%s\n", line.text.c_str());
  return EX_OK;
}

}  // namespace

int RunTop(const TopOptions& options) {
  View view;
  view.port = PortIndex(options.port);
  if (isatty(STDOUT_FILENO) == 0) return RunText(view, options);
  // Taken before ncurses starts, so that the reason for a failure appears on the normal screen.
  if (!Take(view.current)) return EX_UNAVAILABLE;
  if (initscr() == nullptr) return Fail(EX_UNAVAILABLE, "cannot draw on this terminal");
  const char* noColor = std::getenv("NO_COLOR");
  const bool color = (noColor == nullptr || noColor[0] == '\0') && has_colors();
  if (color) {
    start_color();
    // Needed for the -1 in the pairs below, which stands for the terminal's own background.
    use_default_colors();
    init_pair(1, COLOR_GREEN, -1);
    init_pair(2, COLOR_RED, -1);
  }
  cbreak();
  noecho();
  // Turns arrow and function keys into single codes; otherwise their escape sequences would arrive
  // as separate characters.
  keypad(stdscr, TRUE);
  curs_set(0);
  const int intervalMs = static_cast<int>(options.interval * 1000);
  uint64_t frames = 0;
  bool quit = false;
  bool lost = false;  // the module stopped giving snapshots
  // No previous frame exists yet, so this first drawing shows all rates as 0.
  DrawScreen(Layout(view, COLS), color);
  uint64_t nextMs = NowMs() + static_cast<uint64_t>(intervalMs);
  while (!quit) {
    const uint64_t now = NowMs();
    // Waits only for what is left until the next refresh, so key presses do not put it off. A
    // deadline already past gives 0; the unsigned difference would wrap, and a negative time-out
    // would block without end.
    timeout(now >= nextMs ? 0 : static_cast<int>(nextMs - now));
    const int key = getch();
    // ERR here means that the wait ran out, which is the time for a new snapshot. A key only
    // changes the view and redraws the same one.
    if (key == ERR) {
      if (!Advance(view)) {
        lost = true;
        break;
      }
      nextMs = NowMs() + static_cast<uint64_t>(intervalMs);
      ++frames;
      // Setting quit still lets the drawing below run, so the last snapshot is seen. The first
      // drawing is not counted: 3 iterations mean that one and three refreshes. 0 sets no limit.
      if (options.iterations != 0 && frames >= options.iterations) quit = true;
    } else {
      quit = HandleKey(view, key);  // KEY_RESIZE and the rest: drawn again at the new size
    }
    DrawScreen(Layout(view, COLS), color);
  }
  // Both ways out of the loop pass here, so the terminal is restored after a lost module as well
  // as after a quit.
  endwin();
  return lost ? EX_UNAVAILABLE : EX_OK;
}

}  // namespace tavmux::host
