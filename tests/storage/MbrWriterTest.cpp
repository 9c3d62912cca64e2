// The MBR writer byte for byte. sfdisk reads the same sector back in
// CardFormatterOracleTest, where each virtual card gets the standard layout.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "storage/MbrWriter.h"

namespace quarvel {
namespace {

constexpr std::int64_t kStandardStart = 104'889'856;  // sector 204,863 of 512 bytes
constexpr std::uint64_t kOneGiB = 1ULL << 30;
// The standard partition on a 1 GiB card: from sector 204,863 to the end of the card.
constexpr std::int64_t kStandardLength = static_cast<std::int64_t>(kOneGiB) - kStandardStart;

// One entry of type 0x0B with offsets in bytes, which BuildMbr divides by the sector size. The
// default length is 1,073,741,824 - 104,889,856 = 968,851,968 bytes, the 1,892,289 sectors the
// expected entry holds.
DriveLayout StandardLayout(std::int64_t start = kStandardStart, std::int64_t length = kStandardLength) {
  DriveLayout layout;
  layout.signature = 99999;
  PartitionEntry entry;
  entry.startingOffset = start;
  entry.partitionLength = length;
  entry.partitionNumber = 1;
  entry.rewritePartition = true;
  entry.partitionType = 0x0B;
  entry.bootIndicator = false;
  layout.entries.push_back(entry);
  return layout;
}

// Sector 0 as it must come out: every byte spelled out here, not derived from the writer.
std::vector<std::uint8_t> ExpectedStandardSector() {
  // Disk signature at 440, first partition slot at 446, boot signature at 510 and 511; every other
  // byte is zero.
  std::vector<std::uint8_t> s(512, 0);
  const std::uint8_t signature[] = {0x9F, 0x86, 0x01, 0x00};  // 99999
  std::copy(std::begin(signature), std::end(signature), s.begin() + 440);
  // Not active; CHS 12/191/51 .. 130/138/8; type 0x0B; LBA 204,863; 1,892,289 sectors.
  const std::uint8_t entry[] = {0x00, 0xBF, 0x33, 0x0C, 0x0B, 0x8A, 0x08, 0x82,
                                0x3F, 0x20, 0x03, 0x00, 0xC1, 0xDF, 0x1C, 0x00};
  std::copy(std::begin(entry), std::end(entry), s.begin() + 446);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(MbrWriter, StandardLayoutByteForByte) {
  // ValidateLayout returns 0 on success and an errno otherwise; the layout is validated before
  // building, as a caller would do.
  ASSERT_EQ(ValidateLayout(StandardLayout(), 512, kOneGiB), 0);
  EXPECT_EQ(BuildMbr(StandardLayout(), 512), ExpectedStandardSector());
}

TEST(MbrWriter, LargerSectorKeepsTheRecordAndZerosTheRest) {
  // 4096-byte sectors need a start that is a multiple of 4096: sector 25,608 here.
  const std::int64_t start = 25'608LL * 4096;
  const DriveLayout layout = StandardLayout(start, 4096LL * 1000);
  ASSERT_EQ(ValidateLayout(layout, 4096, kOneGiB), 0);
  const std::vector<std::uint8_t> sector = BuildMbr(layout, 4096);
  ASSERT_EQ(sector.size(), 4096u);
  // Read back, LBA and count are in 4096-byte sectors: 25,608 and 4,096,000 / 4096 = 1000.
  MbrInfo info;
  ASSERT_TRUE(ParseMbr(sector, info));
  EXPECT_TRUE(info.hasBootSignature);
  EXPECT_EQ(info.partitions[0].firstLba, 25'608u);
  EXPECT_EQ(info.partitions[0].sectorCount, 1000u);
  for (std::size_t i = 512; i < sector.size(); ++i) ASSERT_EQ(sector[i], 0) << "byte " << i;
}

TEST(MbrWriter, ActiveFlagAndEntrySlots) {
  // First partition at sector 2048 for 4096 sectors, ending at 6143; the second, at 8192, does not
  // overlap it.
  DriveLayout layout = StandardLayout(512LL * 2048, 512LL * 4096);
  layout.entries[0].bootIndicator = true;
  PartitionEntry second = layout.entries[0];
  second.startingOffset = 512LL * 8192;
  second.bootIndicator = false;
  second.partitionType = 0x83;
  // Entries map to slots by position. An all-default entry leaves slot bytes 462-477 zero, and the
  // next entry lands in the third slot, partitions[2].
  layout.entries.push_back(PartitionEntry{});  // unused slot 2
  layout.entries.push_back(second);            // slot 3
  ASSERT_EQ(ValidateLayout(layout, 512, kOneGiB), 0);
  const std::vector<std::uint8_t> sector = BuildMbr(layout, 512);
  // 0x80 is the active status byte of the first slot; the copied second partition has its flag
  // cleared and gets 0x00.
  EXPECT_EQ(sector[446], 0x80);
  for (std::size_t i = 462; i < 478; ++i) EXPECT_EQ(sector[i], 0) << "byte " << i;
  MbrInfo info;
  ASSERT_TRUE(ParseMbr(sector, info));
  EXPECT_EQ(info.partitions[2].status, 0x00);
  EXPECT_EQ(info.partitions[2].type, 0x83);
  EXPECT_EQ(info.partitions[2].firstLba, 8192u);
  EXPECT_EQ(info.partitions[3].type, 0x00);
}

TEST(MbrWriter, EmptyDisk) {
  // With no partitions only the two signatures are written, in a sector of the requested size.
  const std::vector<std::uint8_t> sector = BuildEmptyMbr(CreateDiskMbr{99999}, 512);
  std::vector<std::uint8_t> expected(512, 0);
  expected[440] = 0x9F;
  expected[441] = 0x86;
  expected[442] = 0x01;
  expected[510] = 0x55;
  expected[511] = 0xAA;
  EXPECT_EQ(sector, expected);
  EXPECT_EQ(BuildEmptyMbr(CreateDiskMbr{1}, 4096).size(), 4096u);
}

TEST(MbrWriter, ParseReadsBackWhatWasBuilt) {
  MbrInfo info;
  ASSERT_TRUE(ParseMbr(ExpectedStandardSector(), info));
  EXPECT_EQ(info.diskSignature, 99999u);
  EXPECT_TRUE(info.hasBootSignature);
  const MbrPartition& p = info.partitions[0];
  EXPECT_EQ(p.type, 0x0B);
  EXPECT_EQ(p.firstLba, 204'863u);
  EXPECT_EQ(p.sectorCount, 1'892'289u);
  // chsFirst holds the three CHS bytes as stored, not split into fields.
  EXPECT_EQ(p.chsFirst, (std::array<std::uint8_t, 3>{0xBF, 0x33, 0x0C}));

  const std::vector<std::uint8_t> blank(512, 0);
  // An all-zero sector still parses, with no boot signature; 511 bytes is refused.
  ASSERT_TRUE(ParseMbr(blank, info));
  EXPECT_FALSE(info.hasBootSignature);
  EXPECT_FALSE(ParseMbr(std::vector<std::uint8_t>(511, 0), info));
}

struct ChsCase {
  std::uint64_t lba;
  std::array<std::uint8_t, 3> chs;
};

TEST(MbrWriter, ChsOfFollowsThe255By63Geometry) {
  // 255 heads × 63 sectors = 16,065 sectors per cylinder. The bytes are head, then sector with
  // cylinder bits 8-9 in its top two bits, then the low cylinder byte. For example, LBA 63 is
  // cylinder 0, head 1, sector 1. Anything past cylinder 1023 saturates to head 254, sector 63,
  // cylinder 1023.
  const ChsCase cases[] = {
      {0, {0x00, 0x01, 0x00}},
      {62, {0x00, 0x3F, 0x00}},
      {63, {0x01, 0x01, 0x00}},
      {16'065, {0x00, 0x01, 0x01}},            // first sector of cylinder 1
      {256ULL * 16'065, {0x00, 0x41, 0x00}},   // cylinder 256: bit 8 goes to the sector byte
      {1024ULL * 16'065 - 1, {0xFE, 0xFF, 0xFF}},  // last sector of cylinder 1023
      {1024ULL * 16'065, {0xFE, 0xFF, 0xFF}},      // past cylinder 1023
      {0xFFFFFFFFULL, {0xFE, 0xFF, 0xFF}},
  };
  for (const ChsCase& c : cases) EXPECT_EQ(ChsOf(c.lba), c.chs) << "lba " << c.lba;
}

struct RefusedLayout {
  const char* what;
  DriveLayout layout;
  std::uint32_t bytesPerSector;
  std::uint64_t diskBytes;
};

TEST(MbrWriter, RefusesLayoutsThatCannotBeWritten) {
  DriveLayout five;
  for (int i = 0; i < 5; ++i) five.entries.push_back(PartitionEntry{});
  // The copy starts 4095 sectors later, at 6143, the first partition's last sector, so the two
  // overlap by one sector.
  DriveLayout overlapping = StandardLayout(512LL * 2048, 512LL * 4096);
  overlapping.entries.push_back(overlapping.entries[0]);
  overlapping.entries[1].startingOffset += 512LL * 4095;
  DriveLayout unusedWithSize;
  unusedWithSize.entries.push_back(PartitionEntry{});
  unusedWithSize.entries[0].partitionLength = 512;

  // Every case breaks one rule. 104,889,856 bytes is 25,607.875 sectors of 4096. A start of 0
  // would put the partition over the MBR. The 2^50-byte disk makes only the 32-bit limits fail.
  const RefusedLayout cases[] = {
      {"start not a multiple of 4096-byte sectors", StandardLayout(), 4096, kOneGiB},
      {"length not a multiple of the sector size", StandardLayout(kStandardStart, 1000), 512, kOneGiB},
      {"past the end of the disk", StandardLayout(kStandardStart, kStandardLength + 512), 512,
       kOneGiB},
      {"starts past the end of the disk", StandardLayout(kOneGiB + 512, 512), 512, kOneGiB},
      {"zero length", StandardLayout(kStandardStart, 0), 512, kOneGiB},
      {"negative length", StandardLayout(kStandardStart, -512), 512, kOneGiB},
      {"negative start", StandardLayout(-512, 512), 512, kOneGiB},
      {"over sector 0", StandardLayout(0, 512LL * 100), 512, kOneGiB},
      {"sector count past 32 bits", StandardLayout(512, 512LL * 0x100000000LL), 512, 1ULL << 50},
      {"start past 32 bits", StandardLayout(512LL * 0x100000000LL, 512), 512, 1ULL << 50},
      {"five entries", five, 512, kOneGiB},
      {"overlapping partitions", overlapping, 512, kOneGiB},
      {"unused slot with a size", unusedWithSize, 512, kOneGiB},
      {"sector size not a power of two", StandardLayout(), 520, kOneGiB},
  };
  for (const RefusedLayout& c : cases) {
    EXPECT_EQ(ValidateLayout(c.layout, c.bytesPerSector, c.diskBytes), EINVAL) << c.what;
  }
  // The partition may end exactly at the end of the disk.
  EXPECT_EQ(ValidateLayout(StandardLayout(), 512, kOneGiB), 0);
}

}  // namespace
}  // namespace quarvel
