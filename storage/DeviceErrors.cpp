/*
 * Shows a device error code's system text through the message sink.
 */
#include "storage/DeviceErrors.h"

namespace quarvel {

void ReportDeviceError(StorageLayer& storage, MessageSink& sink, int error) {
  sink.ShowDeviceError(storage.ErrorText(error));
}

}  // namespace quarvel
