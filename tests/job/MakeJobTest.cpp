/*
 * Tests OnMake, the make job, against a FakeStorageLayer holding one 1 GiB card at /dev/sdb, which
 * SetUp also lists and selects in a DriveListModel. UseProfile then adds one image file per slot
 * of a board profile, each filled with its own byte (1, 2, 3, ... in slot order), so the byte at a
 * slot's start sector on the card shows which image landed there. Run builds a MakeContext from
 * the fixture members and passes the request. Results are judged by the returned MakeOutcome, the
 * sink's messages, the progress positions, lock and handle counts, and the fake's violation list.
 */
#include <gtest/gtest.h>

#include <functional>

#include "make/MakeJob.h"
#include "make/Messages.h"
#include "tests/support/FakeStorageLayer.h"
#include "tests/support/RecordingSink.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeStorageLayer;
using testing::RecordingProgress;
using testing::RecordingSink;

constexpr char kCard[] = "/dev/sdb";

// Every byte of the image is `fill`, so one byte read back from the card is enough to tell images
// apart.
std::vector<std::uint8_t> Image(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

class MakeJobTest : public ::testing::Test {
 public:
  void SetUp() override {
    FakeCard card;
    // 1 << 30 bytes, a 1 GiB card.
    card.sizeBytes = 1ULL << 30;
    storage.AddCard(kCard, card);
    list.AddString(kCard);
    list.SetCurSel(0);
    // The identity map handed to the job gets the card's identity as the fake reports it, keyed by
    // the card path.
    identities[kCard] = storage.Card(kCard).identity;
    request.format.volumeId = 0x12345678;
  }
  void UseProfile(BoardProfile profile) {
    request.profile = profile;
    // Fill starts at 1, so a slot's byte is never 0 and stays distinct from an unwritten card.
    std::uint8_t fill = 1;
    for (const ImageSlot& slot : InfoOf(profile).slots) {
      const std::string path = "/data/" + std::string(RoleName(slot.role)) + ".bin";
      // The boot image is 40000 bytes, so it spans several sectors; every other image is 512
      // bytes, one sector.
      storage.AddFile(path, Image(slot.role == ImageRole::Boot ? 40000 : 512, fill++));
      request.paths[slot.role] = path;
    }
  }
  MakeOutcome Run() {
    return OnMake(MakeContext{storage, sink, progress, list, identities, handles}, request);
  }
  // Sector numbers are turned into byte offsets at 512 bytes per sector.
  std::uint8_t CardByteAt(std::uint64_t sector) {
    return storage.Card(kCard).bytes.Read(sector * 512, 1)[0];
  }
  // True once the fake has recorded any write range on the card.
  bool CardWritten() const { return !storage.Card(kCard).bytes.WrittenRanges().empty(); }

  FakeStorageLayer storage;
  RecordingSink sink;
  RecordingProgress progress;
  DriveListModel list;
  CardIdentities identities;
  CardHandles handles;
  MakeRequest request;
};

TEST_F(MakeJobTest, AndroidQv8WritesEverySlotAtItsSectorAndReleasesAfterTheSuccessBox) {
  UseProfile(BoardProfile::AndroidQv8);
  bool lockedWhileBoxOpen = false;
  // The callback runs when a message box is shown, so it captures whether the card is still locked
  // while the success box is open.
  sink.onMessage = [&](std::string_view) { lockedWhileBoxOpen = storage.IsLocked(kCard); };
  EXPECT_EQ(Run(), MakeOutcome::Succeeded);
  EXPECT_EQ(sink.messages, std::vector<std::string>{std::string(messages::kMakeSuccess)});
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 20, 50, 100}));
  EXPECT_TRUE(lockedWhileBoxOpen);
  EXPECT_FALSE(storage.IsLocked(kCard));
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
  std::uint8_t fill = 1;
  // Slots are walked in the same order UseProfile filled them, so the first slot should hold 1,
  // the next 2, and so on.
  for (const ImageSlot& slot : InfoOf(BoardProfile::AndroidQv8).slots) {
    EXPECT_EQ(CardByteAt(slot.startSector), fill++) << RoleName(slot.role);
  }
  EXPECT_TRUE(storage.Violations().empty());
}

TEST_F(MakeJobTest, ChecksComeInOrderAndTouchNothing) {
  struct Case {
    const char* what;
    std::function<void(MakeJobTest&)> setUp;
    std::string_view expected;
  };
  // Each case breaks more than one thing where it matters, so the expected message proves which
  // check runs first, e.g. an empty list is reported before an empty boot path.
  const Case cases[] = {
      {"empty list before empty boot",
       [](MakeJobTest& t) {
         t.list.ResetContent();
         t.request.paths.boot.clear();
       },
       messages::kFindSdDrive},
      {"empty boot", [](MakeJobTest& t) { t.request.paths.boot.clear(); }, messages::kSelectFile},
      {"missing boot", [](MakeJobTest& t) { t.request.paths.boot = "/nope"; },
       "Boot File Open Fail !!!!"},
      {"logo before bl1",
       [](MakeJobTest& t) {
         t.request.paths.logo = "/nope";
         t.request.paths.bl1 = "/nope";
       },
       "Logo File Open Fail !!!!"},
      {"directory as bui",
       [](MakeJobTest& t) {
         t.storage.AddDirectory("/data/dir");
         t.request.paths.bui = "/data/dir";
       },
       "BUi File Open Fail !!!!"},
  };
  for (const Case& c : cases) {
    // Storage, sink, progress and list are replaced so no case sees the last one's files or
    // messages; SetUp and UseProfile must then run again to refill them.
    storage = FakeStorageLayer();
    sink = RecordingSink();
    progress = RecordingProgress();
    list = DriveListModel();
    SetUp();
    UseProfile(BoardProfile::AndroidQv8);
    c.setUp(*this);
    EXPECT_EQ(Run(), MakeOutcome::CheckFailed) << c.what;
    EXPECT_EQ(sink.messages, std::vector<std::string>{std::string(c.expected)}) << c.what;
    EXPECT_TRUE(progress.positions.empty()) << c.what;
    EXPECT_FALSE(CardWritten()) << c.what;
  }
}

// The card is prepared and boot written before the missing mboot is opened, so the job fails
// mid-write with the bar at 50.
TEST_F(MakeJobTest, WinceWmWithAMissingMBootFailsAtItsWriteAfterTheCardWasPrepared) {
  UseProfile(BoardProfile::WinceWm);
  request.paths.mboot = "/data/missing-mboot.nb0";
  EXPECT_EQ(Run(), MakeOutcome::WriteFailed);
  EXPECT_EQ(sink.messages, std::vector<std::string>{"Write Fail 2nd boot !!!!"});
  EXPECT_EQ(CardByteAt(1), 1) << "Boot was written, shifted by one sector";
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 20, 50}));
  EXPECT_EQ(storage.OpenHandleCount(), 0u) << "handles given back at once";
  EXPECT_TRUE(storage.Violations().empty());
}

TEST_F(MakeJobTest, WinceWmWithoutMBootWritesBootOnly) {
  UseProfile(BoardProfile::WinceWm);
  request.paths.mboot.clear();
  EXPECT_EQ(Run(), MakeOutcome::Succeeded);
  // The byte checked stays zero, showing nothing was written there when mboot is left empty.
  EXPECT_EQ(CardByteAt(20481), 0);
}

TEST_F(MakeJobTest, AFailedFormatIsReportedAndTheImagesAreWrittenAllTheSame) {
  UseProfile(BoardProfile::AndroidQv3);
  // Every ZeroRange fails with EIO, so the format step fails while the image writes still go
  // through.
  storage.FailOp("ZeroRange", EIO);
  EXPECT_EQ(Run(), MakeOutcome::SucceededButFormatFailed);
  EXPECT_EQ(sink.messages, (std::vector<std::string>{std::string(messages::kFormatFail),
                                                     std::string(messages::kMakeSuccess)}));
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 20, 50, 100}));
  // Byte 3 is the third slot's fill from UseProfile.
  EXPECT_EQ(CardByteAt(65), 3);
}

TEST_F(MakeJobTest, InitDiskFailureLeavesTheBarAt0AndGivesTheCardBack) {
  UseProfile(BoardProfile::AndroidQv3);
  // Laying out the partitions fails, so the job stops before any image is written.
  storage.FailOp("SetDriveLayout", EIO);
  EXPECT_EQ(Run(), MakeOutcome::InitDiskFailed);
  EXPECT_EQ(sink.messages, std::vector<std::string>{std::string(messages::kInitDiskFail)});
  EXPECT_EQ(progress.positions, std::vector<int>{0});
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
  EXPECT_FALSE(storage.IsLocked(kCard));
}

TEST_F(MakeJobTest, AnImageReadErrorEndsTheJobInTheErrorBoxWithoutSuccess) {
  UseProfile(BoardProfile::AndroidQv8);
  // Reads of the job: sector 0 by the format, Bl1 and its read-back, then Bl2's image.
  storage.FailOp("Read", EIO, 3);
  // A read error is raised rather than returned as a write failure: one error is recorded and the
  // success message never appears.
  EXPECT_EQ(Run(), MakeOutcome::Raised);
  EXPECT_EQ(sink.errors.size(), 1u);
  for (const auto& m : sink.messages) EXPECT_NE(m, messages::kMakeSuccess);
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
}

TEST_F(MakeJobTest, NoSelectedCardRaisesAndOpensNothing) {
  UseProfile(BoardProfile::AndroidQv3);
  // -1 leaves no card selected.
  list.SetCurSel(-1);
  EXPECT_EQ(Run(), MakeOutcome::Raised);
  EXPECT_FALSE(CardWritten());
}

}  // namespace
}  // namespace quarvel
