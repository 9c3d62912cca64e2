/*
 * Builds the "Find SD" drive list. Each volume the storage layer lists is filtered by drive type,
 * system files, bus and medium. Volumes that pass, then any virtual cards that open, are added to
 * the list, and their identities are recorded. EnumerateCards clears the list and disables it and
 * Make before probing, so a run that finds nothing leaves both disabled. OnFindSd selects item 0
 * and re-enables them only when the list is non-empty. A ScopedHandle closes each probe's volume
 * on every return path.
 */
#include "storage/CardDiscovery.h"

#include "storage/DeviceErrors.h"

namespace quarvel {
namespace {

// Closes a handle on every way out of a check.
class ScopedHandle {
 public:
  // Holds a reference to the storage layer, so the layer must outlive the handle.
  explicit ScopedHandle(StorageLayer& storage) : storage_(storage) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  // Returns a reference so that an Open call can write the new handle straight into it.
  DeviceHandle& get() { return handle_; }
  void Reset() {
    // The kNoHandle test means that a handle cleared after a failed open is never passed to Close.
    // The result of Close is ignored.
    if (handle_ != kNoHandle) (void)storage_.Close(handle_);
    handle_ = kNoHandle;
  }

 private:
  StorageLayer& storage_;
  DeviceHandle handle_ = kNoHandle;
};

}  // namespace

// A fixed SATA disk gives false, a removable SATA disk gives false, and a removable USB drive
// gives true. DriveType::Other falls through to false.
bool BusQualifies(DriveType driveType, BusType busType) {
  switch (driveType) {
    case DriveType::Removable:
      return busType != BusType::Sata;
    case DriveType::Fixed:
      return busType == BusType::Usb || busType == BusType::Sd || busType == BusType::Mmc;
    case DriveType::Other:
      break;
  }
  return false;
}

bool QueryStorageDescriptor(StorageLayer& storage, MessageSink& sink, DeviceHandle volume,
                            StorageDescriptor& descriptor) {
  if (IoStatus query = storage.QueryStorageProperty(volume, descriptor); !query) {
    if (!storage.CheckVerify2(volume)) return false;  // no medium: nothing to report
    ReportDeviceError(storage, sink, query.error);
    return false;
  }
  // The number is read only to prove the query works. Its value is discarded.
  DeviceNumber number;
  if (IoStatus s = storage.GetDeviceNumber(volume, number); !s) {
    ReportDeviceError(storage, sink, s.error);
    return false;
  }
  return true;
}

bool IsCardCandidate(StorageLayer& storage, MessageSink& sink, const std::string& volumePath,
                     CardInfo& info) {
  // An empty path is refused before any storage call is made.
  if (volumePath.empty()) return false;
  const DriveType driveType = storage.GetDriveType(volumePath);
  if (driveType != DriveType::Removable && driveType != DriveType::Fixed) return false;
  // The system check runs before any handle is opened, so the system volume is never opened here.
  if (storage.HoldsSystemFiles(volumePath)) return false;

  ScopedHandle volume(storage);
  if (IoStatus s = storage.OpenVolumeForQuery(volumePath, volume.get()); !s) {
    // Clears whatever the failed open left behind, so the destructor does not close it.
    volume.get() = kNoHandle;
    ReportDeviceError(storage, sink, s.error);
    return false;
  }
  StorageDescriptor descriptor;
  if (!QueryStorageDescriptor(storage, sink, volume.get(), descriptor)) return false;
  if (!BusQualifies(driveType, descriptor.busType)) return false;

  CardIdentity identity;
  if (!storage.GetCardIdentity(volume.get(), identity)) return false;

  // When the medium check fails on the query handle, that handle is closed first and the volume is
  // reopened for reading. The volume passes if either CheckVerify2 or CheckVerify succeeds.
  if (!storage.CheckVerify2(volume.get())) {
    volume.Reset();
    ScopedHandle reopened(storage);
    if (!storage.OpenVolumeForRead(volumePath, reopened.get())) {
      reopened.get() = kNoHandle;
      return false;
    }
    if (!storage.CheckVerify(reopened.get())) return false;
  }

  // Always marks the volume as not virtual.
  info = CardInfo{volumePath, driveType, descriptor, identity, false};
  return true;
}

bool ProbeVirtualCard(StorageLayer& storage, MessageSink& sink, const std::string& path,
                      CardInfo& info) {
  ScopedHandle volume(storage);
  info = CardInfo{};
  info.path = path;
  info.isVirtual = true;
  info.driveType = DriveType::Removable;
  // Each later step runs only while s is still good, so s ends up holding the first failure's
  // error, which is the one reported. No drive-type or bus check applies here, and driveType is
  // forced to Removable.
  IoStatus s = storage.OpenVolume(path, volume.get());
  if (!s) volume.get() = kNoHandle;
  if (s) s = storage.GetCardIdentity(volume.get(), info.identity);
  if (s) s = storage.QueryStorageProperty(volume.get(), info.descriptor);
  if (!s) {
    ReportDeviceError(storage, sink, s.error);
    return false;
  }
  return true;
}

std::vector<CardInfo> EnumerateCards(StorageLayer& storage, MessageSink& sink,
                                     DriveListControl& driveList, EnableControl& makeButton,
                                     const std::vector<std::string>& virtualCards,
                                     CardIdentities& identities) {
  // The volumes are listed before the list is cleared.
  const std::vector<std::string> volumes = storage.ListVolumes();
  driveList.ResetContent();
  driveList.Enable(false);
  makeButton.Enable(false);
  // Cleared so that only identities from this run remain. A path seen twice adds two list items
  // but keeps only the last identity.
  identities.clear();

  std::vector<CardInfo> cards;
  for (const std::string& path : volumes) {
    CardInfo info;
    if (!IsCardCandidate(storage, sink, path, info)) continue;
    driveList.AddString(path);
    identities[path] = info.identity;
    cards.push_back(std::move(info));
  }

  for (const std::string& path : virtualCards) {
    CardInfo info;
    if (!ProbeVirtualCard(storage, sink, path, info)) continue;
    driveList.AddString(path);
    identities[path] = info.identity;
    cards.push_back(std::move(info));
  }
  return cards;
}

std::vector<CardInfo> OnFindSd(StorageLayer& storage, MessageSink& sink,
                               DriveListControl& driveList, EnableControl& makeButton,
                               const std::vector<std::string>& virtualCards,
                               CardIdentities& identities) {
  std::vector<CardInfo> cards =
      EnumerateCards(storage, sink, driveList, makeButton, virtualCards, identities);
  // With nothing listed, the list and Make stay disabled as EnumerateCards left them.
  if (driveList.GetCount() <= 0) return cards;
  driveList.SetCurSel(0);
  driveList.Enable(true);
  makeButton.Enable(true);
  return cards;
}

}  // namespace quarvel
