#pragma once
// Turns the chosen card into a one-partition MBR disk: sector 0 wiped, the disk created,
// one FAT32-typed partition from sector 204,863 set.

#include <cstdint>

#include "storage/CardHandles.h"
#include "storage/DriveList.h"
#include "storage/StorageLayer.h"

namespace quarvel {

struct PartitionPlan {
  std::uint64_t geometryBytes = 0;  // cylinders x heads x sectors x bytes per sector
  std::uint64_t geometryMiB = 0;
  std::int64_t partitionLength = 0;  // (MiB - 100) MiB, clamped to end within the card
};

// The partition's length for a card: the whole-MiB size of its geometry less 100 MiB, cut
// back where that would end past the card's last whole sector (`exactBytes`).
PartitionPlan PlanPartition(const DiskGeometry& geometry, std::uint64_t exactBytes);

// The drive layout quarvel sets: one entry, type 0x0B, not active, from byte 104,889,856.
DriveLayout CardDriveLayout(std::int64_t partitionLength);

// Whether a card of this size and sector size can take quarvel's layout with a FAT32
// partition (used before creating a card image, and by InitDisk before it writes).
bool CardCanTakeLayout(std::uint64_t cardBytes, std::uint32_t bytesPerSector);

// Opens the card handles and rewrites the card's partition table. False when the handles do
// not open, the geometry cannot be read, the card cannot take the layout (too small for a
// FAT32 partition, sectors that the partition start does not align to: refused before
// anything is written), or a request of the rewrite fails.
bool InitDisk(StorageLayer& storage, const DriveListControl& driveList,
              const CardIdentities& identities, CardHandles& handles);

}  // namespace quarvel
