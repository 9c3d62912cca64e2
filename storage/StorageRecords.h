#pragma once
// The records that storage requests pass and return. Field names and meanings follow the
// records of the Windows storage stack so that both platform layers speak the same language.

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {

// What GetDriveType answers for a volume.
enum class DriveType { Removable, Fixed, Other };

// Bus types with the numbers the Windows storage stack gives them.
enum class BusType : std::uint32_t {
  Unknown = 0,
  Scsi = 1,
  Atapi = 2,
  Ata = 3,
  Ieee1394 = 4,
  Ssa = 5,
  Fibre = 6,
  Usb = 7,
  Raid = 8,
  Iscsi = 9,
  Sas = 10,
  Sata = 11,
  Sd = 12,
  Mmc = 13,
  Virtual = 14,
  FileBackedVirtual = 15,
  Spaces = 16,
  Nvme = 17,
};

const char* BusTypeName(BusType bus);

// The parts of the storage device descriptor that quarvel reads or shows.
struct StorageDescriptor {
  BusType busType = BusType::Unknown;
  bool removableMedia = false;
  std::string vendor;
  std::string model;
};

struct DeviceNumber {
  std::uint32_t deviceType = 0;
  std::uint32_t deviceNumber = 0;
  std::uint32_t partitionNumber = 0;
};

// First extent of a volume: the disk that holds it.
struct DiskExtent {
  std::uint32_t diskNumber = 0;
  std::int64_t startingOffset = 0;
  std::int64_t extentLength = 0;
};

// What makes a card the same card between "Find SD" and "Make": device numbers move
// when cards are swapped, so the kernel's disk sequence number and the size go with them.
struct CardIdentity {
  std::uint64_t deviceNumber = 0;  // st_rdev of a block device, st_dev^st_ino of an image file
  std::uint64_t diskSequence = 0;  // the kernel's diskseq, 0 where there is none
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const CardIdentity&, const CardIdentity&) = default;
};

inline constexpr std::uint32_t kMediaTypeRemovable = 11;
inline constexpr std::uint32_t kMediaTypeFixed = 12;

struct DiskGeometry {
  std::int64_t cylinders = 0;
  std::uint32_t mediaType = 0;
  std::uint32_t tracksPerCylinder = 0;
  std::uint32_t sectorsPerTrack = 0;
  std::uint32_t bytesPerSector = 0;
};

struct DiskGeometryEx {
  DiskGeometry geometry;
  std::int64_t diskSize = 0;
};

// The geometry flash media report: 255 heads, 63 sectors per track, whole cylinders only.
inline constexpr std::uint32_t kTracksPerCylinder = 255;
inline constexpr std::uint32_t kSectorsPerTrack = 63;
DiskGeometry FlashGeometry(std::uint64_t diskBytes, std::uint32_t bytesPerSector,
                           std::uint32_t mediaType);

// Create-disk request for an MBR disk.
struct CreateDiskMbr {
  std::uint32_t signature = 0;
};

// One MBR partition entry of a drive layout, as the set-layout request passes it.
struct PartitionEntry {
  std::int64_t startingOffset = 0;
  std::int64_t partitionLength = 0;
  std::uint32_t partitionNumber = 0;
  bool rewritePartition = false;
  std::uint8_t partitionType = 0;
  bool bootIndicator = false;
  bool recognizedPartition = false;
  std::uint32_t hiddenSectors = 0;
};

struct DriveLayout {
  std::uint32_t signature = 0;
  std::vector<PartitionEntry> entries;
};

}  // namespace quarvel
