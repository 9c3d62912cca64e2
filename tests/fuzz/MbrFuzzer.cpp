// fuzz_mbr: ParseMbr on any bytes. When the table it reads is a layout the system could set
// (entries inside the disk, no overlaps), BuildMbr of that layout must write the same table
// back: what `inspect` reads and what a make writes agree on every field.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/MbrWriter.h"
#include "storage/StorageRecords.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using namespace quarvel;

// The layout sector 0 describes on a disk of `bytesPerSector` sectors, and the smallest disk
// that holds it.
DriveLayout LayoutOf(const MbrInfo& mbr, std::uint32_t bytesPerSector, std::uint64_t& diskBytes) {
  DriveLayout layout;
  layout.signature = mbr.diskSignature;
  diskBytes = bytesPerSector;
  for (const MbrPartition& p : mbr.partitions) {
    PartitionEntry entry;
    if (p.type != 0) {
      entry.startingOffset = static_cast<std::int64_t>(std::uint64_t{p.firstLba} * bytesPerSector);
      entry.partitionLength = static_cast<std::int64_t>(std::uint64_t{p.sectorCount} * bytesPerSector);
      entry.partitionType = p.type;
      entry.bootIndicator = p.status == 0x80;
      diskBytes = std::max<std::uint64_t>(
          diskBytes, static_cast<std::uint64_t>(entry.startingOffset + entry.partitionLength));
    }
    layout.entries.push_back(entry);
  }
  return layout;
}

void CheckRebuild(const MbrInfo& mbr, std::uint32_t bytesPerSector) {
  std::uint64_t diskBytes = 0;
  const DriveLayout layout = LayoutOf(mbr, bytesPerSector, diskBytes);
  if (ValidateLayout(layout, bytesPerSector, diskBytes) != 0) return;

  const std::vector<std::uint8_t> sector = BuildMbr(layout, bytesPerSector);
  QUARVEL_FUZZ_CHECK(sector.size() == bytesPerSector);
  MbrInfo back;
  QUARVEL_FUZZ_CHECK(ParseMbr(sector, back));
  QUARVEL_FUZZ_CHECK(back.hasBootSignature);
  QUARVEL_FUZZ_CHECK(back.diskSignature == mbr.diskSignature);
  for (std::size_t i = 0; i < kMbrMaxEntries; ++i) {
    const MbrPartition& was = mbr.partitions[i];
    const MbrPartition& now = back.partitions[i];
    if (was.type == 0) {
      QUARVEL_FUZZ_CHECK(now.type == 0 && now.status == 0 && now.firstLba == 0 &&
                         now.sectorCount == 0);
      continue;
    }
    QUARVEL_FUZZ_CHECK(now.type == was.type);
    QUARVEL_FUZZ_CHECK(now.firstLba == was.firstLba);
    QUARVEL_FUZZ_CHECK(now.sectorCount == was.sectorCount);
    QUARVEL_FUZZ_CHECK(now.status == (was.status == 0x80 ? 0x80 : 0x00));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MbrInfo mbr;
  const bool parsed = ParseMbr(std::span<const std::uint8_t>(data, size), mbr);
  QUARVEL_FUZZ_CHECK(parsed == (size >= kMbrRecordSize));
  if (!parsed) return 0;
  CheckRebuild(mbr, 512);
  CheckRebuild(mbr, 4096);
  return 0;
}
