/*
 * Small helpers over the storage records: a lowercase name for each bus type, and a synthetic
 * 255-head, 63-sector geometry for a disk known only by its size.
 */
#include "storage/StorageRecords.h"

namespace quarvel {

const char* BusTypeName(BusType bus) {
  switch (bus) {
    case BusType::Scsi: return "scsi";
    case BusType::Atapi: return "atapi";
    case BusType::Ata: return "ata";
    case BusType::Ieee1394: return "ieee1394";
    case BusType::Ssa: return "ssa";
    case BusType::Fibre: return "fc";
    case BusType::Usb: return "usb";
    case BusType::Raid: return "raid";
    case BusType::Iscsi: return "iscsi";
    case BusType::Sas: return "sas";
    case BusType::Sata: return "sata";
    case BusType::Sd: return "sd";
    case BusType::Mmc: return "mmc";
    case BusType::Virtual: return "virtio";
    case BusType::FileBackedVirtual: return "file";
    case BusType::Spaces: return "spaces";
    case BusType::Nvme: return "nvme";
    // Unknown, and any value outside the listed enumerators, falls through to "unknown".
    case BusType::Unknown: break;
  }
  return "unknown";
}

DiskGeometry FlashGeometry(std::uint64_t diskBytes, std::uint32_t bytesPerSector,
                           std::uint32_t mediaType) {
  DiskGeometry g;
  g.tracksPerCylinder = kTracksPerCylinder;
  g.sectorsPerTrack = kSectorsPerTrack;
  g.bytesPerSector = bytesPerSector;
  g.mediaType = mediaType;
  const std::uint64_t cylinderBytes =
      std::uint64_t{kTracksPerCylinder} * kSectorsPerTrack * bytesPerSector;
  // Cylinders round down and a partial cylinder is dropped: 8,000,000,000 bytes at 512 per sector
  // gives 972 cylinders of 8,225,280 bytes. A zero sector size gives zero cylinders instead of a
  // division by zero.
  g.cylinders = cylinderBytes == 0 ? 0 : static_cast<std::int64_t>(diskBytes / cylinderBytes);
  return g;
}

}  // namespace quarvel
