// FormatCard against the in-memory storage layer: what it writes and where, how it fails,
// and what it refuses to touch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/CardFormatter.h"
#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"
#include "tests/support/FakeStorageLayer.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeRequest;
using testing::FakeStorageLayer;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr char kCardPath[] = "/dev/fakecard";

// The defaults describe a 1 GiB card of 512-byte sectors with one FAT32 partition running from
// sector 204,863 to the end of the card.
struct CardSetup {
  std::uint64_t cardBytes = kGiB;
  std::uint32_t sectorSize = 512;
  std::uint64_t firstLba = 204'863;
  std::uint64_t sectorCount = 0;  // 0: to the end of the card
  // Type 0 also clears the whole partition entry (see the constructor).
  std::uint8_t type = 0x0B;
};

// A fake card holding an MBR, with the drive open, and the requests made so far set aside.
class FormatFixture {
 public:
  explicit FormatFixture(const CardSetup& setup) : setup_(setup) {
    FakeCard card;
    card.sizeBytes = setup.cardBytes;
    card.sectorSize = setup.sectorSize;
    fake_.AddCard(kCardPath, card);
    // For the defaults this is 2,097,152 − 204,863 = 1,892,289 sectors.
    const std::uint64_t count =
        setup.sectorCount != 0 ? setup.sectorCount
                               : setup.cardBytes / setup.sectorSize - setup.firstLba;
    DriveLayout layout;
    layout.signature = 99999;
    PartitionEntry entry;
    entry.startingOffset = static_cast<std::int64_t>(setup.firstLba * setup.sectorSize);
    entry.partitionLength = static_cast<std::int64_t>(count * setup.sectorSize);
    entry.partitionType = setup.type;
    layout.entries.push_back(entry);
    // Built without validation, so that broken tables can be set up too.
    mbr_ = BuildMbr(layout, setup.sectorSize);
    // Bytes 446 to 461 are the first 16-byte partition entry of the MBR. Zeroing them leaves
    // partition 1 unused.
    if (setup.type == 0) std::fill(mbr_.begin() + 446, mbr_.begin() + 462, 0);
    // The MBR is put straight into the fake's bytes, not sent as a request. firstRequest_ is taken
    // after the drive is open, so Made() holds only what FormatCard asked for.
    Bytes().Write(0, mbr_.data(), mbr_.size());
    EXPECT_TRUE(fake_.OpenPhysicalDrive(0, drive_).ok());
    firstRequest_ = fake_.Requests().size();
  }

  FakeStorageLayer& fake() { return fake_; }
  testing::SparseBytes& Bytes() { return fake_.Card(kCardPath).bytes; }
  DeviceHandle drive() const { return drive_; }
  std::uint64_t partitionOffset() const { return setup_.firstLba * setup_.sectorSize; }
  std::size_t firstRequest() const { return firstRequest_; }
  const std::vector<std::uint8_t>& mbr() const { return mbr_; }

  bool Format(FormatOptions options = {}) {
    // An unset volume id is replaced by 0xC0FFEE00, the id that ExpectedPlan assumes.
    if (!options.volumeId) options.volumeId = 0xC0FFEE00;
    return FormatCard(fake_, drive_, options);
  }
  // The requests FormatCard made.
  std::vector<FakeRequest> Made() const {
    const auto& all = fake_.Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(firstRequest_), all.end()};
  }
  // Any Write, ZeroRange or Flush counts as changing the card. Reads and queries do not.
  bool ChangedTheCard() const {
    for (const FakeRequest& r : Made()) {
      if (r.op == "Write" || r.op == "ZeroRange" || r.op == "Flush") return true;
    }
    return false;
  }
  // The plan FormatCard must have followed.
  Fat32Plan ExpectedPlan() const {
    // Uses the same sector-count rule as the constructor. PlanFat32 must accept the request, or
    // the test fails here.
    Fat32Request request;
    request.bytesPerSector = setup_.sectorSize;
    request.partitionStartSector = setup_.firstLba;
    request.partitionSectors = setup_.sectorCount != 0
                                   ? setup_.sectorCount
                                   : setup_.cardBytes / setup_.sectorSize - setup_.firstLba;
    request.volumeId = 0xC0FFEE00;
    Fat32Plan plan;
    EXPECT_EQ(PlanFat32(request, plan), Fat32PlanError::None);
    return plan;
  }

 private:
  CardSetup setup_;
  FakeStorageLayer fake_;
  DeviceHandle drive_ = kNoHandle;
  std::size_t firstRequest_ = 0;
  std::vector<std::uint8_t> mbr_;
};

bool AllBytesAre(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

// Old contents everywhere the format reaches and a cluster beyond: whatever the format does
// not write or zero keeps its 0xEE.
TEST(CardFormatter, WritesTheFileSystemHeadOnlyAndFlushesLast) {
  for (std::uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    CardSetup setup;
    setup.sectorSize = sectorSize;
    setup.cardBytes = 2 * kGiB;
    setup.firstLba = sectorSize == 512 ? 204'863 : 25'608;
    FormatFixture f(setup);
    const Fat32Plan plan = f.ExpectedPlan();
    const std::uint64_t base = f.partitionOffset();
    // The partition-relative offset of cluster root+2. Filling up to it covers the reserved
    // sectors, both FATs, the root cluster and the cluster after it.
    const std::uint64_t reach = plan.ClusterOffset(kFat32RootCluster + 2);
    f.Bytes().Write(base, std::vector<std::uint8_t>(reach, 0xEE).data(), reach);

    ASSERT_TRUE(f.Format());

    // Requests: geometry, sector 0, the zeroed range, the sectors, then the flush.
    const std::vector<FakeRequest> made = f.Made();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().op, "Flush");
    for (const FakeRequest& r : made) {
      if (r.op != "Write" && r.op != "ZeroRange") continue;
      EXPECT_GE(r.offset, base) << r.op;
      // Every write and zeroed range must lie inside the partition, end no later than the end of
      // the root cluster, and start on a sector boundary. Each write is exactly one sector.
      EXPECT_LE(r.offset + r.size, base + plan.ClusterOffset(kFat32RootCluster + 1)) << r.op;
      EXPECT_EQ(r.offset % sectorSize, 0u) << r.op;
      if (r.op == "Write") {
        EXPECT_EQ(r.size, sectorSize);
      }
    }
    EXPECT_TRUE(f.fake().Violations().empty());

    // Boot sector and FSInfo, and their backups.
    const auto boot = f.Bytes().Read(base, sectorSize);
    const auto fsInfo = f.Bytes().Read(base + plan.SectorOffset(1), sectorSize);
    // The backups in sectors 6 and 7 must equal the boot sector and the FSInfo sector byte for
    // byte.
    EXPECT_EQ(f.Bytes().Read(base + plan.SectorOffset(6), sectorSize), boot);
    EXPECT_EQ(f.Bytes().Read(base + plan.SectorOffset(7), sectorSize), fsInfo);
    Fat32Summary summary;
    ASSERT_TRUE(ParseFat32(boot, fsInfo, summary));
    EXPECT_EQ(summary.bytesPerSector, sectorSize);
    EXPECT_EQ(summary.hiddenSectors, setup.firstLba);
    EXPECT_EQ(summary.volumeId, 0xC0FFEE00u);
    EXPECT_TRUE(summary.bootSignatureValid);
    EXPECT_TRUE(summary.fsInfoSignaturesValid);
    // Only the root cluster is in use.
    EXPECT_EQ(summary.freeCount, summary.clusterCount - 1);

    // Both FATs: the head, then zeros to the end; the root cluster zero; the rest untouched.
    for (std::uint32_t fat = 0; fat < 2; ++fat) {
      auto bytes = f.Bytes().Read(base + plan.FatOffset(fat), plan.FatBytes());
      EXPECT_EQ(bytes[0], 0xF8);
      EXPECT_EQ(bytes[11], 0x0F);  // FAT[2], the root's end of chain
      // The first 12 bytes are FAT entries 0 to 2, at 4 bytes each. Everything after them must be
      // zero.
      bytes.erase(bytes.begin(), bytes.begin() + 12);
      EXPECT_TRUE(AllBytesAre(bytes, 0)) << "FAT " << fat;
    }
    EXPECT_TRUE(AllBytesAre(f.Bytes().Read(base + plan.ClusterOffset(2), plan.ClusterBytes()), 0));
    EXPECT_TRUE(AllBytesAre(f.Bytes().Read(base + plan.ClusterOffset(3), plan.ClusterBytes()), 0xEE));
    EXPECT_TRUE(AllBytesAre(f.Bytes().Read(base + plan.SectorOffset(2), 4 * sectorSize), 0xEE))
        << "reserved sectors 2 to 5 are not written";
    // The MBR in sector 0 must be unchanged.
    EXPECT_EQ(f.Bytes().Read(0, sectorSize), f.mbr());
  }
}

// Every request of a good format, made to fail in turn, fails the format, and nothing is
// written or flushed after the failure. A short write fails it too.
TEST(CardFormatter, AnyFailedOrShortRequestFailsTheFormat) {
  std::vector<FakeRequest> requests;
  {
    FormatFixture good(CardSetup{});
    ASSERT_TRUE(good.Format());
    requests = good.Made();
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].op + " #" + std::to_string(i));
    FormatFixture f(CardSetup{});
    f.fake().FailRequest(f.firstRequest() + i);
    EXPECT_FALSE(f.Format());
    const std::vector<FakeRequest> made = f.Made();
    EXPECT_EQ(made.size(), i + 1) << "the format goes on after a failure";
    if (requests[i].op != "Write") continue;
    // A short write on the same request also fails the format, and must not be followed by a flush
    // as the last request.
    FormatFixture s(CardSetup{});
    s.fake().ShortWriteAt(s.firstRequest() + i);
    EXPECT_FALSE(s.Format()) << "short write";
    EXPECT_NE(s.Made().back().op, "Flush");
  }
}

// Each case is either a broken partition table or an option FormatCard does not support. The
// format must fail before any write, zeroing or flush. The 130 MiB card leaves 61,377 sectors for
// the partition. A count of 2,000,000 sectors from 204,863 ends past the card's 2,097,152 sectors.
TEST(CardFormatter, RefusesWithoutTouchingTheCard) {
  struct Refusal {
    const char* what;
    CardSetup setup;
    FormatOptions options;
    bool breakBootSignature = false;
  };
  // Builds default FormatOptions with one field changed by `change`.
  auto options = [](auto change) {
    FormatOptions o;
    change(o);
    return o;
  };
  const Refusal cases[] = {
      {"no 0x55 0xAA in sector 0", CardSetup{}, {}, true},
      {"partition 1 unused", CardSetup{.type = 0}, {}},
      {"partition past the end of the card", CardSetup{.sectorCount = 2'000'000}, {}},
      {"partition starting past the end of the card", CardSetup{.firstLba = 3'000'000, .sectorCount = 8}, {}},
      {"partition over sector 0", CardSetup{.firstLba = 0, .sectorCount = 100'000}, {}},
      {"partition too small for FAT32", CardSetup{.cardBytes = 130 * kMiB}, {}},
      {"another file system", CardSetup{}, options([](FormatOptions& o) { o.fileSystem = "NTFS"; })},
      {"a label", CardSetup{}, options([](FormatOptions& o) { o.label = "BOOT"; })},
      {"a cluster size that is not a power of two", CardSetup{},
       options([](FormatOptions& o) { o.clusterBytes = 3000; })},
      {"an unknown media type", CardSetup{}, options([](FormatOptions& o) { o.mediaType = 99; })},
  };
  for (const Refusal& c : cases) {
    FormatFixture f(c.setup);
    if (c.breakBootSignature) {
      const std::uint8_t zero[2] = {0, 0};
      // Zeroes bytes 510 and 511 of sector 0 after the constructor has written the MBR.
      f.Bytes().Write(510, zero, 2);
    }
    EXPECT_FALSE(f.Format(c.options)) << c.what;
    EXPECT_FALSE(f.ChangedTheCard()) << c.what;
  }
}

struct CallbackLog {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  bool answer = true;
};
// LoggingCallback ignores its void* argument, so the log reaches it through this global. The test
// points it at a local and resets it at the end.
CallbackLog* gLog = nullptr;
bool LoggingCallback(std::uint32_t command, std::uint32_t subAction, void*) {
  gLog->calls.emplace_back(command, subAction);
  return gLog->answer;
}

// The first run answers every report with true: it must end with a progress report of 100 followed
// by done with 1. The second run answers false to the first report: the format must return false,
// leave the card unchanged, and end with done with 0.
TEST(CardFormatter, ReportsProgressAndStopsWhenAsked) {
  CallbackLog log;
  gLog = &log;
  FormatOptions options;
  options.callback = &LoggingCallback;
  {
    FormatFixture f(CardSetup{});
    ASSERT_TRUE(f.Format(options));
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), std::make_pair(kFormatDone, 1u));
    EXPECT_EQ(log.calls[log.calls.size() - 2], std::make_pair(kFormatProgress, 100u));
  }
  // The log is replaced with an empty one before the second run.
  log = CallbackLog{.calls = {}, .answer = false};
  {
    FormatFixture f(CardSetup{});
    EXPECT_FALSE(f.Format(options));
    EXPECT_FALSE(f.ChangedTheCard()) << "stopped at the first progress report";
    EXPECT_EQ(log.calls.back(), std::make_pair(kFormatDone, 0u));
  }
  gLog = nullptr;
}

}  // namespace
}  // namespace quarvel
