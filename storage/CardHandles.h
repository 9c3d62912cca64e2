#pragma once
// quarvel's hold on the chosen card while a Make runs: its volume, locked and dismounted,
// and a read-write handle on the physical drive that carries it.

#include "storage/DriveList.h"
#include "storage/StorageLayer.h"

namespace quarvel {

struct CardHandles {
  DeviceHandle volume = kNoHandle;
  DeviceHandle physicalDrive = kNoHandle;
  bool IsOpen() const { return volume != kNoHandle && physicalDrive != kNoHandle; }
};

// Opens the card of the selected drive-list item: the volume, lock, dismount, its disk
// extents, the physical drive. False when the volume or drive does not open, the disk cannot
// be told, or the card is no longer the one that "Find SD" listed under that name.
// Throws HandlerError (invalid argument) when no item is selected; nothing is opened then.
bool OpenCardHandles(StorageLayer& storage, const DriveListControl& driveList,
                     const CardIdentities& identities, CardHandles& handles);

// Gives back whatever is open: closes the drive, unlocks and closes the volume, clears both.
// Never closes a handle twice.
void ReleaseCardHandles(StorageLayer& storage, CardHandles& handles);

}  // namespace quarvel
