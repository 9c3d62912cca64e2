/*
 * Shows library reports on the terminal. Job messages go to standard error, except the exact
 * make-success text, which goes to standard output. Every message first erases any progress line.
 * TerminalProgress redraws a single standard-error line in place with the percentage, the step and
 * the bytes done with their speed, and Finish erases that line. Drawing happens only when the
 * progress object was enabled.
 */
#include "cli/CliOutput.h"

#include <cstdio>
#include <iostream>

#include "cli/Platform.h"
#include "make/Messages.h"

namespace quarvel::cli {

namespace {
// A message starts on a clean line even while a progress line is drawn.
void ClearProgressLine() {
  // "\r" returns to the line's start and "\033[K" erases to its end; a redirected standard error
  // never receives these codes.
  if (StderrIsTerminal()) std::cerr << "\r\033[K";
}
}  // namespace

void CliMessages::ShowMessage(std::string_view text) {
  ClearProgressLine();
  if (text == messages::kMakeSuccess) {
    std::cout << text << std::endl;
  } else {
    std::cerr << text << std::endl;
  }
}

void CliMessages::ShowDeviceError(std::string_view systemText) {
  ClearProgressLine();
  std::cerr << kProgramName << ": device error: " << systemText << std::endl;
}

void CliMessages::ShowError(std::string_view systemText) {
  ClearProgressLine();
  std::cerr << kProgramName << ": error: " << systemText << std::endl;
}

void PrintError(std::string_view text) { std::cerr << kProgramName << ": " << text << std::endl; }

std::string HumanSize(std::uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Divides by 1024 until below 1024 or at TiB: 1,572,864 bytes becomes 1536 KiB, then "1.5 MiB";
  // 512 bytes stays "512 B" without decimals.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

void TerminalProgress::Draw(const std::string& line) {
  if (!enabled_) return;
  std::cerr << "\r\033[K" << line << std::flush;
  // Records that a line is drawn, so Finish erases only when something is on screen.
  lineOpen_ = true;
}

void TerminalProgress::SetPosition(int position) {
  position_ = position;
  Draw("[" + std::to_string(position_) + "%] " + step_);
}

void TerminalProgress::OnStep(std::string_view description) {
  step_ = std::string(description);
  // A new step restarts the speed clock and returns to the writing stage.
  stageStart_ = std::chrono::steady_clock::now();
  stage_ = Stage::Writing;
  Draw("[" + std::to_string(position_) + "%] " + step_);
}

void TerminalProgress::OnBytes(Stage stage, std::uint64_t done, std::uint64_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Switching from writing to verifying restarts the clock, so the verify speed is not averaged
  // over the write time.
  if (stage != stage_) {
    stage_ = stage;
    stageStart_ = now;
  }
  const double seconds = std::chrono::duration<double>(now - stageStart_).count();
  std::string line = "[" + std::to_string(position_) + "%] " + step_ + ": " +
                     (stage == Stage::Writing ? "written " : "verified ") + HumanSize(done) +
                     " of " + HumanSize(total);
  // Under 50 ms the speed is left out; later, 8 MiB done in 0.5 s shows "(16.0 MiB/s)".
  if (seconds > 0.05) {
    line += " (" + HumanSize(static_cast<std::uint64_t>(static_cast<double>(done) / seconds)) + "/s)";
  }
  Draw(line);
}

void TerminalProgress::Finish() {
  if (enabled_ && lineOpen_) std::cerr << "\r\033[K" << std::flush;
  lineOpen_ = false;
}

}  // namespace quarvel::cli
