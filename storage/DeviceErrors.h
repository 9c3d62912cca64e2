#pragma once

#include <stdexcept>
#include <string>

#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

namespace quarvel {

// Shows the system's text for a failed device request's error code.
void ReportDeviceError(StorageLayer& storage, MessageSink& sink, int error);

// An error raised on purpose to leave a handler at once (an image file that cannot be read,
// no card selected). The handler's caller shows `what()` in the error box.
class HandlerError : public std::runtime_error {
 public:
  HandlerError(int error, const std::string& systemText)
      : std::runtime_error(systemText), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

}  // namespace quarvel
