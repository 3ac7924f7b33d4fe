// One progress bar for a whole job on stderr, only when stderr is a
// terminal: the rows of the image file read or written beside the module,
// and the module's planes, as shares of one bar.
#pragma once

#include <cstdint>
#include <string>

namespace sgitool {

// Clears a bar drawn on stderr's line, so that a message printed next has
// the line to itself; the bar is drawn again at its next update.
void ClearProgressLine();

class ProgressBar {
 public:
  // `enabled` false draws nothing. `label` leads the line ("decoding").
  ProgressBar(bool enabled, std::string label);
  ~ProgressBar() { End(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The job runs in stages of these shares of the bar, in order; a stage
  // reports its own done/total. `unit` names what it counts ("rows",
  // "planes").
  void Stage(double share, const char* unit);
  void Update(uint64_t done, uint64_t total);
  // Draws the full bar (the job succeeded) and ends the line.
  void Complete();
  // Ends the line, if one was drawn.
  void End();

  static bool WantedOnStderr(bool quiet);

 private:
  bool enabled_;
  std::string label_;
  double before_ = 0;  // the shares of the finished stages
  double share_ = 0;
  const char* unit_ = "";
  int lastPermille_ = -1;
  bool drawn_ = false;
};

}  // namespace sgitool
