#pragma once
// Whatever shows the system's messages to the operator: the dialog's boxes, or the command
// line's output. The library never prints; it hands every text to a sink.

#include <string_view>

namespace quarvel {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // A message of the job (OK only, exclamation icon); returns once the operator closed it.
  virtual void ShowMessage(std::string_view text) = 0;
  // The device-error box: the system's text for a failed device request.
  virtual void ShowDeviceError(std::string_view systemText) = 0;
  // The error box for an error raised inside a handler (e.g. an image that cannot be read).
  virtual void ShowError(std::string_view systemText) = 0;
};

}  // namespace quarvel
