#include "tools/sgitool/Progress.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace sgitool {

namespace {

// Whether a bar stands on stderr's current line, without its newline.
std::atomic<bool> lineOpen{false};

}  // namespace

void ClearProgressLine() {
  if (!lineOpen.exchange(false)) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

ProgressBar::ProgressBar(bool enabled, std::string label)
    : enabled_(enabled), label_(std::move(label)) {}

bool ProgressBar::WantedOnStderr(bool quiet) {
  return !quiet && isatty(STDERR_FILENO);
}

void ProgressBar::Stage(double share, const char* unit) {
  // The previous share is added first, so the new slice starts where the last one ended. With
  // shares 0.25 then 0.75, half of the second stage gives 0.25 + 0.375 = 0.625: permille 625, 18
  // of 30 cells, 62%.
  before_ += share_;
  share_ = share;
  unit_ = unit;
}

void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_ || total == 0) return;
  if (done > total) done = total;
  const double fraction = before_ + share_ * static_cast<double>(done) / static_cast<double>(total);
  const int permille = static_cast<int>(fraction * 1000.0);
  // Redraw when the bar or the count moves visibly, not on every row.
  if (permille == lastPermille_ && done != total && total > 1000 && lineOpen.load()) return;
  lastPermille_ = permille;
  constexpr int Width = 30;
  const int filled = permille * Width / 1000;
  char bar[Width + 1];
  for (int i = 0; i < Width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[Width] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%% %llu/%llu %s\x1b[K", label_.c_str(), bar, permille / 10,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
               unit_);
  std::fflush(stderr);
  drawn_ = true;
  lineOpen.store(true);
}

void ProgressBar::Complete() {
  if (enabled_ && drawn_) {
    constexpr int Width = 30;
    std::fprintf(stderr, "\r%s [%s] 100%%\x1b[K", label_.c_str(), std::string(Width, '#').c_str());
    lineOpen.store(true);
  }
  End();
}

void ProgressBar::End() {
  // A bar that a message cleared and that was not drawn again leaves no
  // line to end.
  if (drawn_ && lineOpen.exchange(false)) std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace sgitool
