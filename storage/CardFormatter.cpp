/*
 * Formats the first MBR partition of an open physical drive as FAT32 through the storage layer.
 * FormatPartition checks the options and geometry, locates partition 1 from sector 0, and plans
 * the layout with PlanFat32. It then zeros one range, writes the boot sector, FSInfo, their
 * backups and the first sector of each FAT, and flushes. Progress reports 0, 50 and 100 percent
 * between those steps, and a false answer from the callback stops the format there. FormatCard
 * wraps FormatPartition so the callback always receives one kFormatDone call carrying the result.
 */
#include "storage/CardFormatter.h"

#include <chrono>
#include <vector>

#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"

namespace quarvel {
namespace {

// Where the partition to format lies on the drive, in bytes and sectors.
struct TargetPartition {
  std::uint64_t firstSector = 0;
  std::uint64_t sectors = 0;
  // Byte offset of the partition start, computed as firstSector times bytesPerSector. Every write
  // adds it as its base.
  std::uint64_t offset = 0;
};

bool IsSupportedMedia(std::uint32_t mediaType) {
  return mediaType == kMediaTypeRemovable || mediaType == kMediaTypeFixed;
}

// Partition 1 of the MBR in sector 0, refused unless it lies within the disk after sector 0.
bool FindTargetPartition(StorageLayer& layer, DeviceHandle drive, std::uint32_t bytesPerSector,
                         std::uint64_t diskBytes, TargetPartition& out) {
  // The buffer is sized to the drive's sector size. A short read counts as a failure.
  std::vector<std::uint8_t> sector0(bytesPerSector);
  std::size_t got = 0;
  if (!layer.Read(drive, 0, sector0.data(), sector0.size(), got).ok() || got != sector0.size())
    return false;
  MbrInfo mbr;
  if (!ParseMbr(sector0, mbr) || !mbr.hasBootSignature) return false;
  const MbrPartition& first = mbr.partitions[0];
  // Type 0 marks an empty entry, and LBA 0 would overlap the MBR itself.
  if (first.type == 0 || first.firstLba == 0 || first.sectorCount == 0) return false;
  const std::uint64_t diskSectors = diskBytes / bytesPerSector;
  // The subtraction avoids overflowing firstLba + sectorCount. For example, with 1000 disk sectors
  // and firstLba 63, a sectorCount of 938 exceeds 937 and is refused.
  if (first.firstLba >= diskSectors || first.sectorCount > diskSectors - first.firstLba)
    return false;
  out.firstSector = first.firstLba;
  out.sectors = first.sectorCount;
  out.offset = out.firstSector * bytesPerSector;
  return true;
}

bool WriteSector(StorageLayer& layer, DeviceHandle drive, std::uint64_t offset,
                 const std::vector<std::uint8_t>& sector) {
  std::size_t written = 0;
  return layer.Write(drive, offset, sector.data(), sector.size(), written).ok() &&
         written == sector.size();
}

class Progress {
 public:
  explicit Progress(FormatProgressCallback callback) : callback_(callback) {}
  // False when the callback asks to stop.
  bool At(std::uint32_t percent) {
    // The percentage is passed both as subAction and through the data pointer. With no callback,
    // the format always continues.
    return callback_ == nullptr || callback_(kFormatProgress, percent, &percent);
  }
  bool Done(bool ok) {
    // The callback's answer is ignored here, and ok is returned unchanged.
    if (callback_ != nullptr) callback_(kFormatDone, ok ? 1 : 0, &ok);
    return ok;
  }

 private:
  FormatProgressCallback callback_;
};

bool FormatPartition(StorageLayer& layer, DeviceHandle drive, const FormatOptions& options,
                     Progress& progress) {
  if (options.fileSystem != kFormatFileSystemFat32 || !IsSupportedMedia(options.mediaType))
    return false;
  DiskGeometryEx geometry;
  if (!layer.GetDriveGeometryEx(drive, geometry).ok() || geometry.diskSize <= 0) return false;
  const std::uint32_t bps = geometry.geometry.bytesPerSector;
  // The sector must hold at least a full MBR record for ParseMbr.
  if (bps < kMbrRecordSize) return false;
  TargetPartition target;
  if (!FindTargetPartition(layer, drive, bps, static_cast<std::uint64_t>(geometry.diskSize),
                           target))
    return false;

  Fat32Request request;
  request.bytesPerSector = bps;
  request.partitionStartSector = target.firstSector;
  request.partitionSectors = target.sectors;
  request.clusterBytes = options.clusterBytes;
  request.label = options.label;
  request.volumeId = options.volumeId ? *options.volumeId
                                      : VolumeIdFromTime(std::chrono::system_clock::now());
  Fat32Plan plan;
  if (PlanFat32(request, plan) != Fat32PlanError::None) return false;
  if (!progress.At(0)) return false;

  // Both FATs and the root directory cluster lie back to back: one zeroed range.
  const std::uint64_t base = target.offset;
  // A quick format zeros from the first FAT up to the start of the cluster after the root cluster.
  // A full format zeros the whole partition, from sector 0 to totalSectors. Both offsets are
  // relative to the partition start.
  const std::uint64_t zeroStart = options.quick ? plan.FatOffset(0) : 0;
  const std::uint64_t zeroEnd = options.quick
                                    ? plan.ClusterOffset(kFat32RootCluster + 1)
                                    : plan.SectorOffset(plan.totalSectors);
  if (!layer.ZeroRange(drive, base + zeroStart, zeroEnd - zeroStart).ok()) return false;
  if (!progress.At(50)) return false;

  const std::vector<std::uint8_t> bootSector = BuildFat32BootSector(plan);
  const std::vector<std::uint8_t> fsInfo = BuildFat32FsInfoSector(plan);
  const std::vector<std::uint8_t> fatHead = BuildFat32FatHead(plan);
  // The && chain stops at the first failed write, so the later sectors are not written. Each
  // backup FSInfo sits at the same distance from the backup boot sector as the primary FSInfo sits
  // from sector 0.
  const bool written =
      WriteSector(layer, drive, base + plan.SectorOffset(0), bootSector) &&
      WriteSector(layer, drive, base + plan.SectorOffset(kFat32FsInfoSector), fsInfo) &&
      WriteSector(layer, drive, base + plan.SectorOffset(kFat32BackupBootSector), bootSector) &&
      WriteSector(layer, drive,
                  base + plan.SectorOffset(kFat32BackupBootSector + kFat32FsInfoSector), fsInfo);
  if (!written) return false;
  // Only the first sector of each FAT is written. ZeroRange already zeroed the rest, which leaves
  // every other cluster free.
  for (std::uint32_t fat = 0; fat < plan.fatCount; ++fat) {
    if (!WriteSector(layer, drive, base + plan.FatOffset(fat), fatHead)) return false;
  }
  // The flush comes before the 100 percent report, so that report means the data was flushed.
  if (!layer.Flush(drive).ok()) return false;
  return progress.At(100);
}

}  // namespace

bool FormatCallback(std::uint32_t, std::uint32_t, void*) { return true; }

bool FormatCard(StorageLayer& layer, DeviceHandle physicalDrive, const FormatOptions& options) {
  Progress progress(options.callback);
  // Done runs after FormatPartition returns, whether it succeeded, failed or was stopped.
  return progress.Done(FormatPartition(layer, physicalDrive, options, progress));
}

}  // namespace quarvel
