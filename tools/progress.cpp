#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace tavmux::host {

namespace {

constexpr int kBarWidth = 24;
constexpr double kMiB = 1024.0 * 1024.0;

double SecondsOf(const Progress& progress) {
  return static_cast<double>(NowMs() - progress.startMs) / 1000.0;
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

double RateMiBs(const Progress& progress) {
  const double seconds = SecondsOf(progress);
  if (seconds <= 0.0) return 0.0;
  return static_cast<double>(progress.bytes) / kMiB / seconds;
}

std::string ProgressLine(const Progress& progress) {
  const double rate = RateMiBs(progress);
  if (progress.total == 0) {
    return fmt::format("{}  {:.2f} MiB/s  {:.0f} s", HumanBytes(static_cast<double>(progress.bytes)),
                       rate, SecondsOf(progress));
  }
  const double fraction =
      std::min(1.0, static_cast<double>(progress.bytes) / static_cast<double>(progress.total));
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  const double left = static_cast<double>(progress.total - std::min(progress.total, progress.bytes));
  const std::string eta =
      rate > 0.0 ? fmt::format("{:.0f} s left", left / kMiB / rate) : std::string("-- s left");
  return fmt::format("[{}] {:3.0f}%  {} / {}  {:.2f} MiB/s  {}", bar, fraction * 100.0,
                     HumanBytes(static_cast<double>(progress.bytes)),
                     HumanBytes(static_cast<double>(progress.total)), rate, eta);
}

ProgressSink TerminalProgress() {
  return [](const Progress& progress, bool last) {
    std::fprintf(stderr, "\r\033[K%s", ProgressLine(progress).c_str());
    if (last) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  };
}

std::string SummaryLine(const char* verb, const Progress& progress, const std::string& where,
                        const char* direction) {
  const std::string packets =
      progress.packets != 0 && std::string(verb) == "received"
          ? fmt::format(" in {} piece{}", progress.packets, progress.packets == 1 ? "" : "s")
          : std::string();
  return fmt::format("{} {} bytes ({}){} {} {} in {:.2f} s, {:.2f} MiB/s", verb, progress.bytes,
                     HumanBytes(static_cast<double>(progress.bytes)), packets, direction, where,
                     SecondsOf(progress), RateMiBs(progress));
}

}  // namespace tavmux::host
