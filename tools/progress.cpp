#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>

namespace tavmux::host {

namespace {

constexpr int kBarWidth = 24;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kDefaultColumns = 80;

uint64_t StartUs(const Progress& progress) {
  return progress.startUs != 0 ? progress.startUs : progress.startMs * 1000u;
}

// Seconds since the start, on the fine clock.
double SecondsOf(const Progress& progress) {
  return static_cast<double>(NowUs() - StartUs(progress)) / 1e6;
}

// Seconds from the start to the last bytes moved: a receive that ended by waiting in vain
// for more does not count the wait.
double SecondsMoving(const Progress& progress) {
  if (progress.lastUs == 0) return 0.0;
  return static_cast<double>(progress.lastUs - std::min(progress.lastUs, StartUs(progress))) / 1e6;
}

double Rate(uint64_t bytes, double seconds) {
  return seconds > 0.0 ? static_cast<double>(bytes) / kMiB / seconds : 0.0;
}

std::size_t TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// A terminal that says it knows no control sequences.
bool DumbTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

}  // namespace

bool WantProgressBar(bool quiet) {
  if (quiet) return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && noColor[0] != '\0') return false;
  return isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

std::string HumanBytes(double bytes) {
  if (bytes < 1024.0) return fmt::format("{:.0f} B", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KiB", bytes / 1024.0);
  if (bytes < kMiB * 1024.0) return fmt::format("{:.1f} MiB", bytes / kMiB);
  return fmt::format("{:.2f} GiB", bytes / kMiB / 1024.0);
}

double RateMiBs(const Progress& progress) { return Rate(progress.bytes, SecondsOf(progress)); }

std::string ProgressLine(const Progress& progress, std::size_t columns) {
  const double rate = RateMiBs(progress);
  const std::string done = HumanBytes(static_cast<double>(progress.bytes));
  std::string line;
  if (progress.total == 0) {
    line = fmt::format("{}  {:.2f} MiB/s  {:.0f} s", done, rate, SecondsOf(progress));
  } else {
    const double fraction =
        std::min(1.0, static_cast<double>(progress.bytes) / static_cast<double>(progress.total));
    const double left = static_cast<double>(progress.total - std::min(progress.total, progress.bytes));
    const std::string eta =
        rate > 0.0 ? fmt::format("{:.0f} s left", left / kMiB / rate) : std::string("-- s left");
    const std::string figures =
        fmt::format("{:3.0f}%  {} / {}  {:.2f} MiB/s  {}", fraction * 100.0, done,
                    HumanBytes(static_cast<double>(progress.total)), rate, eta);
    // The bar takes what the figures leave of the line, up to its full width; on a narrow
    // terminal it goes first.
    const std::size_t room = columns > figures.size() + 4 ? columns - figures.size() - 4 : 0;
    const auto width = static_cast<int>(std::min<std::size_t>(room, kBarWidth));
    line = figures;
    if (width >= 8) {
      const int filled = static_cast<int>(fraction * width);
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(width - filled), '.');
      line = "[" + bar + "] " + figures;
    }
  }
  // Never as wide as the terminal: a line that fills the last column wraps on some.
  if (columns > 1 && line.size() > columns - 1) line.resize(columns - 1);
  return line;
}

ProgressSink TerminalProgress() {
  const bool dumb = DumbTerminal();
  auto shown = std::make_shared<std::size_t>(0);  // the length of the line on the screen
  auto draw = [dumb, shown](const std::string& line) {
    if (dumb) {
      // No erase sequence: blanks over what the line before left.
      const std::size_t blanks = *shown > line.size() ? *shown - line.size() : 0;
      std::fprintf(stderr, "\r%s%s", line.c_str(), std::string(blanks, ' ').c_str());
      if (line.empty()) std::fputc('\r', stderr);  // cleared: the summary starts at the left
    } else {
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
    }
    *shown = line.size();
  };
  return [draw](const Progress& progress, bool last) {
    // The last state is shown too, then the line is cleared for the summary.
    draw(ProgressLine(progress, TerminalColumns()));
    if (last) draw("");
    std::fflush(stderr);
  };
}

std::string SummaryLine(const char* verb, const Progress& progress, const std::string& where,
                        const char* direction) {
  const std::string packets =
      progress.packets != 0 && std::string(verb) == "received"
          ? fmt::format(" in {} piece{}", progress.packets, progress.packets == 1 ? "" : "s")
          : std::string();
  // The time the bytes took: from the start to the last of them.
  const double seconds = SecondsMoving(progress);
  return fmt::format("{} {} byte{} ({}){} {} {} in {:.4f} s, {:.2f} MiB/s", verb, progress.bytes,
                     progress.bytes == 1 ? "" : "s", HumanBytes(static_cast<double>(progress.bytes)),
                     packets, direction, where, seconds, Rate(progress.bytes, seconds));
}

}  // namespace tavmux::host
