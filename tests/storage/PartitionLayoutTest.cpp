/*
 * Checks how a partition's length is planned from a card's geometry and exact size, and that
 * InitDisk lays down a one-partition MBR through the storage layer in a fixed order of requests.
 * The InitDiskTest fixture puts one card with a recognizable first sector into a FakeStorageLayer
 * and selects it in the drive list. Each test then runs InitDisk and inspects the recorded
 * requests, sector 0 and the handles left open. Tests that loop over cases rebuild the fake, the
 * list and the handles, so that request counts and injected faults start fresh for each case.
 */
#include <gtest/gtest.h>

#include "storage/CardLayout.h"
#include "storage/MbrWriter.h"
#include "storage/PartitionLayout.h"
#include "tests/support/FakeStorageLayer.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeStorageLayer;
constexpr std::uint64_t MiB = 1 << 20;

// geometryMiB follows cylinders × heads × sectors × 512, while the cut to the card's end uses
// exactBytes. The third case has the same geometry as the second and differs only in exactBytes,
// so it keeps the full length.
TEST(PlanPartition, LengthIsTheWholeMiBSizeLess100MiBCutBackToEndWithinTheCard) {
  struct Case {
    std::int64_t cylinders;
    std::uint32_t heads, sectors;
    std::uint64_t exactBytes;
    std::uint64_t expectMiB;
    std::int64_t expectLength;
  };
  // The cut-back length in the second case is the card size less 104,889,856 bytes (100 MiB plus
  // 32,256). That is the same start the InitDisk test expects as first LBA 204,863 × 512.
  const Case cases[] = {
      // 7,945,620,480 bytes: 7,577 MiB, 7,477 MiB long, ends 527,872 bytes before the end.
      {966, 255, 63, 7'945'620'480ULL, 7577, 7477 * static_cast<std::int64_t>(MiB)},
      // Exactly 1 GiB: 924 MiB would end 32,256 bytes past the card; cut to the card's end.
      {1024, 64, 32, 1ULL << 30, 1024, static_cast<std::int64_t>((1ULL << 30) - 104'889'856)},
      // 32,256 bytes more than 1 GiB: the full 924 MiB fits.
      {1024, 64, 32, (1ULL << 30) + 32'256, 1024, 924 * static_cast<std::int64_t>(MiB)},
      // 100 whole MiB: length 0.
      {100, 64, 32, 100 * MiB, 100, 0},
  };
  for (const Case& c : cases) {
    DiskGeometry g{c.cylinders, kMediaTypeRemovable, c.heads, c.sectors, 512};
    const PartitionPlan plan = PlanPartition(g, c.exactBytes);
    EXPECT_EQ(plan.geometryMiB, c.expectMiB) << c.cylinders;
    EXPECT_EQ(plan.partitionLength, c.expectLength) << c.cylinders;
  }
}

class InitDiskTest : public ::testing::Test {
 protected:
  void AddCard(std::uint64_t size, std::uint32_t sectorSize = 512) {
    FakeCard card;
    card.sizeBytes = size;
    card.sectorSize = sectorSize;
    storage.AddCard("/dev/sdb", card);
    // Something on the card that a refused layout must leave alone.
    const std::vector<std::uint8_t> old(512, 0x5A);
    // These bytes go straight into the card's store, so they are not recorded as a request and do
    // not show up in Ops.
    storage.Card("/dev/sdb").bytes.Write(0, old.data(), old.size());
    list.AddString("/dev/sdb");
    list.SetCurSel(0);
    // The identity recorded here is the one FakeStorageLayer::AddCard filled in: the card's size,
    // and a device number of 0x800 for the first card.
    identities["/dev/sdb"] = storage.Card("/dev/sdb").identity;
  }
  bool Run() { return InitDisk(storage, list, identities, handles); }
  std::vector<std::uint8_t> Sector0() { return storage.Card("/dev/sdb").bytes.Read(0, 512); }

  FakeStorageLayer storage;
  DriveListModel list;
  CardIdentities identities;
  CardHandles handles;
};

TEST_F(InitDiskTest, WritesTheOnePartitionMbrInOrder) {
  AddCard(8ULL << 30);
  ASSERT_TRUE(Run());
  const auto ops = storage.Ops();
  // Only the last seven requests are checked; the opens and queries that come before them are left
  // free.
  const std::vector<std::string> tail(ops.end() - 7, ops.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GetDriveGeometry", "GetDriveGeometryEx", "Write",
                                             "CreateDisk", "UpdateProperties", "SetDriveLayout",
                                             "UpdateProperties"}))
      << "geometry, wipe, create, update, layout, update";

  MbrInfo mbr;
  ASSERT_TRUE(ParseMbr(Sector0(), mbr));
  // SetDriveLayout rebuilds sector 0 after CreateDisk has written its own, so the later signature
  // must be the one that remains.
  EXPECT_EQ(mbr.diskSignature, 99999u) << "the layout's signature, not the creation's";
  EXPECT_TRUE(mbr.hasBootSignature);
  EXPECT_EQ(mbr.partitions[0].status, 0x00);
  EXPECT_EQ(mbr.partitions[0].type, 0x0B);
  // 204,863 sectors × 512 = 104,889,856 bytes.
  EXPECT_EQ(mbr.partitions[0].firstLba, 204'863u);
  // 8 GiB: 1044 cylinders of 8,225,280 bytes = 8,587,192,320 bytes = 8,189 MiB.
  EXPECT_EQ(mbr.partitions[0].sectorCount, (8189 - 100) * 2048u);
  // The second slot must stay empty.
  EXPECT_EQ(mbr.partitions[1].type, 0);
  EXPECT_TRUE(handles.IsOpen());
}

TEST_F(InitDiskTest, AFailedWipeDoesNotStopTheLayout) {
  AddCard(1ULL << 30);
  // FailOp with the default nth fails only the first Write, which is the wipe of the old sector.
  storage.FailOp("Write", EIO);
  EXPECT_TRUE(Run());
}

TEST_F(InitDiskTest, CardsThatCannotTakeTheLayoutAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* why;
    std::uint64_t size;
    std::uint32_t sectorSize;
  };
  for (const Case& c : {Case{"too small for FAT32", 130 * MiB, 512},
                        Case{"under 100 MiB", 64 * MiB, 512},
                        Case{"4096-byte sectors", 8ULL << 30, 4096}}) {
    // identities is not reset, but AddCard overwrites its one entry for "/dev/sdb".
    storage = FakeStorageLayer();
    list = DriveListModel();
    handles = CardHandles();
    AddCard(c.size, c.sectorSize);
    EXPECT_FALSE(Run()) << c.why;
    // Sector 0 still holding the 0x5A pattern shows that nothing reached the card, beyond the
    // absence of the write requests checked below.
    EXPECT_EQ(Sector0(), std::vector<std::uint8_t>(512, 0x5A)) << c.why;
    for (const auto& op : storage.Ops()) {
      EXPECT_TRUE(op != "Write" && op != "CreateDisk" && op != "SetDriveLayout") << c.why << ": " << op;
    }
  }
}

TEST_F(InitDiskTest, AFailingRequestClosesTheDriveAndFails) {
  for (const char* op : {"CreateDisk", "UpdateProperties", "SetDriveLayout"}) {
    storage = FakeStorageLayer();
    list = DriveListModel();
    handles = CardHandles();
    AddCard(1ULL << 30);
    // UpdateProperties runs twice in the sequence; with nth 0, only its first call fails.
    storage.FailOp(op, EIO);
    EXPECT_FALSE(Run()) << op;
    // After any of the three failures, the drive handle must be closed and cleared.
    EXPECT_EQ(handles.physicalDrive, kNoHandle) << op;
    EXPECT_NE(handles.volume, kNoHandle) << "the volume is the caller's to give back";
  }
}

}  // namespace
}  // namespace quarvel
