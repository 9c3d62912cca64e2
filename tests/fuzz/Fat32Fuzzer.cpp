// fuzz_fat32: what `inspect` reads of a card's file system, three ways per input.
//  1. ParseFat32 on the input cut in two halves: boot sector, then FSInfo sector.
//  2. The whole inspect path: InspectCard over an in-memory card holding the input (see
//     CardFromInput), with the sector size, card size and board profile picked by its last byte.
//  3. The writer against the reader: a FAT32 request made from the input is planned, its boot
//     and FSInfo sectors built, and ParseFat32 must read back exactly what was planned.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "make/BoardProfiles.h"
#include "make/CardInspector.h"
#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/FakeStorageLayer.h"

namespace {

using namespace quarvel;
using quarvel::testing::FakeCard;
using quarvel::testing::FakeStorageLayer;

constexpr char kCardPath[] = "/dev/fuzzcard";

void ParseHalves(std::span<const std::uint8_t> input) {
  const std::size_t half = input.size() / 2;
  const auto boot = input.first(half);
  const auto fsInfo = input.subspan(half);
  Fat32Summary summary;
  if (!ParseFat32(boot, fsInfo, summary)) return;
  QUARVEL_FUZZ_CHECK(summary.clusterCount >= kFat32MinClusters);
  QUARVEL_FUZZ_CHECK(summary.rootCluster >= kFat32RootCluster &&
                     summary.rootCluster <= summary.clusterCount + 1);
  QUARVEL_FUZZ_CHECK(summary.hasFsInfo == (fsInfo.size() >= 512));
}

struct CardChoice {
  std::uint32_t sectorSize;
  std::uint64_t sizeBytes;
  std::optional<BoardProfile> profile;
};

// Bits 0-1: sector size; 2-3: no profile or one of the three; 4-5: card size.
CardChoice ChoiceOf(std::uint8_t options) {
  static constexpr std::uint32_t kSectorSizes[] = {512, 4096, 1024, 2048};
  static constexpr std::uint64_t kSizes[] = {300ULL << 20, 2ULL << 30, 64ULL << 10, 32ULL << 30};
  static constexpr std::optional<BoardProfile> kProfiles[] = {
      std::nullopt, BoardProfile::WinceWm, BoardProfile::AndroidQv8, BoardProfile::AndroidQv3};
  return {kSectorSizes[options & 3], kSizes[(options >> 4) & 3], kProfiles[(options >> 2) & 3]};
}

// The card holds the input from byte 0; the input past its first sector is also placed where
// partition 1 of that first sector begins, so that a sector 0, boot sector and FSInfo sector
// of a real card, one after the other, make a card with that file system.
void CardFromInput(FakeCard& card, std::span<const std::uint8_t> input) {
  const std::uint64_t size = card.sizeBytes;
  card.bytes.Write(0, input.data(), static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), size)));
  const std::size_t sector = card.sectorSize;
  MbrInfo mbr;
  if (input.size() <= sector || !ParseMbr(input.first(sector), mbr)) return;
  const std::uint64_t start = std::uint64_t{mbr.partitions[0].firstLba} * sector;
  if (start < sector || start >= size) return;
  const auto rest = input.subspan(sector);
  card.bytes.Write(start, rest.data(), static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), size - start)));
}

void InspectInputCard(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const CardChoice choice = ChoiceOf(provider.ConsumeIntegral<std::uint8_t>());
  const std::vector<std::uint8_t> bytes = provider.ConsumeRemainingBytes<std::uint8_t>();

  FakeStorageLayer storage;
  FakeCard wanted;
  wanted.sizeBytes = choice.sizeBytes;
  wanted.sectorSize = choice.sectorSize;
  FakeCard& card = storage.AddCard(kCardPath, std::move(wanted));
  CardFromInput(card, bytes);

  DeviceHandle volume = kNoHandle;
  DeviceHandle drive = kNoHandle;
  DiskExtent extent;
  QUARVEL_FUZZ_CHECK(storage.OpenVolume(kCardPath, volume).ok());
  QUARVEL_FUZZ_CHECK(storage.GetVolumeDiskExtents(volume, extent).ok());
  QUARVEL_FUZZ_CHECK(storage.OpenPhysicalDrive(extent.diskNumber, drive).ok());

  CardReport report;
  int error = 0;
  QUARVEL_FUZZ_CHECK(InspectCard(storage, drive, choice.profile, report, error));
  QUARVEL_FUZZ_CHECK(report.sizeBytes == choice.sizeBytes);
  QUARVEL_FUZZ_CHECK(report.sectorSize == choice.sectorSize);
  QUARVEL_FUZZ_CHECK(!report.hasFat32 || (report.hasMbr && report.fat32.hasFsInfo));
  QUARVEL_FUZZ_CHECK(report.slots.size() ==
                     (choice.profile ? InfoOf(*choice.profile).slots.size() : 0));

  QUARVEL_FUZZ_CHECK(storage.Close(drive).ok());
  QUARVEL_FUZZ_CHECK(storage.Close(volume).ok());
  QUARVEL_FUZZ_CHECK(storage.OpenHandleCount() == 0);
  QUARVEL_FUZZ_CHECK(storage.Violations().empty());
}

void PlanBuildParse(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Fat32Request request;
  request.bytesPerSector = 512u << provider.ConsumeIntegralInRange(0, 4);  // 8192 is refused
  request.partitionStartSector = provider.ConsumeIntegral<std::uint32_t>();
  request.partitionSectors = provider.ConsumeIntegralInRange<std::uint64_t>(0, 1ULL << 33);
  const int cluster = provider.ConsumeIntegralInRange(-1, 8);
  request.clusterBytes = cluster < 0 ? 0 : 512u << cluster;
  request.volumeId = provider.ConsumeIntegral<std::uint32_t>();

  Fat32Plan plan;
  if (PlanFat32(request, plan) != Fat32PlanError::None) return;
  const auto boot = BuildFat32BootSector(plan);
  const auto fsInfo = BuildFat32FsInfoSector(plan);
  QUARVEL_FUZZ_CHECK(boot.size() == plan.bytesPerSector && fsInfo.size() == plan.bytesPerSector);
  Fat32Summary s;
  QUARVEL_FUZZ_CHECK(ParseFat32(boot, fsInfo, s));
  QUARVEL_FUZZ_CHECK(s.bytesPerSector == plan.bytesPerSector);
  QUARVEL_FUZZ_CHECK(s.sectorsPerCluster == plan.sectorsPerCluster);
  QUARVEL_FUZZ_CHECK(s.reservedSectors == plan.reservedSectors);
  QUARVEL_FUZZ_CHECK(s.fatCount == plan.fatCount);
  QUARVEL_FUZZ_CHECK(s.fatSectors == plan.fatSectors);
  QUARVEL_FUZZ_CHECK(s.totalSectors == plan.totalSectors);
  QUARVEL_FUZZ_CHECK(s.hiddenSectors == plan.hiddenSectors);
  QUARVEL_FUZZ_CHECK(s.clusterCount == plan.clusterCount);
  QUARVEL_FUZZ_CHECK(s.rootCluster == kFat32RootCluster);
  QUARVEL_FUZZ_CHECK(s.fsInfoSector == kFat32FsInfoSector);
  QUARVEL_FUZZ_CHECK(s.backupBootSector == kFat32BackupBootSector);
  QUARVEL_FUZZ_CHECK(s.volumeId == plan.volumeId);
  QUARVEL_FUZZ_CHECK(s.bootSignatureValid && s.fsInfoSignaturesValid);
  QUARVEL_FUZZ_CHECK(s.freeCount == plan.FreeClusters());
  QUARVEL_FUZZ_CHECK(s.nextFree == plan.NextFreeCluster());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ParseHalves(std::span<const std::uint8_t>(data, size));
  InspectInputCard(data, size);
  PlanBuildParse(data, size);
  return 0;
}
