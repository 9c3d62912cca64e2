// FAT32 planning, sector building and parsing, without I/O. fsck.fat and mtools check the
// result on real images in CardFormatterOracleTest.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "storage/Fat32Layout.h"

namespace quarvel {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
// Start sector of the standard partition, the same sector the MBR tests use (104,889,856 bytes at
// 512 bytes per sector).
constexpr std::uint64_t kStandardStartSector = 204'863;

// Leaves the cluster size at its default. partitionSectors truncates, so 2048 GiB - 512 bytes at
// 512 bytes per sector gives 2^32 - 1 sectors. The boot sector checks expect the set volumeId at
// offset 67.
Fat32Request RequestFor(std::uint64_t partitionBytes, std::uint32_t bytesPerSector = 512,
                        std::uint64_t startSector = kStandardStartSector) {
  Fat32Request r;
  r.bytesPerSector = bytesPerSector;
  r.partitionStartSector = startSector;
  r.partitionSectors = partitionBytes / bytesPerSector;
  r.volumeId = 0x12345678;
  return r;
}

std::uint32_t Le32(const std::vector<std::uint8_t>& s, std::size_t at) {
  // Little-endian read. The top byte is widened to 32 bits before the 24-bit shift, so a byte of
  // 0x80 or more does not shift into the sign of an int.
  return s[at] | (s[at + 1] << 8) | (s[at + 2] << 16) | (std::uint32_t{s[at + 3]} << 24);
}
std::uint32_t Le16(const std::vector<std::uint8_t>& s, std::size_t at) {
  return s[at] | (s[at + 1] << 8);
}

struct ClusterCase {
  const char* what;
  std::uint64_t partitionBytes;
  std::uint32_t bytesPerSector;
  std::uint32_t expectedClusterBytes;  // 0: the plan must fail
  Fat32PlanError expectedError;
};

// The default cluster size: the size table, halved while the volume has too few clusters.
TEST(Fat32Layout, DefaultClusterSize) {
  using E = Fat32PlanError;
  // 32 MiB is 65,536 sectors. After 32 reserved sectors and two FATs of about 512 sectors each,
  // fewer than 65,525 clusters remain even at 512 B, so the plan fails. 64 MiB + 256 KiB at the
  // table's 1 KiB leaves about 65,260 clusters, so the size halves to 512 B.
  const ClusterCase cases[] = {
      {"32 MiB: too few clusters even at 512 B", 32 * kMiB, 512, 0, E::PartitionTooSmall},
      {"34 MiB", 34 * kMiB, 512, 512, E::None},
      {"just over 64 MiB: 1 KiB halved to 512 B", 64 * kMiB + 256 * 1024, 512, 512, E::None},
      {"70 MiB", 70 * kMiB, 512, 1024, E::None},
      {"just over 128 MiB: 2 KiB halved to 1 KiB", 128 * kMiB + 256 * 1024, 512, 1024, E::None},
      {"200 MiB", 200 * kMiB, 512, 2048, E::None},
      {"924 MiB", 924 * kMiB, 512, 4096, E::None},
      {"8 GiB", 8 * kGiB, 512, 4096, E::None},
      {"8 GiB + 1 MiB", 8 * kGiB + kMiB, 512, 8192, E::None},
      {"16 GiB", 16 * kGiB, 512, 8192, E::None},
      {"32 GiB", 32 * kGiB, 512, 16384, E::None},
      {"32 GiB + 1 MiB", 32 * kGiB + kMiB, 512, 32768, E::None},
      {"1 TiB", 1024 * kGiB, 512, 32768, E::None},
      {"2 TiB less a sector", 2048 * kGiB - 512, 512, 32768, E::None},
      {"2 TiB: sector count past 32 bits", 2048 * kGiB, 512, 0, E::PartitionTooLarge},
      {"4 KiB sectors, 924 MiB", 924 * kMiB, 4096, 4096, E::None},
      {"4 KiB sectors, 100 MiB: never below one sector", 100 * kMiB, 4096, 0,
       E::PartitionTooSmall},
      {"4 KiB sectors, 300 MiB", 300 * kMiB, 4096, 4096, E::None},
      {"4 KiB sectors, 64 GiB", 64 * kGiB, 4096, 32768, E::None},
      {"2 KiB sectors, 1 GiB", kGiB, 2048, 4096, E::None},
  };
  for (const ClusterCase& c : cases) {
    // 4096-byte sectors: a partition start that is a whole number of such sectors.
    const std::uint64_t start = c.bytesPerSector == 512 ? kStandardStartSector : 25'608;
    Fat32Plan plan;
    EXPECT_EQ(PlanFat32(RequestFor(c.partitionBytes, c.bytesPerSector, start), plan),
              c.expectedError)
        << c.what;
    // On failure only the error is compared; the plan's contents are not checked.
    if (c.expectedError == E::None) {
      EXPECT_EQ(plan.ClusterBytes(), c.expectedClusterBytes) << c.what;
    }
  }
}

// What every plan must satisfy, over sizes around every step of the table and odd sizes.
TEST(Fat32Layout, PlanGeometryHolds) {
  // Each size is planned twice, at the standard start and at sector 2048, so alignment is checked
  // from two different offsets.
  std::vector<Fat32Request> requests;
  for (std::uint64_t bytes : {34 * kMiB, 64 * kMiB + 512, 65 * kMiB, 129 * kMiB, 257 * kMiB,
                              kGiB + 512 * 7, 8 * kGiB + 512, 33 * kGiB + 512 * 12345,
                              600 * kGiB, 2048 * kGiB - 512}) {
    requests.push_back(RequestFor(bytes));
    requests.push_back(RequestFor(bytes, 512, 2048));
  }
  // Explicit cluster sizes on 40 GiB, from one sector up to 64 KiB, which the plan must use as
  // given.
  for (std::uint32_t clusterBytes : {512u, 4096u, 65536u}) {
    Fat32Request r = RequestFor(40 * kGiB);
    r.clusterBytes = clusterBytes;
    requests.push_back(r);
  }
  requests.push_back(RequestFor(924 * kMiB, 4096, 25'608));
  // 4096-byte sectors from start 25,608 and from 25,609. With 8 sectors per cluster these leave
  // remainders 0 and 1, so the reserved area must absorb a different amount in each.
  requests.push_back(RequestFor(33 * kGiB, 4096, 25'609));

  for (const Fat32Request& r : requests) {
    SCOPED_TRACE(::testing::Message() << r.partitionSectors << " sectors of " << r.bytesPerSector
                                      << " from " << r.partitionStartSector << ", cluster "
                                      << r.clusterBytes);
    Fat32Plan p;
    // ASSERT ends the whole test on the first plan that fails, since every check below reads p.
    ASSERT_EQ(PlanFat32(r, p), Fat32PlanError::None);
    const std::uint64_t spc = p.sectorsPerCluster;
    // Each FAT32 entry is four bytes, so a 512-byte sector holds 128 entries.
    const std::uint64_t entriesPerSector = p.bytesPerSector / 4;
    EXPECT_EQ(p.totalSectors, r.partitionSectors);
    EXPECT_EQ(p.hiddenSectors, r.partitionStartSector);
    EXPECT_EQ(p.fatCount, 2u);
    if (r.clusterBytes != 0) {
      EXPECT_EQ(p.ClusterBytes(), r.clusterBytes);
    }
    // The data region starts on a cluster boundary counted from the start of the disk.
    const std::uint64_t dataStart = p.reservedSectors + 2ULL * p.fatSectors;
    // For example, starting at 204,863 with 8 sectors per cluster, hidden + reserved + both FATs
    // must be a multiple of 8. Only the reserved area grows to make it so, by less than one
    // cluster, as the next two lines require.
    EXPECT_EQ((p.hiddenSectors + dataStart) % spc, 0u);
    EXPECT_GE(p.reservedSectors, 32u);
    EXPECT_LT(p.reservedSectors, 32u + spc);
    // Clusters recounted after sizing the FAT; the FAT holds every entry, with little spare.
    EXPECT_EQ(p.clusterCount, (p.totalSectors - dataStart) / spc);
    // The cluster count must stay inside the FAT32 range. The FAT needs the cluster count + 2
    // entries, because entries 0 and 1 hold no cluster.
    EXPECT_GE(p.clusterCount, 65'525u);
    EXPECT_LT(p.clusterCount, 0x0FFFFFF5u);
    EXPECT_GE(p.fatSectors * entriesPerSector, p.clusterCount + 2ULL);
    // fatgen103's formula overestimates by under 1/(entries per cluster) of the FAT.
    const std::uint64_t neededFatSectors =
        (p.clusterCount + 2 + entriesPerSector - 1) / entriesPerSector;
    // The FAT may exceed what the clusters need only by 1% plus two sectors.
    EXPECT_LE(p.fatSectors - neededFatSectors, p.fatSectors / 100 + 2);
    EXPECT_EQ(p.DataOffset(), dataStart * p.bytesPerSector);
    // Cluster numbering starts at 2, so cluster 2 begins the data region.
    EXPECT_EQ(p.ClusterOffset(2), p.DataOffset());
  }
}

TEST(Fat32Layout, RefusedRequests) {
  struct Refused {
    const char* what;
    Fat32Request request;
    Fat32PlanError error;
  };
  // Each case starts from a valid 1 GiB request and changes one field, so the listed error comes
  // from that field alone.
  auto with = [](auto change) {
    Fat32Request r = RequestFor(kGiB);
    change(r);
    return r;
  };
  using E = Fat32PlanError;
  // Explicit 32 KiB clusters on 1 GiB give at most 32,768 clusters, below the FAT32 minimum, and
  // an explicit size is not halved as the default is. A start of 2^32 sectors cannot fit the
  // 32-bit hidden-sectors field read at offset 28 below.
  const Refused cases[] = {
      {"sector size 256", with([](Fat32Request& r) { r.bytesPerSector = 256; }), E::BadSectorSize},
      {"sector size 8192", with([](Fat32Request& r) { r.bytesPerSector = 8192; }), E::BadSectorSize},
      {"sector size 0", with([](Fat32Request& r) { r.bytesPerSector = 0; }), E::BadSectorSize},
      {"cluster 3000", with([](Fat32Request& r) { r.clusterBytes = 3000; }), E::BadClusterSize},
      {"cluster 128 KiB", with([](Fat32Request& r) { r.clusterBytes = 128 * 1024; }),
       E::BadClusterSize},
      {"cluster below the sector", with([](Fat32Request& r) { r.bytesPerSector = 4096; r.clusterBytes = 2048; }),
       E::BadClusterSize},
      {"explicit cluster too large for the volume: no halving",
       with([](Fat32Request& r) { r.clusterBytes = 32 * 1024; }), E::PartitionTooSmall},
      {"empty partition", with([](Fat32Request& r) { r.partitionSectors = 0; }), E::PartitionTooSmall},
      {"reserved sectors only", with([](Fat32Request& r) { r.partitionSectors = 32; }),
       E::PartitionTooSmall},
      {"start past 32 bits", with([](Fat32Request& r) { r.partitionStartSector = 1ULL << 32; }),
       E::PartitionTooLarge},
      {"a label", with([](Fat32Request& r) { r.label = "CARD"; }), E::LabelNotSupported},
  };
  for (const Refused& c : cases) {
    Fat32Plan plan;
    EXPECT_EQ(PlanFat32(c.request, plan), c.error) << c.what;
  }
}

// The records at their fatgen103 offsets, spelled out as numbers rather than taken from
// the builder's own names.
TEST(Fat32Layout, BootSectorFsInfoAndFatHeadBytes) {
  // Both sector sizes carry the same 512-byte records; a 4096-byte sector must be zero past byte
  // 511.
  for (std::uint32_t bps : {512u, 4096u}) {
    SCOPED_TRACE(bps);
    Fat32Plan p;
    ASSERT_EQ(PlanFat32(RequestFor(924 * kMiB, bps, bps == 512 ? kStandardStartSector : 25'608), p),
              Fat32PlanError::None);
    const std::vector<std::uint8_t> b = BuildFat32BootSector(p);
    ASSERT_EQ(b.size(), bps);
    // Offsets 0 and 2 of the jump field are fixed; offset 1 is not checked.
    EXPECT_EQ(b[0], 0xEB);
    EXPECT_EQ(b[2], 0x90);
    EXPECT_EQ(Le16(b, 11), bps);
    EXPECT_EQ(b[13], p.sectorsPerCluster);
    EXPECT_EQ(Le16(b, 14), p.reservedSectors);
    EXPECT_EQ(b[16], 2);
    EXPECT_EQ(Le16(b, 17), 0u);  // no fixed root directory
    EXPECT_EQ(Le16(b, 19), 0u);
    // Media byte, read back as media by ParseFat32; the same value sits in the low byte of FAT
    // entry 0.
    EXPECT_EQ(b[21], 0xF8);
    EXPECT_EQ(Le16(b, 22), 0u);
    // 63 sectors per track and 255 heads, the same geometry the MBR writer's ChsOf uses.
    EXPECT_EQ(Le16(b, 24), 63u);
    EXPECT_EQ(Le16(b, 26), 255u);
    EXPECT_EQ(Le32(b, 28), p.hiddenSectors);
    // Total sectors is a 32-bit field, which is why a 2 TiB partition of 512-byte sectors is
    // refused.
    EXPECT_EQ(Le32(b, 32), p.totalSectors);
    EXPECT_EQ(Le32(b, 36), p.fatSectors);
    EXPECT_EQ(Le16(b, 40), 0u);  // FATs mirrored
    EXPECT_EQ(Le32(b, 44), 2u);  // root directory cluster
    EXPECT_EQ(Le16(b, 48), 1u);  // FSInfo
    EXPECT_EQ(Le16(b, 50), 6u);  // backup boot sector
    // Drive number, then the extended boot signature that marks the volume id, label and type
    // fields as present.
    EXPECT_EQ(b[64], 0x80);
    EXPECT_EQ(b[66], 0x29);
    EXPECT_EQ(Le32(b, 67), 0x12345678u);
    EXPECT_EQ(std::string(b.begin() + 71, b.begin() + 82), "NO NAME    ");
    EXPECT_EQ(std::string(b.begin() + 82, b.begin() + 90), "FAT32   ");
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    for (std::size_t i = 512; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "boot byte " << i;

    const std::vector<std::uint8_t> f = BuildFat32FsInfoSector(p);
    ASSERT_EQ(f.size(), bps);
    // FSInfo lead signature at 0 and structure signature at 484, then the free count, the next
    // free cluster and the trail signature at 508.
    EXPECT_EQ(Le32(f, 0), 0x41615252u);
    EXPECT_EQ(Le32(f, 484), 0x61417272u);
    EXPECT_EQ(Le32(f, 488), p.clusterCount - 1);  // all but the root directory's cluster
    // The root directory takes cluster 2, so the next free cluster is 3.
    EXPECT_EQ(Le32(f, 492), 3u);
    EXPECT_EQ(Le32(f, 508), 0xAA550000u);
    for (std::size_t i = 4; i < 484; ++i) ASSERT_EQ(f[i], 0) << "FSInfo byte " << i;

    const std::vector<std::uint8_t> fat = BuildFat32FatHead(p);
    ASSERT_EQ(fat.size(), bps);
    // Entries 0 and 1 are reserved, and entry 2 ends the root directory's one-cluster chain. Every
    // later entry stays zero, meaning free.
    EXPECT_EQ(Le32(fat, 0), 0x0FFFFFF8u);
    EXPECT_EQ(Le32(fat, 4), 0x0FFFFFFFu);
    EXPECT_EQ(Le32(fat, 8), 0x0FFFFFFFu);
    for (std::size_t i = 12; i < fat.size(); ++i) ASSERT_EQ(fat[i], 0) << "FAT byte " << i;
  }
}

TEST(Fat32Layout, ParseReadsBackThePlan) {
  Fat32Plan p;
  ASSERT_EQ(PlanFat32(RequestFor(33 * kGiB), p), Fat32PlanError::None);
  Fat32Summary s;
  // Round trip: every field the builders write is recovered, including hidden sectors at the
  // standard start.
  ASSERT_TRUE(ParseFat32(BuildFat32BootSector(p), BuildFat32FsInfoSector(p), s));
  EXPECT_EQ(s.bytesPerSector, 512u);
  EXPECT_EQ(s.sectorsPerCluster, p.sectorsPerCluster);
  EXPECT_EQ(s.reservedSectors, p.reservedSectors);
  EXPECT_EQ(s.fatCount, 2u);
  EXPECT_EQ(s.fatSectors, p.fatSectors);
  EXPECT_EQ(s.totalSectors, p.totalSectors);
  EXPECT_EQ(s.hiddenSectors, kStandardStartSector);
  EXPECT_EQ(s.rootCluster, 2u);
  EXPECT_EQ(s.clusterCount, p.clusterCount);
  EXPECT_EQ(s.fsInfoSector, 1u);
  EXPECT_EQ(s.backupBootSector, 6u);
  EXPECT_EQ(s.media, 0xF8);
  EXPECT_EQ(s.volumeId, 0x12345678u);
  EXPECT_EQ(s.label, "NO NAME    ");
  EXPECT_EQ(s.fsType, "FAT32   ");
  EXPECT_TRUE(s.bootSignatureValid);
  EXPECT_TRUE(s.hasFsInfo);
  EXPECT_TRUE(s.fsInfoSignaturesValid);
  EXPECT_EQ(s.freeCount, p.clusterCount - 1);
  EXPECT_EQ(s.nextFree, 3u);

  // Signatures missing: still parsed, and reported.
  std::vector<std::uint8_t> boot = BuildFat32BootSector(p);
  std::vector<std::uint8_t> fsInfo = BuildFat32FsInfoSector(p);
  // Clearing one byte of each signature does not fail the parse; it only clears the validity
  // flags. An empty FSInfo span gives hasFsInfo false.
  boot[511] = 0;
  fsInfo[0] = 0;
  ASSERT_TRUE(ParseFat32(boot, fsInfo, s));
  EXPECT_FALSE(s.bootSignatureValid);
  EXPECT_FALSE(s.fsInfoSignaturesValid);
  ASSERT_TRUE(ParseFat32(boot, {}, s));
  EXPECT_FALSE(s.hasFsInfo);
}

TEST(Fat32Layout, ParseRejectsNonsense) {
  Fat32Plan p;
  ASSERT_EQ(PlanFat32(RequestFor(kGiB), p), Fat32PlanError::None);
  const std::vector<std::uint8_t> good = BuildFat32BootSector(p);
  struct Mutation {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // Each mutation overwrites little-endian bytes at a boot-sector offset in a copy of the 1 GiB
  // sector. One FAT sector holds 128 entries, far below the cluster count. 0x00010000 total
  // sectors is 65,536, leaving too few clusters after the reserved area and FATs. 0x0FFFFFFF as
  // FAT size or root cluster exceeds the volume.
  const Mutation cases[] = {
      {"0 bytes per sector", 11, {0, 0}},
      {"513 bytes per sector", 11, {0x01, 0x02}},
      {"8192 bytes per sector", 11, {0x00, 0x20}},
      {"0 sectors per cluster", 13, {0}},
      {"3 sectors per cluster", 13, {3}},
      {"0 reserved sectors", 14, {0, 0}},
      {"0 FATs", 16, {0}},
      {"a fixed root directory (FAT12/16)", 17, {0x00, 0x02}},
      {"a 16-bit FAT size (FAT12/16)", 22, {1, 0}},
      {"0 FAT sectors", 36, {0, 0, 0, 0}},
      {"FAT too small for the clusters", 36, {1, 0, 0, 0}},
      {"0 total sectors", 32, {0, 0, 0, 0}},
      {"FATs larger than the volume", 36, {0xFF, 0xFF, 0xFF, 0x0F}},
      {"too few clusters for FAT32", 32, {0x00, 0x00, 0x01, 0x00}},
      {"root cluster 0", 44, {0, 0, 0, 0}},
      {"root cluster past the last", 44, {0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Mutation& m : cases) {
    std::vector<std::uint8_t> bad = good;
    std::copy(m.bytes.begin(), m.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(m.offset));
    Fat32Summary s;
    EXPECT_FALSE(ParseFat32(bad, {}, s)) << m.what;
  }
  Fat32Summary s;
  // Fewer than 512 bytes is rejected outright, as is an empty span.
  EXPECT_FALSE(ParseFat32(std::span<const std::uint8_t>(good.data(), 511), {}, s)) << "short";
  EXPECT_FALSE(ParseFat32({}, {}, s)) << "empty";
  // A 100-byte FSInfo does not fail the parse; the boot sector alone is enough, and FSInfo is
  // reported absent.
  EXPECT_TRUE(ParseFat32(good, std::span<const std::uint8_t>(good.data(), 100), s));
  EXPECT_FALSE(s.hasFsInfo) << "an FSInfo shorter than its record is not read";
}

// Arbitrary bytes, near-valid ones included: whatever is accepted describes a usable FAT32
// volume. Run under the sanitizers this also checks that nothing is read out of bounds.
TEST(Fat32Layout, ParseOfArbitraryBytesKeepsItsPromises) {
  Fat32Plan p;
  ASSERT_EQ(PlanFat32(RequestFor(kGiB), p), Fat32PlanError::None);
  const std::vector<std::uint8_t> good = BuildFat32BootSector(p);
  // Constant seed, so a failing round can be replayed.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> position(0, 89);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> sector = good;
    // Every seventh round the sector is cut or grown to round % 600 bytes, with resize padding
    // zeros; the other rounds keep 512.
    const std::size_t size = round % 7 == 0 ? round % 600 : 512;
    sector.resize(size);
    // Even rounds replace every byte. Odd rounds change three bytes within offsets 0 to 89, the
    // boot-sector fields through the type string, leaving a near-valid sector. Short odd rounds
    // keep a truncated good sector, which must be refused.
    if (round % 2 == 0) {
      for (auto& b : sector) b = static_cast<std::uint8_t>(byte(random));
    } else if (size > 89) {
      for (int k = 0; k < 3; ++k) sector[position(random)] = static_cast<std::uint8_t>(byte(random));
    }
    Fat32Summary s;
    // The same buffer also serves as FSInfo. Only accepted sectors are checked, against the same
    // bounds the plan tests use.
    if (!ParseFat32(sector, sector, s)) continue;
    ASSERT_GE(size, 512u);
    ASSERT_GE(s.clusterCount, 65'525u);
    ASSERT_NE(s.sectorsPerCluster, 0u);
    // Widened to 64 bits so a large FAT size times entries per sector cannot wrap.
    ASSERT_GE(std::uint64_t{s.fatSectors} * (s.bytesPerSector / 4), s.clusterCount + 2ULL);
    ASSERT_GE(s.rootCluster, 2u);
    ASSERT_LE(s.rootCluster, s.clusterCount + 1);
  }
}

TEST(Fat32Layout, VolumeIdFromTime) {
  const auto t = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
  // The same time gives the same id, while one second or 10 ms later gives a different one, so
  // sub-second precision feeds the id.
  EXPECT_EQ(VolumeIdFromTime(t), VolumeIdFromTime(t));
  EXPECT_NE(VolumeIdFromTime(t), VolumeIdFromTime(t + std::chrono::seconds(1)));
  EXPECT_NE(VolumeIdFromTime(t), VolumeIdFromTime(t + std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace quarvel
