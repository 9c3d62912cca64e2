#include "storage/CardHandles.h"

#include "storage/DeviceErrors.h"

namespace quarvel {

bool OpenCardHandles(StorageLayer& storage, const DriveListControl& driveList,
                     const CardIdentities& identities, CardHandles& handles) {
  const int selected = driveList.GetCurSel();
  if (selected < 0) {
    const int error = storage.InvalidArgumentError();
    throw HandlerError(error, storage.ErrorText(error));
  }
  const std::string volumePath = driveList.GetItemText(selected);

  if (!storage.OpenVolume(volumePath, handles.volume)) {
    handles.volume = kNoHandle;
    return false;
  }

  // Names move when cards are swapped: refuse a card that is not the one listed, before
  // anything is unmounted or written.
  CardIdentity identity;
  const auto listed = identities.find(volumePath);
  if (listed == identities.end() || !storage.GetCardIdentity(handles.volume, identity) ||
      !(identity == listed->second)) {
    ReleaseCardHandles(storage, handles);
    return false;
  }

  // Either request may be refused on its own (a lock refused while a file system is mounted,
  // a dismount with nothing mounted); refused both, the card is in use elsewhere and must not
  // be written.
  const bool locked = storage.LockVolume(handles.volume).ok();
  const bool dismounted = storage.DismountVolume(handles.volume).ok();
  if (!locked && !dismounted) return false;

  DiskExtent extent;
  if (!storage.GetVolumeDiskExtents(handles.volume, extent)) return false;  // no disk to open

  if (!storage.OpenPhysicalDrive(extent.diskNumber, handles.physicalDrive)) {
    handles.physicalDrive = kNoHandle;
    return false;
  }
  return true;
}

void ReleaseCardHandles(StorageLayer& storage, CardHandles& handles) {
  if (handles.physicalDrive != kNoHandle) {
    (void)storage.Close(handles.physicalDrive);
    handles.physicalDrive = kNoHandle;
  }
  if (handles.volume != kNoHandle) {
    (void)storage.UnlockVolume(handles.volume);
    (void)storage.Close(handles.volume);
    handles.volume = kNoHandle;
  }
}

}  // namespace quarvel
