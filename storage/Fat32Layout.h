#pragma once
// The FAT32 file system quarvel puts on a card's partition, as pure data: the geometry is
// planned first (no I/O), the few sectors a quick format writes are built in memory from the
// plan, and a parser reads a boot sector and FSInfo sector back into a summary.
//
// Layout of the planned file system (sectors relative to the partition start):
//   0 boot sector, 1 FSInfo, 6 backup boot sector, 7 backup FSInfo,
//   reserved sectors: 32, plus padding so that the data region (cluster 2) starts on a
//     multiple of the cluster size counted from the start of the disk, so that clusters
//     never straddle the card's flash pages;
//   two FATs; the root directory is cluster 2, the first cluster of the data region.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quarvel {

inline constexpr std::uint32_t kFat32MinClusters = 65525;       // fewer is FAT16
inline constexpr std::uint32_t kFat32ClusterLimit = 0x0FFFFFF5;  // clusters stay below this
inline constexpr std::uint32_t kFat32MinReservedSectors = 32;
inline constexpr std::uint32_t kFat32FatCount = 2;
inline constexpr std::uint32_t kFat32RootCluster = 2;
inline constexpr std::uint32_t kFat32FsInfoSector = 1;
inline constexpr std::uint32_t kFat32BackupBootSector = 6;
inline constexpr std::uint32_t kFat32MaxClusterBytes = 64 * 1024;
inline constexpr std::uint8_t kFat32Media = 0xF8;
inline constexpr std::uint32_t kFat32EntrySize = 4;
inline constexpr std::size_t kFat32LabelSize = 11;
inline constexpr char kFat32NoLabel[] = "NO NAME    ";
inline constexpr char kFat32TypeName[] = "FAT32   ";

// What is to be formatted.
struct Fat32Request {
  std::uint32_t bytesPerSector = 512;     // the card's logical sector size
  std::uint64_t partitionStartSector = 0; // on the disk; becomes the hidden-sector count
  std::uint64_t partitionSectors = 0;
  std::uint32_t clusterBytes = 0;         // 0: the default for the partition's size
  std::uint32_t volumeId = 0;
  std::string label;                      // only "" (no label) is supported
};

enum class Fat32PlanError {
  None,
  BadSectorSize,       // not a power of two from 512 to 4096
  BadClusterSize,      // not a power of two from one sector to 64 KiB
  PartitionTooSmall,   // fewer than 65,525 clusters even with one-sector clusters
  PartitionTooLarge,   // sector counts past 32 bits or too many clusters
  LabelNotSupported,   // a label would need a directory entry the quick format does not write
};

const char* Fat32PlanErrorText(Fat32PlanError error);

struct Fat32Plan {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCount = kFat32FatCount;
  std::uint32_t fatSectors = 0;    // of one FAT
  std::uint32_t totalSectors = 0;  // of the partition
  std::uint32_t hiddenSectors = 0;
  std::uint32_t clusterCount = 0;  // data clusters, numbered 2 .. clusterCount + 1
  std::uint32_t volumeId = 0;
  std::array<char, kFat32LabelSize> label{};

  // Byte offsets from the start of the partition.
  std::uint64_t SectorOffset(std::uint64_t sector) const { return sector * bytesPerSector; }
  std::uint64_t FatOffset(std::uint32_t index) const {
    return SectorOffset(reservedSectors + std::uint64_t{index} * fatSectors);
  }
  std::uint64_t FatBytes() const { return SectorOffset(fatSectors); }
  std::uint64_t DataOffset() const { return FatOffset(fatCount); }
  std::uint32_t ClusterBytes() const { return sectorsPerCluster * bytesPerSector; }
  std::uint64_t ClusterOffset(std::uint32_t cluster) const {
    return DataOffset() + std::uint64_t{cluster - kFat32RootCluster} * ClusterBytes();
  }
  // Every cluster but the root directory's.
  std::uint32_t FreeClusters() const { return clusterCount - 1; }
  std::uint32_t NextFreeCluster() const { return kFat32RootCluster + 1; }
};

// The cluster size for a partition of `partitionBytes` before any halving (see PlanFat32).
std::uint32_t DefaultFat32ClusterBytes(std::uint64_t partitionBytes);

// Plans the file system. With clusterBytes 0 the default cluster size is halved while the
// volume would have fewer than 65,525 clusters; an explicit cluster size is taken as given.
Fat32PlanError PlanFat32(const Fat32Request& request, Fat32Plan& out);

// A volume ID from the time of formatting.
std::uint32_t VolumeIdFromTime(std::chrono::system_clock::time_point when);

// Sectors of a planned file system, each plan.bytesPerSector bytes long. The boot sector and
// FSInfo sector are written twice: at sectors 0 and 1, and as the backup at sectors 6 and 7.
std::vector<std::uint8_t> BuildFat32BootSector(const Fat32Plan& plan);
std::vector<std::uint8_t> BuildFat32FsInfoSector(const Fat32Plan& plan);
// The first sector of each FAT: entries 0 and 1 reserved, entry 2 ends the root's chain.
std::vector<std::uint8_t> BuildFat32FatHead(const Fat32Plan& plan);

// What a card's boot sector and FSInfo sector say.
struct Fat32Summary {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t fatSectors = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t hiddenSectors = 0;
  std::uint32_t rootCluster = 0;
  std::uint32_t clusterCount = 0;
  std::uint32_t fsInfoSector = 0;
  std::uint32_t backupBootSector = 0;
  std::uint8_t media = 0;
  std::uint32_t volumeId = 0;
  std::string label;   // 11 characters as stored
  std::string fsType;  // 8 characters as stored
  bool bootSignatureValid = false;  // 0x55 0xAA at 510
  bool hasFsInfo = false;           // an FSInfo sector was given
  bool fsInfoSignaturesValid = false;
  std::uint32_t freeCount = 0;  // from FSInfo; 0xFFFFFFFF: unknown
  std::uint32_t nextFree = 0;
};

// Parses a boot sector (at least 512 bytes) and, when `fsInfo` holds at least 512 bytes, the
// FSInfo sector. Any bytes are safe to give. False when the boot sector does not describe a
// FAT32 volume (a field out of range, a FAT too small for the clusters, fewer than 65,525
// clusters...). Missing signatures do not fail the parse; they show in the summary.
bool ParseFat32(std::span<const std::uint8_t> bootSector, std::span<const std::uint8_t> fsInfo,
                Fat32Summary& out);

}  // namespace quarvel
