/*
 * Inspects a card through the storage layer. It sizes the card, reads sector 0 as an MBR, follows
 * the first partition entry to its FAT32 boot and FSInfo sectors, and, when a profile is given,
 * reads the start of each slot. Every read goes through one zero-filling helper. A failed read
 * ends the inspection with the system error code, and the report keeps what was gathered before
 * it.
 */
#include "make/CardInspector.h"

#include <algorithm>
#include <cstring>

#include "make/SectorImageWriter.h"

namespace quarvel {
namespace {

bool ReadAt(StorageLayer& storage, DeviceHandle card, std::uint64_t offset,
            std::vector<std::uint8_t>& buffer, int& error) {
  // Zeroing first means a short read leaves zeros in the tail rather than stale bytes; the byte
  // count that was read is not checked.
  std::fill(buffer.begin(), buffer.end(), 0);
  std::size_t got = 0;
  if (IoStatus s = storage.Read(card, offset, buffer.data(), buffer.size(), got); !s) {
    error = s.error;
    return false;
  }
  return true;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

bool InspectCard(StorageLayer& storage, DeviceHandle card, std::optional<BoardProfile> profile,
                 CardReport& report, int& error) {
  report = CardReport{};
  DiskGeometryEx geometry;
  if (IoStatus s = storage.GetDriveGeometryEx(card, geometry); !s) {
    error = s.error;
    return false;
  }
  report.sizeBytes = static_cast<std::uint64_t>(geometry.diskSize);
  report.sectorSize = geometry.geometry.bytesPerSector;
  // A reported sector size of 0, or of anything below 512, is read as 512-byte sectors.
  const std::uint64_t sector = std::max<std::uint32_t>(report.sectorSize, 512);

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sector));
  if (!ReadAt(storage, card, 0, buffer, error)) return false;
  report.hasMbr = ParseMbr(buffer, report.mbr) && report.mbr.hasBootSignature;

  const MbrPartition& first = report.mbr.partitions[0];
  if (report.hasMbr && first.type != 0 && first.sectorCount != 0) {
    const std::uint64_t start = std::uint64_t{first.firstLba} * sector;
    std::vector<std::uint8_t> boot(static_cast<std::size_t>(sector));
    std::vector<std::uint8_t> fsInfo(static_cast<std::size_t>(sector));
    if (!ReadAt(storage, card, start, boot, error)) return false;
    Fat32Summary summary;
    // The FSInfo sector's place comes from the boot sector itself.
    if (ParseFat32(boot, {}, summary)) {
      if (!ReadAt(storage, card, start + std::uint64_t{summary.fsInfoSector} * sector, fsInfo, error)) {
        return false;
      }
      report.hasFat32 = ParseFat32(boot, fsInfo, report.fat32);
    }
  }

  if (profile) {
    const ProfileInfo& info = InfoOf(*profile);
    const bool shifted = info.placement == PlacementRule::ShiftedChecksum;
    for (const ImageSlot& slot : info.slots) {
      SlotReport r;
      r.role = slot.role;
      r.startSector = slot.startSector;
      r.firstSectorWritten = slot.startSector + (shifted ? 1 : 0);
      // Under ShiftedChecksum the read covers the whole checksummed range of 16384 bytes, which is
      // 32 sectors of 512 bytes; otherwise it covers one sector. For WinceWm Boot at sector 0, the
      // read starts at sector 1.
      std::vector<std::uint8_t> head(shifted ? kChecksumEndByte : static_cast<std::size_t>(sector));
      if (!ReadAt(storage, card, std::uint64_t{r.firstSectorWritten} * sector, head, error)) {
        return false;
      }
      // Only the first sector's bytes decide whether the slot holds data.
      r.holdsData = std::any_of(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(sector),
                                [](std::uint8_t b) { return b != 0; });
      // An empty WinceWm slot gets false here rather than an empty optional; Plain profiles leave
      // the optional empty.
      if (shifted) r.checksumRight = r.holdsData && Le32(head.data() + kChecksumOffset) == HeaderChecksum(head);
      report.slots.push_back(r);
    }
  }
  return true;
}

}  // namespace quarvel
