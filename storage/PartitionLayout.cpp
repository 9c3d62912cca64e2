/*
 * Plans and writes quarvel's single-partition MBR layout on a card. PlanPartition sizes the
 * partition from the drive geometry, and CardDriveLayout wraps that length in one FAT32-typed
 * entry. LayoutFits checks both the table and a FAT32 plan for the partition before anything is
 * written. InitDisk runs this chain on the opened drive, then wipes the start of sector 0 and asks
 * the system to create the disk and set the layout. CardCanTakeLayout runs the same check on a
 * geometry derived from a size alone.
 */
#include "storage/PartitionLayout.h"

#include <algorithm>
#include <array>

#include "storage/CardLayout.h"
#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"

namespace quarvel {
namespace {

using namespace card_layout;

// Leaves kNoHandle in place of the physical drive for later code; the close's own status is not
// looked at.
void GiveUp(StorageLayer& storage, CardHandles& handles) {
  (void)storage.Close(handles.physicalDrive);
  handles.physicalDrive = kNoHandle;
}

// Whether the card can take the layout at all: checked before the first byte is written.
bool LayoutFits(const DriveLayout& layout, std::uint32_t bytesPerSector,
                       std::uint64_t exactBytes) {
  if (ValidateLayout(layout, bytesPerSector, exactBytes) != 0) return false;
  // front() needs a non-empty layout, and CardDriveLayout always gives exactly one entry. The
  // FAT32 plan is discarded, because only whether it can be made matters.
  const PartitionEntry& entry = layout.entries.front();
  Fat32Request request;
  request.bytesPerSector = bytesPerSector;
  request.partitionStartSector = static_cast<std::uint64_t>(entry.startingOffset) / bytesPerSector;
  request.partitionSectors = static_cast<std::uint64_t>(entry.partitionLength) / bytesPerSector;
  Fat32Plan plan;
  return PlanFat32(request, plan) == Fat32PlanError::None;
}

}  // namespace

PartitionPlan PlanPartition(const DiskGeometry& geometry, std::uint64_t exactBytes) {
  PartitionPlan plan;
  plan.geometryBytes = static_cast<std::uint64_t>(geometry.cylinders) * geometry.tracksPerCylinder *
                       geometry.sectorsPerTrack * geometry.bytesPerSector;
  // Example: 972 cylinders of 255 × 63 × 512 bytes is 7,994,972,160 bytes, or 7,624 MiB, so the
  // partition gets 7,524 MiB.
  plan.geometryMiB = plan.geometryBytes >> 20;
  // Two's complement as the request takes it: a card under 100 MiB gives a negative length.
  plan.partitionLength = static_cast<std::int64_t>((plan.geometryMiB - kBootAreaMiB) * kMiB);

  const std::uint64_t sector = geometry.bytesPerSector == 0 ? kLayoutSectorBytes : geometry.bytesPerSector;
  // Rounds the card down to whole sectors. A zero sector size from the geometry falls back to
  // kLayoutSectorBytes, so the division is defined.
  const std::uint64_t lastWholeByte = exactBytes / sector * sector;
  // A zero or negative length, or a card that ends before the partition start, is left as it is
  // for ValidateLayout to refuse.
  if (plan.partitionLength > 0 && lastWholeByte > kPartitionStartOffset) {
    const std::uint64_t room = (lastWholeByte - kPartitionStartOffset) / sector * sector;
    plan.partitionLength = static_cast<std::int64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(plan.partitionLength), room));
  }
  return plan;
}

bool CardCanTakeLayout(std::uint64_t cardBytes, std::uint32_t bytesPerSector) {
  // Uses the geometry FlashGeometry derives from the size instead of one read from a drive, then
  // runs the same planning and check that InitDisk runs.
  const DiskGeometry geometry = FlashGeometry(cardBytes, bytesPerSector, kMediaTypeRemovable);
  return LayoutFits(CardDriveLayout(PlanPartition(geometry, cardBytes).partitionLength),
                    bytesPerSector, cardBytes);
}

DriveLayout CardDriveLayout(std::int64_t partitionLength) {
  PartitionEntry entry;
  entry.startingOffset = static_cast<std::int64_t>(kPartitionStartOffset);
  entry.partitionLength = partitionLength;
  entry.partitionNumber = kPartitionNumber;
  entry.rewritePartition = true;
  entry.partitionType = kPartitionTypeFat32;
  entry.bootIndicator = false;
  entry.recognizedPartition = true;
  entry.hiddenSectors = kPartitionStartSector;
  return DriveLayout{kLayoutDiskSignature, {entry}};
}

bool InitDisk(StorageLayer& storage, const DriveListControl& driveList,
              const CardIdentities& identities, CardHandles& handles) {
  if (!OpenCardHandles(storage, driveList, identities, handles)) return false;

  DiskGeometry geometry;
  if (!storage.GetDriveGeometry(handles.physicalDrive, geometry)) return false;
  DiskGeometryEx exact;
  if (!storage.GetDriveGeometryEx(handles.physicalDrive, exact)) return false;

  const PartitionPlan plan = PlanPartition(geometry, static_cast<std::uint64_t>(exact.diskSize));
  const DriveLayout layout = CardDriveLayout(plan.partitionLength);
  // A refusal here comes before any write, so the card is untouched.
  if (!LayoutFits(layout, geometry.bytesPerSector, static_cast<std::uint64_t>(exact.diskSize))) {
    return false;
  }

  // Clears the old table and boot code at the start of the disk while keeping 0x55 0xAA in place.
  std::array<std::uint8_t, kWipeBytes> wipe{};
  wipe[510] = 0x55;
  wipe[511] = 0xAA;
  std::size_t written = 0;
  (void)storage.Write(handles.physicalDrive, 0, wipe.data(), wipe.size(), written);

  // The four requests run in this order and stop at the first failure. Only a failure here closes
  // the drive through GiveUp; the earlier refusals return without closing it.
  if (!storage.CreateDisk(handles.physicalDrive, CreateDiskMbr{kCreateDiskSignature}) ||
      !storage.UpdateProperties(handles.physicalDrive) ||
      !storage.SetDriveLayout(handles.physicalDrive, layout) ||
      !storage.UpdateProperties(handles.physicalDrive)) {
    GiveUp(storage, handles);
    return false;
  }
  return true;
}

}  // namespace quarvel
