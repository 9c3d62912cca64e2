/*
 * Plans FAT32 volumes, builds their records, and reads them back. PlanFat32 checks the request and
 * picks a cluster size, either the caller's or one from the size table. It hands that size to
 * PlanWithClusterSize, which sizes the FATs and pads the reserved area. The Build functions turn
 * the resulting Fat32Plan into the boot sector, the FSInfo sector and a FAT's first sector, each
 * the larger of one sector and 512 bytes. ParseFat32 decodes a boot sector and an optional FSInfo
 * sector into a Fat32Summary, and refuses geometry that is not a consistent FAT32 volume.
 */
#include "storage/Fat32Layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "storage/MbrWriter.h"  // StoreLe16/StoreLe32/LoadLe16/LoadLe32
#include "storage/StorageRecords.h"  // the 255-head, 63-sector geometry

namespace quarvel {
namespace {

// The records are defined over their first 512 bytes; a larger sector is zero past them.
constexpr std::size_t kRecordSize = 512;

// Boot sector fields (BIOS parameter block and its FAT32 extension).
namespace boot {
constexpr std::size_t kJump = 0;              // 3 bytes
constexpr std::size_t kOemName = 3;           // 8 bytes
constexpr std::size_t kBytesPerSector = 11;   // 16 bits
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReservedSectors = 14;  // 16 bits
constexpr std::size_t kFatCount = 16;
constexpr std::size_t kRootEntries = 17;      // 16 bits, 0 on FAT32
constexpr std::size_t kTotalSectors16 = 19;   // 16 bits, 0 on FAT32
constexpr std::size_t kMedia = 21;
constexpr std::size_t kFatSectors16 = 22;     // 16 bits, 0 on FAT32
constexpr std::size_t kSectorsPerTrackField = 24;  // 16 bits
constexpr std::size_t kHeadsField = 26;           // 16 bits
constexpr std::size_t kHiddenSectors = 28;    // 32 bits
constexpr std::size_t kTotalSectors32 = 32;
constexpr std::size_t kFatSectors32 = 36;
constexpr std::size_t kExtFlags = 40;         // 16 bits, 0: FATs mirrored
constexpr std::size_t kFsVersion = 42;        // 16 bits, 0.0
constexpr std::size_t kRootCluster = 44;
constexpr std::size_t kFsInfoSector = 48;     // 16 bits
constexpr std::size_t kBackupBootSector = 50; // 16 bits
constexpr std::size_t kDriveNumber = 64;
constexpr std::size_t kBootSignature = 66;
constexpr std::size_t kVolumeId = 67;         // 32 bits
constexpr std::size_t kVolumeLabel = 71;      // 11 bytes
constexpr std::size_t kFsType = 82;           // 8 bytes
constexpr std::size_t kBootCode = 90;
constexpr std::size_t kSignature = 510;       // 0x55 0xAA
static_assert(kFsType + 8 == kBootCode && kSignature + 2 == kRecordSize);

// The short jump EB 58 lands at 2 + 0x58 = 90, which is kBootCode. The third byte is a no-op.
constexpr std::uint8_t kJumpBytes[3] = {0xEB, 0x58, 0x90};  // jmp short to the boot code
// Copied as 8 bytes, without the terminator.
constexpr char kOem[] = "MSDOS5.0";
// The card is not a PC boot disk: a PC that tries to boot it halts instead of running zeros.
constexpr std::uint8_t kHaltCode[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp hlt
constexpr std::uint8_t kDriveNumberFixed = 0x80;
// This value says that the volume ID, label and type fields follow.
constexpr std::uint8_t kExtendedBootSignature = 0x29;
}  // namespace boot

// FSInfo sector fields.
namespace fsinfo {
constexpr std::size_t kLeadSig = 0;
constexpr std::size_t kStrucSig = 484;
constexpr std::size_t kFreeCount = 488;
constexpr std::size_t kNextFree = 492;
constexpr std::size_t kTrailSig = 508;
static_assert(kTrailSig + 4 == kRecordSize);
// These are the values that ParseFat32 compares against to set fsInfoSignaturesValid.
constexpr std::uint32_t kLeadSigValue = 0x41615252;
constexpr std::uint32_t kStrucSigValue = 0x61417272;
constexpr std::uint32_t kTrailSigValue = 0xAA550000;
}  // namespace fsinfo

constexpr std::uint32_t kFatEntry0 = 0x0FFFFFF8;  // the media byte in the low 8 bits
constexpr std::uint32_t kFatEntry1 = 0x0FFFFFFF;  // clean unmount, no I/O error
// The root cluster's entry ends its chain, so the root directory occupies one cluster.
constexpr std::uint32_t kFatEndOfChain = 0x0FFFFFFF;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFu;
// Sectors per cluster is a one-byte field, checked as a power of two up to this limit.
constexpr std::uint32_t kMaxSectorsPerCluster = 128;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Zero is excluded explicitly, because 0 & (0 - 1) is also 0.
bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Only 512, 1024, 2048 and 4096 pass.
bool IsSectorSize(std::uint32_t bytes) { return IsPowerOfTwo(bytes) && bytes >= 512 && bytes <= 4096; }

// The geometry for one cluster size: FAT size the fatgen103 way, reserved sectors padded so
// that the data region starts on a cluster boundary of the disk, then the cluster count
// recomputed; the FAT grows by a sector while it cannot hold every cluster's entry.
Fat32PlanError PlanWithClusterSize(const Fat32Request& request, std::uint32_t sectorsPerCluster,
                                   Fat32Plan& plan) {
  const std::uint64_t bps = request.bytesPerSector;
  const std::uint64_t spc = sectorsPerCluster;
  const std::uint64_t total = request.partitionSectors;
  const std::uint64_t fats = kFat32FatCount;
  if (total <= kFat32MinReservedSectors) return Fat32PlanError::PartitionTooSmall;

  // For 512-byte sectors, 8 sectors per cluster and 2 FATs, this is (256*8 + 2) / 2 = 1025. A
  // partition with 1,025,000 sectors beyond the minimum reserved area then starts with 1000 FAT
  // sectors.
  const std::uint64_t perFatSector = ((bps / 2) * spc + fats) / 2;
  std::uint64_t fatSectors =
      (total - kFat32MinReservedSectors + perFatSector - 1) / perFatSector;
  std::uint64_t reserved = 0;
  std::uint64_t clusters = 0;
  for (;;) {
    const std::uint64_t unpaddedDataStart =
        request.partitionStartSector + kFat32MinReservedSectors + fats * fatSectors;
    // Pads the reserved area until the data start is a multiple of spc on the disk. If
    // unpaddedDataStart % 8 is 3, 5 sectors are added. If it is 0, (8 - 0) % 8 adds none.
    reserved = kFat32MinReservedSectors + (spc - unpaddedDataStart % spc) % spc;
    const std::uint64_t overhead = reserved + fats * fatSectors;
    if (overhead >= total) return Fat32PlanError::PartitionTooSmall;
    clusters = (total - overhead) / spc;
    // The FAT must hold clusters + kFat32RootCluster entries, because cluster numbers start at
    // kFat32RootCluster. Each extra FAT sector can change the padding and the cluster count, so
    // both are recomputed on the next pass.
    if (fatSectors * (bps / kFat32EntrySize) >= clusters + kFat32RootCluster) break;
    ++fatSectors;
  }
  if (clusters < kFat32MinClusters) return Fat32PlanError::PartitionTooSmall;
  if (clusters >= kFat32ClusterLimit || fatSectors > kMaxU32)
    return Fat32PlanError::PartitionTooLarge;

  // Reset so that nothing from an earlier attempt in PlanFat32's loop survives.
  plan = Fat32Plan{};
  plan.bytesPerSector = request.bytesPerSector;
  plan.sectorsPerCluster = sectorsPerCluster;
  plan.reservedSectors = static_cast<std::uint32_t>(reserved);
  plan.fatCount = kFat32FatCount;
  plan.fatSectors = static_cast<std::uint32_t>(fatSectors);
  // PlanFat32 has already refused totals and starts above kMaxU32, so these values fit in 32 bits.
  plan.totalSectors = static_cast<std::uint32_t>(total);
  plan.hiddenSectors = static_cast<std::uint32_t>(request.partitionStartSector);
  plan.clusterCount = static_cast<std::uint32_t>(clusters);
  plan.volumeId = request.volumeId;
  // The label is always the no-label value, because PlanFat32 refuses any other label.
  std::memcpy(plan.label.data(), kFat32NoLabel, kFat32LabelSize);
  return Fat32PlanError::None;
}

std::vector<std::uint8_t> EmptySector(const Fat32Plan& plan) {
  // Never shorter than 512 bytes, so every record offset lands inside the buffer.
  return std::vector<std::uint8_t>(std::max<std::size_t>(plan.bytesPerSector, kRecordSize), 0);
}

std::string Text(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

const char* Fat32PlanErrorText(Fat32PlanError error) {
  switch (error) {
    case Fat32PlanError::None: return "no error";
    case Fat32PlanError::BadSectorSize: return "unsupported sector size";
    case Fat32PlanError::BadClusterSize: return "unsupported cluster size";
    case Fat32PlanError::PartitionTooSmall: return "partition too small for FAT32";
    case Fat32PlanError::PartitionTooLarge: return "partition too large for FAT32";
    case Fat32PlanError::LabelNotSupported: return "volume labels are not supported";
  }
  return "unknown error";
}

// Returns the first step whose bound is at least the size, and the bounds are inclusive. Exactly
// 64 MiB gives 512 bytes, 4 GiB gives 4096, and anything above 32 GiB gives 32 KiB.
std::uint32_t DefaultFat32ClusterBytes(std::uint64_t partitionBytes) {
  struct Step {
    std::uint64_t upTo;
    std::uint32_t clusterBytes;
  };
  static constexpr Step kTable[] = {
      {64 * kMiB, 512},       {128 * kMiB, 1024},     {256 * kMiB, 2048},
      {8 * kGiB, 4 * 1024},   {16 * kGiB, 8 * 1024},  {32 * kGiB, 16 * 1024},
  };
  for (const Step& step : kTable) {
    if (partitionBytes <= step.upTo) return step.clusterBytes;
  }
  return 32 * 1024;
}

Fat32PlanError PlanFat32(const Fat32Request& request, Fat32Plan& out) {
  if (!IsSectorSize(request.bytesPerSector)) return Fat32PlanError::BadSectorSize;
  // Any non-empty label is refused.
  if (!request.label.empty()) return Fat32PlanError::LabelNotSupported;
  if (request.partitionSectors > kMaxU32 || request.partitionStartSector > kMaxU32)
    return Fat32PlanError::PartitionTooLarge;

  const std::uint32_t bps = request.bytesPerSector;
  if (request.clusterBytes != 0) {
    if (!IsPowerOfTwo(request.clusterBytes) || request.clusterBytes < bps ||
        request.clusterBytes > kFat32MaxClusterBytes)
      return Fat32PlanError::BadClusterSize;
    // An explicit cluster size is planned once, with no fallback to smaller clusters.
    return PlanWithClusterSize(request, request.clusterBytes / bps, out);
  }
  const std::uint32_t clusterBytes =
      std::max(DefaultFat32ClusterBytes(request.partitionSectors * bps), bps);
  // Only PartitionTooSmall retries, with half the cluster size, which means more clusters. For
  // example, 16 KiB clusters on 512-byte sectors try 32, 16, 8, 4, 2 and then 1 sector per cluster
  // before the error is returned.
  for (std::uint32_t spc = clusterBytes / bps;; spc /= 2) {
    const Fat32PlanError error = PlanWithClusterSize(request, spc, out);
    if (error != Fat32PlanError::PartitionTooSmall || spc == 1) return error;
  }
}

std::uint32_t VolumeIdFromTime(std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto count = static_cast<std::uint64_t>(ns.count());
  // The nanosecond count is taken as unsigned and split into whole seconds and the remainder.
  const std::uint64_t seconds = count / 1000000000u;
  const std::uint64_t fraction = count % 1000000000u;
  // Seconds in the low bits, the sub-second part spread over the high bits: two cards
  // formatted in the same second still differ.
  return static_cast<std::uint32_t>(seconds ^ (fraction << 2) ^ (seconds >> 32));
}

std::vector<std::uint8_t> BuildFat32BootSector(const Fat32Plan& plan) {
  using namespace boot;
  std::vector<std::uint8_t> s = EmptySector(plan);
  std::memcpy(&s[kJump], kJumpBytes, sizeof kJumpBytes);
  std::memcpy(&s[kOemName], kOem, 8);
  StoreLe16(&s[kBytesPerSector], static_cast<std::uint16_t>(plan.bytesPerSector));
  s[kSectorsPerCluster] = static_cast<std::uint8_t>(plan.sectorsPerCluster);
  StoreLe16(&s[kReservedSectors], static_cast<std::uint16_t>(plan.reservedSectors));
  s[kFatCount] = static_cast<std::uint8_t>(plan.fatCount);
  // The FAT12/16 root-entry, total and FAT-size fields stay 0, and the 32-bit fields carry the
  // sizes.
  StoreLe16(&s[kRootEntries], 0);
  StoreLe16(&s[kTotalSectors16], 0);
  s[kMedia] = kFat32Media;
  StoreLe16(&s[kFatSectors16], 0);
  // Writes the fixed 255-head, 63-sector geometry, whatever the card's actual geometry.
  StoreLe16(&s[kSectorsPerTrackField], static_cast<std::uint16_t>(kSectorsPerTrack));
  StoreLe16(&s[kHeadsField], static_cast<std::uint16_t>(kTracksPerCylinder));
  // The hidden-sector count is the partition's start sector on the disk.
  StoreLe32(&s[kHiddenSectors], plan.hiddenSectors);
  StoreLe32(&s[kTotalSectors32], plan.totalSectors);
  StoreLe32(&s[kFatSectors32], plan.fatSectors);
  StoreLe16(&s[kExtFlags], 0);
  StoreLe16(&s[kFsVersion], 0);
  StoreLe32(&s[kRootCluster], kFat32RootCluster);
  StoreLe16(&s[kFsInfoSector], static_cast<std::uint16_t>(kFat32FsInfoSector));
  StoreLe16(&s[kBackupBootSector], static_cast<std::uint16_t>(kFat32BackupBootSector));
  s[kDriveNumber] = kDriveNumberFixed;
  s[kBootSignature] = kExtendedBootSignature;
  StoreLe32(&s[kVolumeId], plan.volumeId);
  std::memcpy(&s[kVolumeLabel], plan.label.data(), kFat32LabelSize);
  std::memcpy(&s[kFsType], kFat32TypeName, 8);
  // Only these four bytes of boot code are set, and the rest of the boot area stays zero.
  std::memcpy(&s[kBootCode], kHaltCode, sizeof kHaltCode);
  s[kSignature] = 0x55;
  s[kSignature + 1] = 0xAA;
  return s;
}

std::vector<std::uint8_t> BuildFat32FsInfoSector(const Fat32Plan& plan) {
  using namespace fsinfo;
  std::vector<std::uint8_t> s = EmptySector(plan);
  StoreLe32(&s[kLeadSig], kLeadSigValue);
  StoreLe32(&s[kStrucSig], kStrucSigValue);
  // The free count and next free cluster come from the plan's own helpers.
  StoreLe32(&s[kFreeCount], plan.FreeClusters());
  StoreLe32(&s[kNextFree], plan.NextFreeCluster());
  StoreLe32(&s[kTrailSig], kTrailSigValue);
  return s;
}

std::vector<std::uint8_t> BuildFat32FatHead(const Fat32Plan& plan) {
  std::vector<std::uint8_t> s = EmptySector(plan);
  // Entries 0 and 1 are reserved, and every entry after the root cluster's stays zero, meaning
  // free.
  StoreLe32(&s[0 * kFat32EntrySize], kFatEntry0);
  StoreLe32(&s[1 * kFat32EntrySize], kFatEntry1);
  StoreLe32(&s[kFat32RootCluster * kFat32EntrySize], kFatEndOfChain);
  return s;
}

bool ParseFat32(std::span<const std::uint8_t> bootSector, std::span<const std::uint8_t> fsInfo,
                Fat32Summary& out) {
  using namespace boot;
  // Only the first 512 bytes are read, so a shorter span is refused outright.
  if (bootSector.size() < kRecordSize) return false;
  const std::uint8_t* b = bootSector.data();
  Fat32Summary s;
  s.bytesPerSector = LoadLe16(b + kBytesPerSector);
  s.sectorsPerCluster = b[kSectorsPerCluster];
  s.reservedSectors = LoadLe16(b + kReservedSectors);
  s.fatCount = b[kFatCount];
  const std::uint32_t rootEntries = LoadLe16(b + kRootEntries);
  const std::uint32_t total16 = LoadLe16(b + kTotalSectors16);
  s.media = b[kMedia];
  const std::uint32_t fat16 = LoadLe16(b + kFatSectors16);
  s.hiddenSectors = LoadLe32(b + kHiddenSectors);
  // A non-zero 16-bit total takes precedence. On FAT32 it is 0, so the 32-bit field is used.
  s.totalSectors = total16 != 0 ? total16 : LoadLe32(b + kTotalSectors32);
  s.fatSectors = LoadLe32(b + kFatSectors32);
  s.rootCluster = LoadLe32(b + kRootCluster);
  s.fsInfoSector = LoadLe16(b + kFsInfoSector);
  s.backupBootSector = LoadLe16(b + kBackupBootSector);
  s.volumeId = LoadLe32(b + kVolumeId);
  s.label = Text(b + kVolumeLabel, kFat32LabelSize);
  s.fsType = Text(b + kFsType, 8);
  // A bad signature is recorded in the summary but does not make the parse fail.
  s.bootSignatureValid = b[kSignature] == 0x55 && b[kSignature + 1] == 0xAA;

  if (!IsSectorSize(s.bytesPerSector)) return false;
  if (!IsPowerOfTwo(s.sectorsPerCluster) || s.sectorsPerCluster > kMaxSectorsPerCluster)
    return false;
  if (s.reservedSectors == 0 || s.fatCount == 0) return false;
  // FAT32 keeps its root directory in a cluster and its sizes in the 32-bit fields.
  if (rootEntries != 0 || fat16 != 0 || s.fatSectors == 0 || s.totalSectors == 0) return false;
  const std::uint64_t overhead =
      std::uint64_t{s.reservedSectors} + std::uint64_t{s.fatCount} * s.fatSectors;
  if (overhead >= s.totalSectors) return false;
  const std::uint64_t clusters = (s.totalSectors - overhead) / s.sectorsPerCluster;
  // The cluster count must fall in the FAT32 range, the same bounds that PlanWithClusterSize
  // applies.
  if (clusters < kFat32MinClusters || clusters >= kFat32ClusterLimit) return false;
  s.clusterCount = static_cast<std::uint32_t>(clusters);
  const std::uint64_t fatEntries =
      std::uint64_t{s.fatSectors} * (s.bytesPerSector / kFat32EntrySize);
  // The FAT must hold an entry for every cluster, numbered from kFat32RootCluster.
  if (fatEntries < clusters + kFat32RootCluster) return false;
  // The root must be a valid cluster number. With 100,000 clusters, the highest valid number is
  // 100,001.
  if (s.rootCluster < kFat32RootCluster || s.rootCluster > clusters + 1) return false;

  // FSInfo is optional. A shorter span leaves hasFsInfo false, and mismatched signatures still
  // return true with fsInfoSignaturesValid false.
  if (fsInfo.size() >= kRecordSize) {
    const std::uint8_t* f = fsInfo.data();
    s.hasFsInfo = true;
    s.fsInfoSignaturesValid = LoadLe32(f + fsinfo::kLeadSig) == fsinfo::kLeadSigValue &&
                              LoadLe32(f + fsinfo::kStrucSig) == fsinfo::kStrucSigValue &&
                              LoadLe32(f + fsinfo::kTrailSig) == fsinfo::kTrailSigValue;
    s.freeCount = LoadLe32(f + fsinfo::kFreeCount);
    s.nextFree = LoadLe32(f + fsinfo::kNextFree);
  }
  // out is written only when every check has passed.
  out = std::move(s);
  return true;
}

}  // namespace quarvel
