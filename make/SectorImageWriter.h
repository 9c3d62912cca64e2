#pragma once
// Copies one image file onto the card's physical drive from a start sector, in chunks of
// 1024 sectors, applying the profile's placement rule.

#include <cstdint>
#include <span>
#include <string>

#include "make/BoardProfiles.h"
#include "make/JobProgress.h"
#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

namespace quarvel {

inline constexpr std::uint64_t kChunkSectors = 1024;
// Under ShiftedChecksum the checksum sums bytes 12 to 16383 of the first chunk and is stored
// little-endian in bytes 8 to 11.
inline constexpr std::size_t kChecksumOffset = 8;
inline constexpr std::size_t kChecksumFirstByte = 12;
inline constexpr std::size_t kChecksumEndByte = 16384;

// Sum of the bytes 12..16383 of the first chunk; bytes past the chunk's end count as 0.
std::uint32_t HeaderChecksum(std::span<const std::uint8_t> firstChunk);

// Sector count of the drive (0 when the geometry query fails; the device-error box is shown
// then). Stores the sector size in `sectorSize` on success.
std::uint64_t GetDiskSectorCount(StorageLayer& storage, MessageSink& sink, DeviceHandle drive,
                                 std::uint64_t* sectorSize);

struct ImageWriteOptions {
  bool verify = true;  // read the image back from the card past the cache and compare
  JobProgress* progress = nullptr;
};

// Writes the image at `path` from card sector `startSector`. True when every byte is on the
// card (flushed, and read back equal when verifying). Closes and clears `physicalDrive` when
// the image cannot be opened, the geometry cannot be read or the image is larger than the card.
// Throws HandlerError when the image file cannot be read while copying.
bool WriteImage(StorageLayer& storage, MessageSink& sink, DeviceHandle& physicalDrive,
                const std::string& path, std::uint32_t startSector, PlacementRule placement,
                const ImageWriteOptions& options = {});

}  // namespace quarvel
