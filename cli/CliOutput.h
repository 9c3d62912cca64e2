#pragma once
// How the command line shows what the library reports: the job's messages exactly as worded
// (success on standard output, everything else on standard error), and on a terminal the
// step and the bytes written and verified with their speed.

#include <chrono>
#include <cstdint>
#include <string>

#include "make/JobProgress.h"
#include "storage/MessageSink.h"

namespace quarvel::cli {

inline constexpr char kProgramName[] = "quarvel-cli";

class CliMessages final : public MessageSink {
 public:
  void ShowMessage(std::string_view text) override;
  void ShowDeviceError(std::string_view systemText) override;
  void ShowError(std::string_view systemText) override;
};

class TerminalProgress final : public JobProgress {
 public:
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}
  void SetPosition(int position) override;
  void OnStep(std::string_view description) override;
  void OnBytes(Stage stage, std::uint64_t done, std::uint64_t total) override;
  void Finish();

 private:
  void Draw(const std::string& line);
  bool enabled_;
  int position_ = 0;
  std::string step_;
  std::chrono::steady_clock::time_point stageStart_{};
  Stage stage_ = Stage::Writing;
  bool lineOpen_ = false;
};

// Prints "quarvel-cli: <text>" on standard error.
void PrintError(std::string_view text);

// "1.5 GiB", "300.0 MiB", ...
std::string HumanSize(std::uint64_t bytes);

}  // namespace quarvel::cli
