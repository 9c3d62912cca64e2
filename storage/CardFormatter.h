#pragma once
// quarvel's FAT32 quick formatter: formats the first partition of a card's MBR through an
// open physical-drive handle of the storage layer.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/StorageLayer.h"

namespace quarvel {

// Progress callback of a format: answers false to stop the format.
using FormatProgressCallback = bool (*)(std::uint32_t command, std::uint32_t subAction, void* data);

// Commands passed to the progress callback. With kFormatProgress, subAction is the percentage
// done; with kFormatDone, subAction is 1 when the format succeeded, 0 when it failed.
inline constexpr std::uint32_t kFormatProgress = 0;
inline constexpr std::uint32_t kFormatDone = 11;

// The callback quarvel passes: it answers every call with true and touches nothing.
bool FormatCallback(std::uint32_t command, std::uint32_t subAction, void* data);

inline constexpr char kFormatFileSystemFat32[] = "FAT32";

struct FormatOptions {
  std::uint32_t mediaType = kMediaTypeRemovable;
  std::string fileSystem = kFormatFileSystemFat32;  // the only one supported
  std::string label;                                 // only "" is supported
  bool quick = true;  // false also zeros the data region
  std::uint32_t clusterBytes = 0;  // 0: the default for the partition's size
  FormatProgressCallback callback = &FormatCallback;
  std::optional<std::uint32_t> volumeId;  // fixed ID (tests); otherwise from the time
};

// Formats partition 1 (the first entry of the MBR in sector 0) of the drive as FAT32:
// zeros both FATs and the root directory cluster, writes the boot sector, FSInfo, their
// backups and the head of each FAT, then flushes. False when anything fails (geometry,
// reading sector 0, a partition outside the disk, planning, a write, the flush, or the
// callback asking to stop). Writes nothing outside the partition and nothing when the
// partition or the plan is refused. Memory stays at a few sectors whatever the card's size.
bool FormatCard(StorageLayer& layer, DeviceHandle physicalDrive, const FormatOptions& options);

}  // namespace quarvel
