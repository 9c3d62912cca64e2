/*
 * Runs one Make against the card. It refuses early when no drive is listed, no boot path is stored
 * or a checked image fails to open. It then partitions, formats and writes each slot in profile
 * order, moving the bar to 0, 20, 50 and 100. Every way out releases the card handles, and a
 * HandlerError raised along the way becomes an error box with the Raised outcome.
 */
#include "make/MakeJob.h"

#include <string>

#include "make/Messages.h"
#include "make/SectorImageWriter.h"
#include "storage/DeviceErrors.h"
#include "storage/PartitionLayout.h"

namespace quarvel {
namespace {

// Opens the file as the writer does and closes it at once.
bool ImageOpens(StorageLayer& storage, const std::string& path) {
  DeviceHandle handle = kNoHandle;
  if (!storage.OpenImageFile(path, handle)) return false;
  (void)storage.Close(handle);
  return true;
}

// The message is shown before the handles are released, so the card stays held while the failure
// box is up.
MakeOutcome Fail(const MakeContext& c, std::string_view message, MakeOutcome outcome) {
  c.sink.ShowMessage(message);
  ReleaseCardHandles(c.storage, c.handles);
  return outcome;
}

MakeOutcome RunSteps(const MakeContext& c, const MakeRequest& request) {
  const ProfileInfo& profile = InfoOf(request.profile);

  if (c.driveList.GetCount() <= 0) return Fail(c, messages::kFindSdDrive, MakeOutcome::CheckFailed);
  if (request.paths.boot.empty()) return Fail(c, messages::kSelectFile, MakeOutcome::CheckFailed);

  c.progress.OnStep("Checking image files");
  // Every checked file is opened before the card is touched, so a file that fails here leaves the
  // card unchanged.
  for (const ImageSlot* slot : OpenChecksOf(request.profile)) {
    if (!ImageOpens(c.storage, request.paths[slot->role])) {
      return Fail(c, slot->openFailureMessage, MakeOutcome::CheckFailed);
    }
  }

  c.progress.SetPosition(0);
  c.progress.OnStep("Partitioning the card");
  if (!InitDisk(c.storage, c.driveList, c.identities, c.handles)) {
    return Fail(c, messages::kInitDiskFail, MakeOutcome::InitDiskFailed);
  }
  c.progress.SetPosition(20);

  c.progress.OnStep("Formatting the partition as FAT32");
  const bool formatted = FormatCard(c.storage, c.handles.physicalDrive, request.format);
  // A format failure is reported but does not stop the job: the images are still written, and the
  // outcome records the failure.
  if (!formatted) c.sink.ShowMessage(messages::kFormatFail);
  c.progress.SetPosition(50);

  ImageWriteOptions writeOptions;
  writeOptions.verify = request.verify;
  writeOptions.progress = &c.progress;
  for (const ImageSlot& slot : profile.slots) {
    const std::string& path = request.paths[slot.role];
    // Only MBoot carries this flag, so a WinceWm boot file without a companion simply skips that
    // slot.
    if (slot.writtenOnlyWhenPathSet && path.empty()) continue;
    c.progress.OnStep(std::string("Writing ") + std::string(RoleName(slot.role)) + " at sector " +
                      std::to_string(slot.startSector));
    if (!WriteImage(c.storage, c.sink, c.handles.physicalDrive, path, slot.startSector,
                    profile.placement, writeOptions)) {
      return Fail(c, slot.writeFailureMessage, MakeOutcome::WriteFailed);
    }
  }

  c.progress.SetPosition(100);
  c.sink.ShowMessage(messages::kMakeSuccess);  // the card stays held while the box is open
  ReleaseCardHandles(c.storage, c.handles);
  return formatted ? MakeOutcome::Succeeded : MakeOutcome::SucceededButFormatFailed;
}

}  // namespace

MakeOutcome OnMake(const MakeContext& context, const MakeRequest& request) {
  try {
    return RunSteps(context, request);
  } catch (const HandlerError& error) {
    ReleaseCardHandles(context.storage, context.handles);
    context.sink.ShowError(error.what());
    return MakeOutcome::Raised;
  }
}

}  // namespace quarvel
