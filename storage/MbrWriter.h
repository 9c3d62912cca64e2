#pragma once
// Our MBR writer: what the system puts in sector 0 for a create-disk and a set-layout
// request on an MBR disk, and the parser that reads such a sector back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/StorageRecords.h"

namespace quarvel {

// Little-endian stores and loads for on-disk records (MBR, FAT32 boot sector, FSInfo). Every
// field of a record goes through these, whatever the byte order of the machine.
inline void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// The smallest sector sector 0 can be: what the MBR record itself occupies.
inline constexpr std::size_t kMbrRecordSize = 512;
inline constexpr std::size_t kMbrSignatureOffset = 440;
inline constexpr std::size_t kMbrEntriesOffset = 446;
inline constexpr std::size_t kMbrEntrySize = 16;
inline constexpr std::size_t kMbrBootSignatureOffset = 510;
inline constexpr std::size_t kMbrMaxEntries = 4;
static_assert(kMbrEntriesOffset + kMbrMaxEntries * kMbrEntrySize == kMbrBootSignatureOffset);
static_assert(kMbrBootSignatureOffset + 2 == kMbrRecordSize);

// 0 when the layout can be written to a disk of `diskBytes` bytes with sectors of
// `bytesPerSector` bytes; otherwise EINVAL (an offset or length that is not a whole number
// of sectors, a partition that does not lie within the disk, more than four entries).
int ValidateLayout(const DriveLayout& layout, std::uint32_t bytesPerSector, std::uint64_t diskBytes);

// Sector 0 (bytesPerSector bytes) of a newly created MBR disk: zero boot code, the disk
// signature, an empty partition table and 0x55 0xAA.
std::vector<std::uint8_t> BuildEmptyMbr(const CreateDiskMbr& disk, std::uint32_t bytesPerSector);

// Sector 0 for a validated layout: entries at 446 with CHS from the 255/63 geometry.
std::vector<std::uint8_t> BuildMbr(const DriveLayout& layout, std::uint32_t bytesPerSector);

struct MbrPartition {
  std::uint8_t status = 0;
  std::array<std::uint8_t, 3> chsFirst{};
  std::uint8_t type = 0;
  std::array<std::uint8_t, 3> chsLast{};
  std::uint32_t firstLba = 0;
  std::uint32_t sectorCount = 0;
};

struct MbrInfo {
  std::uint32_t diskSignature = 0;
  bool hasBootSignature = false;  // 0x55 0xAA at 510
  std::array<MbrPartition, 4> partitions{};
};

// Reads the first 512 bytes of sector 0. False when fewer than 512 bytes are given.
bool ParseMbr(std::span<const std::uint8_t> sector0, MbrInfo& out);

// The three CHS bytes of a logical block address under the 255-head, 63-sector geometry;
// 0xFE 0xFF 0xFF past cylinder 1023.
std::array<std::uint8_t, 3> ChsOf(std::uint64_t lba);

}  // namespace quarvel
