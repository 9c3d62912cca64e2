/*
 * Implements the inspect command. It rejects an unknown profile as a usage error before touching
 * the card. It opens the card for reading, has InspectCard fill a CardReport (with the profile's
 * image slots when one is given) and closes the card. LooksMade judges the report, and the report
 * is printed as text or JSON. The exit status is success only when the card looks made, so scripts
 * can use inspect as a check; open or read failures return the plain failure status.
 */
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "make/CardInspector.h"
#include "storage/CardLayout.h"

namespace quarvel::cli {
namespace {

// Whether the card is what a Make leaves: quarvel's MBR, a FAT32 partition at its place, and
// for a profile every image present with a right checksum.
bool LooksMade(const CardReport& r) {
  // Only the first partition entry is judged: it must be FAT32 at the layout's start sector, under
  // an MBR carrying the layout's disk signature, with a readable FAT32.
  const MbrPartition& p = r.mbr.partitions[0];
  bool ok = r.hasMbr && r.mbr.diskSignature == card_layout::kLayoutDiskSignature &&
            p.type == card_layout::kPartitionTypeFat32 &&
            p.firstLba == card_layout::kPartitionStartSector && r.hasFat32;
  // With no slots in the report, the verdict rests on the MBR and FAT32 checks alone; a slot with
  // no checksum verdict counts as right.
  for (const SlotReport& slot : r.slots) {
    if (slot.role == ImageRole::MBoot) continue;  // optional
    ok = ok && slot.holdsData && slot.checksumRight.value_or(true);
  }
  return ok;
}

// For example 305419896 prints as "0x12345678".
std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

void PrintText(const std::string& card, const CardReport& r, bool made) {
  std::cout << "Card " << card << ": " << HumanSize(r.sizeBytes) << " (" << r.sizeBytes
            << " bytes), " << r.sectorSize << "-byte sectors\n";
  if (!r.hasMbr) {
    std::cout << "MBR: none\n";
  } else {
    std::cout << "MBR: disk signature " << Hex32(r.mbr.diskSignature) << " ("
              << r.mbr.diskSignature << ")\n";
    for (std::size_t i = 0; i < r.mbr.partitions.size(); ++i) {
      const MbrPartition& p = r.mbr.partitions[i];
      // Type 0 marks an unused entry; the rest are numbered from 1, and status 0x80 is shown as
      // active.
      if (p.type == 0) continue;
      char line[160];
      std::snprintf(line, sizeof line,
                    "  partition %zu: type 0x%02x%s, start sector %u, %u sectors (%s)\n", i + 1,
                    p.type, p.status == 0x80 ? ", active" : "", p.firstLba, p.sectorCount,
                    HumanSize(std::uint64_t{p.sectorCount} * r.sectorSize).c_str());
      std::cout << line;
    }
  }
  if (r.hasFat32) {
    const Fat32Summary& f = r.fat32;
    // Cluster bytes are sectors per cluster times sector bytes, such as 8 × 512 = 4096; free space
    // is free clusters times that.
    const std::uint64_t cluster = std::uint64_t{f.sectorsPerCluster} * f.bytesPerSector;
    std::cout << "FAT32: cluster size " << cluster << " bytes, " << f.clusterCount
              << " clusters, free " << f.freeCount << " ("
              << HumanSize(std::uint64_t{f.freeCount} * cluster) << "), volume ID "
              << Hex32(f.volumeId) << ", label \"" << f.label << "\"\n";
  } else {
    std::cout << "FAT32: none on partition 1\n";
  }
  for (const SlotReport& s : r.slots) {
    std::cout << "  " << RoleName(s.role) << " at sector " << s.startSector << ": "
              << (s.holdsData ? "data" : "empty");
    // The checksum is shown only when the report carries a verdict for that slot.
    if (s.checksumRight) std::cout << ", header checksum " << (*s.checksumRight ? "right" : "WRONG");
    std::cout << "\n";
  }
  std::cout << (made ? "The card is a quarvel boot card." : "The card is NOT a complete quarvel boot card.")
            << std::endl;
}

// Mirrors the text form: a missing MBR or FAT32 becomes null, checksumRight appears only when
// known, and bootCard carries the LooksMade verdict.
void PrintJson(const std::string& card, const CardReport& r, bool made) {
  nlohmann::json out;
  out["card"] = card;
  out["sizeBytes"] = r.sizeBytes;
  out["sectorSize"] = r.sectorSize;
  if (r.hasMbr) {
    nlohmann::json parts = nlohmann::json::array();
    for (const MbrPartition& p : r.mbr.partitions) {
      if (p.type == 0) continue;
      parts.push_back({{"type", p.type}, {"active", p.status == 0x80}, {"startSector", p.firstLba},
                       {"sectors", p.sectorCount}});
    }
    out["mbr"] = {{"diskSignature", r.mbr.diskSignature}, {"partitions", parts}};
  } else {
    out["mbr"] = nullptr;
  }
  if (r.hasFat32) {
    const Fat32Summary& f = r.fat32;
    out["fat32"] = {{"bytesPerSector", f.bytesPerSector},
                    {"clusterBytes", std::uint64_t{f.sectorsPerCluster} * f.bytesPerSector},
                    {"clusters", f.clusterCount},
                    {"freeClusters", f.freeCount},
                    {"volumeId", f.volumeId},
                    {"label", f.label}};
  } else {
    out["fat32"] = nullptr;
  }
  nlohmann::json slots = nlohmann::json::array();
  for (const SlotReport& s : r.slots) {
    nlohmann::json slot{{"role", RoleName(s.role)},
                        {"startSector", s.startSector},
                        {"firstSectorWritten", s.firstSectorWritten},
                        {"holdsData", s.holdsData}};
    if (s.checksumRight) slot["checksumRight"] = *s.checksumRight;
    slots.push_back(slot);
  }
  out["slots"] = slots;
  out["bootCard"] = made;
  std::cout << out.dump(2) << std::endl;
}

}  // namespace

int RunInspect(StorageLayer& storage, const InspectOptions& options) {
  std::optional<BoardProfile> profile;
  if (options.profile) {
    profile = ProfileFromCliName(*options.profile);
    if (!profile) {
      PrintError("unknown profile '" + *options.profile + "' (wince-wm, android-qv8 or android-qv3)");
      return kExitUsage;
    }
  }
  DeviceHandle card = kNoHandle;
  if (IoStatus s = storage.OpenVolumeForRead(options.card, card); !s) {
    PrintError("cannot open " + options.card + ": " + storage.ErrorText(s.error));
    return kExitFailure;
  }
  CardReport report;
  int error = 0;
  const bool read = InspectCard(storage, card, profile, report, error);
  (void)storage.Close(card);
  if (!read) {
    PrintError("cannot read " + options.card + ": " + storage.ErrorText(error));
    return kExitFailure;
  }
  const bool made = LooksMade(report);
  if (options.json) {
    PrintJson(options.card, report, made);
  } else {
    PrintText(options.card, report, made);
  }
  return made ? kExitSuccess : kExitFailure;
}

}  // namespace quarvel::cli
