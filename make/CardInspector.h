#pragma once
// Reads what a card holds: its MBR, the FAT32 file system of partition 1, and for a board
// profile whether each slot holds data (and, for WinceWm, whether the header checksum is right).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "make/BoardProfiles.h"
#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"
#include "storage/StorageLayer.h"

namespace quarvel {

struct SlotReport {
  ImageRole role;
  std::uint32_t startSector = 0;
  std::uint32_t firstSectorWritten = 0;
  bool holdsData = false;
  std::optional<bool> checksumRight;  // WinceWm only
};

struct CardReport {
  std::uint64_t sizeBytes = 0;
  std::uint32_t sectorSize = 0;
  bool hasMbr = false;
  MbrInfo mbr;
  bool hasFat32 = false;
  Fat32Summary fat32;
  std::vector<SlotReport> slots;
};

// Reads the card through an open handle (any handle the layer can read and size). False with
// the system's error code in `error` when reading fails.
bool InspectCard(StorageLayer& storage, DeviceHandle card, std::optional<BoardProfile> profile,
                 CardReport& report, int& error);

}  // namespace quarvel
