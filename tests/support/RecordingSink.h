/*
 * Test doubles that keep, in order, every message, device error and error shown and every progress
 * position set, for tests to check afterwards.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "make/JobProgress.h"
#include "storage/MessageSink.h"

namespace quarvel::testing {

// Records every message the system shows, in order.
class RecordingSink final : public MessageSink {
 public:
  void ShowMessage(std::string_view text) override {
    messages.emplace_back(text);
    // The callback runs after the text is stored, so it already finds it in messages; it runs only
    // for plain messages.
    if (onMessage) onMessage(text);
  }
  void ShowDeviceError(std::string_view text) override { deviceErrors.emplace_back(text); }
  void ShowError(std::string_view text) override { errors.emplace_back(text); }

  std::vector<std::string> messages;
  std::vector<std::string> deviceErrors;
  std::vector<std::string> errors;
  std::function<void(std::string_view)> onMessage;
};

class RecordingProgress final : public JobProgress {
 public:
  void SetPosition(int position) override { positions.push_back(position); }
  std::vector<int> positions;
};

}  // namespace quarvel::testing
