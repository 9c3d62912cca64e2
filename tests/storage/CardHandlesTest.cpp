/*
 * Exercises OpenCardHandles and ReleaseCardHandles against FakeStorageLayer, which records every
 * operation and request, can fail a chosen operation with an errno and counts the handles still
 * open. SetUp registers two cards, lists both with the second selected, and snapshots each card's
 * identity. Each test then opens through that shared state and checks the recorded order of
 * operations and the resulting CardHandles. Tests that can leave a handle open call
 * ReleaseCardHandles and expect the open count back at zero.
 */
#include <gtest/gtest.h>

#include "storage/CardHandles.h"
#include "storage/DeviceErrors.h"
#include "tests/support/FakeStorageLayer.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeStorageLayer;

class CardHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage.AddCard("/dev/sda", FakeCard{});
    storage.AddCard("/dev/sdb", FakeCard{});
    list.AddString("/dev/sda");
    list.AddString("/dev/sdb");
    // Index 1 selects "/dev/sdb", the second string, which is why the first request of an open is
    // expected on that path.
    list.SetCurSel(1);
    // OpenCardHandles compares these recorded identities against the live card, so changing a card
    // after this point makes its entry stale.
    identities["/dev/sda"] = storage.Card("/dev/sda").identity;
    identities["/dev/sdb"] = storage.Card("/dev/sdb").identity;
  }
  FakeStorageLayer storage;
  DriveListModel list;
  CardIdentities identities;
  CardHandles handles;
};

TEST_F(CardHandlesTest, OpensTheSelectedCardInOrder) {
  ASSERT_TRUE(OpenCardHandles(storage, list, identities, handles));
  // The identity is checked right after the volume opens, before any lock or dismount. The disk
  // number from the extents must be known before the physical drive can be opened.
  EXPECT_EQ(storage.Ops(), (std::vector<std::string>{"OpenVolume", "GetCardIdentity", "LockVolume",
                                                     "DismountVolume", "GetVolumeDiskExtents",
                                                     "OpenPhysicalDrive"}));
  EXPECT_EQ(storage.Requests()[0].path, "/dev/sdb");
  EXPECT_EQ(storage.Requests().back().path, "1") << "the disk of the selected volume";
  EXPECT_TRUE(storage.IsLocked("/dev/sdb"));
}

TEST_F(CardHandlesTest, AFailedLockStillDismountsAndOpensTheDrive) {
  // A busy lock alone is tolerated: dismount still runs, the call returns true and the handles are
  // open.
  storage.FailOp("LockVolume", EBUSY);
  EXPECT_TRUE(OpenCardHandles(storage, list, identities, handles));
  EXPECT_TRUE(handles.IsOpen());
}

TEST_F(CardHandlesTest, ACardRefusingBothLockAndDismountIsInUseAndNotOpened) {
  storage.FailOp("LockVolume", EBUSY);
  storage.FailOp("DismountVolume", EBUSY);
  EXPECT_FALSE(OpenCardHandles(storage, list, identities, handles));
  for (const auto& op : storage.Ops()) EXPECT_NE(op, "OpenPhysicalDrive");
  // Release after the failed open must close whatever the open left behind.
  ReleaseCardHandles(storage, handles);
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
}

TEST_F(CardHandlesTest, NoDiskNumberOpensNoDrive) {
  // Without a disk number the drive is never opened and physicalDrive keeps kNoHandle.
  storage.FailOp("GetVolumeDiskExtents", EINVAL);
  EXPECT_FALSE(OpenCardHandles(storage, list, identities, handles));
  EXPECT_EQ(handles.physicalDrive, kNoHandle);
  for (const auto& op : storage.Ops()) EXPECT_NE(op, "OpenPhysicalDrive");
  ReleaseCardHandles(storage, handles);
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
}

TEST_F(CardHandlesTest, ACardThatChangedSinceFindSdIsNotTouched) {
  storage.Card("/dev/sdb").identity.diskSequence = 42;  // another card under the same name
  EXPECT_FALSE(OpenCardHandles(storage, list, identities, handles));
  for (const auto& op : storage.Ops()) {
    EXPECT_NE(op, "LockVolume");
    EXPECT_NE(op, "DismountVolume");
  }
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
  EXPECT_EQ(handles.volume, kNoHandle);
}

TEST_F(CardHandlesTest, NoSelectionRaisesBeforeAnythingIsOpened) {
  list.SetCurSel(-1);
  // The missing selection is detected before any storage request is made.
  EXPECT_THROW(OpenCardHandles(storage, list, identities, handles), HandlerError);
  EXPECT_TRUE(storage.Requests().empty());
}

TEST_F(CardHandlesTest, ReleaseClosesTheDriveBeforeUnlockingAndClearsBothEvenWhenUnlockFails) {
  ASSERT_TRUE(OpenCardHandles(storage, list, identities, handles));
  const DeviceHandle drive = handles.physicalDrive;
  const auto before = storage.Requests().size();
  storage.FailOp("UnlockVolume", EIO);
  ReleaseCardHandles(storage, handles);
  const auto& r = storage.Requests();
  // Exactly three requests: the drive closes first, then the volume is unlocked, then closed. The
  // failed unlock neither skips that close nor leaves either field set.
  ASSERT_EQ(r.size(), before + 3);
  EXPECT_EQ(r[before].op, "Close");
  EXPECT_EQ(r[before].handle, drive);
  EXPECT_EQ(r[before + 1].op, "UnlockVolume");
  EXPECT_EQ(r[before + 2].op, "Close");
  EXPECT_EQ(handles.volume, kNoHandle);
  EXPECT_EQ(handles.physicalDrive, kNoHandle);
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
  ReleaseCardHandles(storage, handles);  // nothing left: nothing closed twice
  EXPECT_TRUE(storage.Violations().empty());
}

}  // namespace
}  // namespace quarvel
