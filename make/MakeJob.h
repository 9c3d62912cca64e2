#pragma once
// The Make job: checks that a card is listed and the profile's images open, prepares the card,
// formats its partition, writes every image of the profile and reports the outcome.

#include "make/BoardProfiles.h"
#include "make/JobProgress.h"
#include "make/StoredPaths.h"
#include "storage/CardFormatter.h"
#include "storage/CardHandles.h"
#include "storage/DriveList.h"
#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

namespace quarvel {

enum class MakeOutcome {
  CheckFailed,     // no card listed, no boot file, or an image that does not open
  InitDiskFailed,  // "Init Disk Fail!!!!"
  WriteFailed,     // a slot's write-failure message
  Raised,          // an error raised inside an operation, shown in the error box
  Succeeded,       // "Make Success!!!!"
  SucceededButFormatFailed,  // "Format Fail!!!!", then the images and "Make Success!!!!"
};

struct MakeContext {
  StorageLayer& storage;
  MessageSink& sink;
  JobProgress& progress;
  const DriveListControl& driveList;
  const CardIdentities& identities;
  CardHandles& handles;
};

struct MakeRequest {
  BoardProfile profile = BoardProfile::AndroidQv8;
  StoredPaths paths;
  bool verify = true;
  FormatOptions format;
};

// Runs one Make. The card handles are given back before it returns: after success once the
// success box was closed, after a failure at once.
MakeOutcome OnMake(const MakeContext& context, const MakeRequest& request);

}  // namespace quarvel
