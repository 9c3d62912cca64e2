#pragma once
// Where things go on a card quarvel makes: one MBR partition behind a boot area of 100 MiB
// plus 63 sectors, and the records that set it up.

#include <cstdint>

namespace quarvel::card_layout {

// Card offsets of the partition are given in 512-byte sectors whatever the card's sector size.
inline constexpr std::uint64_t kLayoutSectorBytes = 512;
inline constexpr std::uint32_t kPartitionStartSector = 204'863;  // 100 MiB + 63 sectors
inline constexpr std::uint64_t kPartitionStartOffset = kPartitionStartSector * kLayoutSectorBytes;
static_assert(kPartitionStartOffset == 104'889'856);
inline constexpr std::uint64_t kBootAreaMiB = 100;
inline constexpr std::uint64_t kMiB = 1 << 20;

inline constexpr std::uint32_t kCreateDiskSignature = 9999;
inline constexpr std::uint32_t kLayoutDiskSignature = 99999;
inline constexpr std::uint8_t kPartitionTypeFat32 = 0x0B;
inline constexpr std::uint32_t kPartitionNumber = 1;

// Sector 0 is wiped with 512 bytes ending in the boot signature before the disk is created.
inline constexpr std::uint64_t kWipeBytes = 512;

}  // namespace quarvel::card_layout
