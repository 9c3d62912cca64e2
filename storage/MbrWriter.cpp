/*
 * Builds and reads the 512-byte MBR record at the start of sector 0. ValidateLayout checks a
 * layout against the disk before BuildMbr encodes it. BuildEmptyMbr gives a newly created disk its
 * empty table. ParseMbr decodes the four slots without judging them. Both builders start from one
 * zeroed sector that carries the disk signature and 0x55 0xAA, and ChsOf supplies each entry's
 * legacy CHS bytes.
 */
#include "storage/MbrWriter.h"

#include <algorithm>
#include <cerrno>

namespace quarvel {
namespace {

constexpr std::uint8_t kStatusActive = 0x80;
constexpr std::uint64_t kMaxLba = 0xFFFFFFFFu;  // an entry's LBA fields are 32 bits wide
constexpr std::uint64_t kLastChsCylinder = 1023;

// Entry field offsets within one 16-byte partition entry.
constexpr std::size_t kEntryStatus = 0;
constexpr std::size_t kEntryChsFirst = 1;
constexpr std::size_t kEntryType = 4;
constexpr std::size_t kEntryChsLast = 5;
constexpr std::size_t kEntryFirstLba = 8;
constexpr std::size_t kEntrySectorCount = 12;
static_assert(kEntrySectorCount + 4 == kMbrEntrySize);

// A power of two of at least 512 bytes: 4096 passes, 520 fails the bit test and 256 fails the size
// test.
bool IsSectorSize(std::uint32_t bytesPerSector) {
  return bytesPerSector >= kMbrRecordSize && (bytesPerSector & (bytesPerSector - 1)) == 0;
}

// A slot with partition type 0 is unused and is written as sixteen zero bytes.
bool IsUnused(const PartitionEntry& entry) { return entry.partitionType == 0; }

std::vector<std::uint8_t> SectorWithBootSignature(std::uint32_t signature,
                                                  std::uint32_t bytesPerSector) {
  // Never shorter than the record, so the stores below stay in bounds. With larger sectors the
  // signatures still sit at 440 and 510, and the rest of the sector stays zero.
  std::vector<std::uint8_t> sector(bytesPerSector < kMbrRecordSize ? kMbrRecordSize : bytesPerSector, 0);
  StoreLe32(&sector[kMbrSignatureOffset], signature);
  sector[kMbrBootSignatureOffset] = 0x55;
  sector[kMbrBootSignatureOffset + 1] = 0xAA;
  return sector;
}

}  // namespace

// The first bad entry ends the walk, and unused slots take no part in the overlap test. A used
// entry needs a positive offset that is a multiple of the sector size, so its first sector is at
// least 1 and no partition can cover sector 0.
int ValidateLayout(const DriveLayout& layout, std::uint32_t bytesPerSector, std::uint64_t diskBytes) {
  if (!IsSectorSize(bytesPerSector) || layout.entries.size() > kMbrMaxEntries) return EINVAL;
  struct Range {
    std::uint64_t first;
    std::uint64_t end;
  };
  std::vector<Range> used;
  for (const PartitionEntry& entry : layout.entries) {
    if (IsUnused(entry)) {
      if (entry.startingOffset != 0 || entry.partitionLength != 0) return EINVAL;
      continue;
    }
    if (entry.startingOffset <= 0 || entry.partitionLength <= 0) return EINVAL;
    const auto offset = static_cast<std::uint64_t>(entry.startingOffset);
    const auto length = static_cast<std::uint64_t>(entry.partitionLength);
    if (offset % bytesPerSector != 0 || length % bytesPerSector != 0) return EINVAL;
    const std::uint64_t firstLba = offset / bytesPerSector;
    const std::uint64_t sectorCount = length / bytesPerSector;
    if (firstLba > kMaxLba || sectorCount > kMaxLba) return EINVAL;
    // Within the disk (sector 0 holds the table itself); written without overflow.
    if (offset > diskBytes || length > diskBytes - offset) return EINVAL;
    for (const Range& other : used) {
      // The ranges are half-open: [1000, 2000) and [2000, 3000) pass, while [1000, 2000) and
      // [1999, 2500) overlap and fail.
      if (offset < other.end && other.first < offset + length) return EINVAL;
    }
    used.push_back({offset, offset + length});
  }
  return 0;
}

std::vector<std::uint8_t> BuildEmptyMbr(const CreateDiskMbr& disk, std::uint32_t bytesPerSector) {
  return SectorWithBootSignature(disk.signature, bytesPerSector);
}

std::vector<std::uint8_t> BuildMbr(const DriveLayout& layout, std::uint32_t bytesPerSector) {
  std::vector<std::uint8_t> sector = SectorWithBootSignature(layout.signature, bytesPerSector);
  // With a sector size ValidateLayout would refuse, only the signature-bearing empty table is
  // returned.
  if (!IsSectorSize(bytesPerSector)) return sector;
  // An entry's index is its slot, so a skipped entry leaves its sixteen bytes zero and later
  // entries keep their place. Only the first four entries are read.
  for (std::size_t i = 0; i < layout.entries.size() && i < kMbrMaxEntries; ++i) {
    const PartitionEntry& entry = layout.entries[i];
    if (IsUnused(entry) || entry.startingOffset < 0 || entry.partitionLength <= 0) continue;
    const std::uint64_t firstLba = static_cast<std::uint64_t>(entry.startingOffset) / bytesPerSector;
    const std::uint64_t sectorCount =
        static_cast<std::uint64_t>(entry.partitionLength) / bytesPerSector;
    std::uint8_t* e = &sector[kMbrEntriesOffset + i * kMbrEntrySize];
    e[kEntryStatus] = entry.bootIndicator ? kStatusActive : 0x00;
    const auto first = ChsOf(firstLba);
    const auto last = ChsOf(firstLba + sectorCount - 1);
    std::copy(first.begin(), first.end(), e + kEntryChsFirst);
    e[kEntryType] = entry.partitionType;
    std::copy(last.begin(), last.end(), e + kEntryChsLast);
    // The casts keep the low 32 bits; ValidateLayout bounds both values by kMaxLba.
    StoreLe32(e + kEntryFirstLba, static_cast<std::uint32_t>(firstLba));
    StoreLe32(e + kEntrySectorCount, static_cast<std::uint32_t>(sectorCount));
  }
  return sector;
}

bool ParseMbr(std::span<const std::uint8_t> sector0, MbrInfo& out) {
  if (sector0.size() < kMbrRecordSize) return false;
  // Reset so nothing from an earlier parse survives. The signatures are recorded, not required, so
  // an all-zero sector parses as four zero slots.
  out = MbrInfo{};
  out.diskSignature = LoadLe32(&sector0[kMbrSignatureOffset]);
  out.hasBootSignature =
      sector0[kMbrBootSignatureOffset] == 0x55 && sector0[kMbrBootSignatureOffset + 1] == 0xAA;
  for (std::size_t i = 0; i < kMbrMaxEntries; ++i) {
    const std::uint8_t* e = &sector0[kMbrEntriesOffset + i * kMbrEntrySize];
    MbrPartition& p = out.partitions[i];
    p.status = e[kEntryStatus];
    std::copy(e + kEntryChsFirst, e + kEntryChsFirst + 3, p.chsFirst.begin());
    p.type = e[kEntryType];
    std::copy(e + kEntryChsLast, e + kEntryChsLast + 3, p.chsLast.begin());
    p.firstLba = LoadLe32(e + kEntryFirstLba);
    p.sectorCount = LoadLe32(e + kEntrySectorCount);
  }
  return true;
}

// Under the 255-head, 63-sector geometry, lba 204,863 is cylinder 12, head 191 and sector 51
// (sectors count from 1), giving {191, 51, 12}. Cylinder bits 8 and 9 fill the top two bits of the
// sector byte, so cylinder 1000 adds 0xC0.
std::array<std::uint8_t, 3> ChsOf(std::uint64_t lba) {
  const std::uint64_t perCylinder = std::uint64_t{kTracksPerCylinder} * kSectorsPerTrack;
  const std::uint64_t cylinder = lba / perCylinder;
  if (cylinder > kLastChsCylinder) return {0xFE, 0xFF, 0xFF};
  const auto head = static_cast<std::uint8_t>((lba / kSectorsPerTrack) % kTracksPerCylinder);
  const auto sector = static_cast<std::uint8_t>(lba % kSectorsPerTrack + 1);
  return {head, static_cast<std::uint8_t>(sector | ((cylinder >> 2) & 0xC0)),
          static_cast<std::uint8_t>(cylinder & 0xFF)};
}

}  // namespace quarvel
