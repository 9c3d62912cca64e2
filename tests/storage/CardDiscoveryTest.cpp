/*
 * Tests the card scan, OnFindSd, against the in-memory storage layer. The tests cover which drives
 * it lists by drive type and bus type, the order and first selection of the list, when it reports
 * device errors, and that a second scan replaces the first. Each test fills a FakeStorageLayer
 * with cards, runs the scan and reads the result from four places: the list model, the make flag,
 * the sink's device errors and the fake's request log. FindSd wraps one scan and also expects
 * every handle the scan opened to be closed again.
 */
#include <gtest/gtest.h>

#include "storage/CardDiscovery.h"
#include "tests/support/FakeStorageLayer.h"
#include "tests/support/RecordingSink.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeStorageLayer;
using testing::RecordingSink;

// A fake card in which only the drive type and bus type are set; every other field keeps
// FakeCard's defaults.
FakeCard Drive(DriveType type, BusType bus) {
  FakeCard card;
  card.driveType = type;
  card.busType = bus;
  return card;
}

struct FindSdResult {
  std::vector<std::string> items;
  int selected;
  bool listEnabled;
  bool makeEnabled;
  std::size_t deviceErrors;
};

// Each call starts with a fresh sink, list, flag and identity map, so the result comes from this
// scan alone. virtualCards is passed through to OnFindSd unchanged.
FindSdResult FindSd(FakeStorageLayer& storage, const std::vector<std::string>& virtualCards = {}) {
  RecordingSink sink;
  DriveListModel list;
  EnableFlag make;
  CardIdentities identities;
  OnFindSd(storage, sink, list, make, virtualCards, identities);
  EXPECT_EQ(storage.OpenHandleCount(), 0u) << "every handle of the scan is closed";
  return {list.items(), list.GetCurSel(), list.enabled(), make.enabled(), sink.deviceErrors.size()};
}

// Each case gets its own fake holding one card, and qualifies means that card is listed. Removable
// drives qualify on USB, SD or SCSI. Fixed drives qualify on USB, SD or MMC. A drive of type Other
// does not qualify, not even on USB.
TEST(CardDiscovery, BusRule) {
  struct Case {
    DriveType type;
    BusType bus;
    bool qualifies;
  };
  const Case cases[] = {
      {DriveType::Removable, BusType::Usb, true},   {DriveType::Removable, BusType::Sd, true},
      {DriveType::Removable, BusType::Scsi, true},  {DriveType::Removable, BusType::Sata, false},
      {DriveType::Fixed, BusType::Usb, true},       {DriveType::Fixed, BusType::Sd, true},
      {DriveType::Fixed, BusType::Mmc, true},       {DriveType::Fixed, BusType::Sata, false},
      {DriveType::Fixed, BusType::Nvme, false},     {DriveType::Fixed, BusType::Scsi, false},
      {DriveType::Other, BusType::Usb, false},
  };
  for (const Case& c : cases) {
    FakeStorageLayer storage;
    storage.AddCard("/dev/x", Drive(c.type, c.bus));
    // The failure message names the bus and the drive type, printed as an integer.
    EXPECT_EQ(FindSd(storage).items.size(), c.qualifies ? 1u : 0u)
        << BusTypeName(c.bus) << " " << static_cast<int>(c.type);
  }
}

// A fixed SATA disk does not qualify, and a USB drive without a medium is not listed either.
// Neither case counts as a device error.
TEST(CardDiscovery, NothingQualifyingLeavesTheListAndMakeDisabledWithoutAMessage) {
  FakeStorageLayer storage;
  storage.AddCard("/dev/sda", Drive(DriveType::Fixed, BusType::Sata));
  FakeCard noMedium = Drive(DriveType::Removable, BusType::Usb);
  noMedium.mediumPresent = false;
  storage.AddCard("/dev/sdb", noMedium);
  const FindSdResult r = FindSd(storage);
  EXPECT_TRUE(r.items.empty());
  EXPECT_FALSE(r.listEnabled);
  EXPECT_FALSE(r.makeEnabled);
  EXPECT_EQ(r.deviceErrors, 0u);
}

// The SATA disk is dropped, the remaining cards keep the fake's order, and the image path named as
// a virtual card comes last.
TEST(CardDiscovery, CardsAreListedInOrderWithTheFirstSelectedAndVirtualCardsLast) {
  FakeStorageLayer storage;
  storage.AddCard("/dev/mmcblk0", Drive(DriveType::Fixed, BusType::Sd));
  storage.AddCard("/dev/sda", Drive(DriveType::Fixed, BusType::Sata));
  storage.AddCard("/dev/sdc", Drive(DriveType::Removable, BusType::Usb));
  storage.AddCard("/tmp/card.img", Drive(DriveType::Other, BusType::FileBackedVirtual));
  const FindSdResult r = FindSd(storage, {"/tmp/card.img"});
  EXPECT_EQ(r.items, (std::vector<std::string>{"/dev/mmcblk0", "/dev/sdc", "/tmp/card.img"}));
  EXPECT_EQ(r.selected, 0);
  EXPECT_TRUE(r.listEnabled);
  EXPECT_TRUE(r.makeEnabled);
}

// The card does not answer the first medium check (verify2Works is false) and must still be
// listed.
TEST(CardDiscovery, OlderMediumCheckIsTriedWhenTheFirstIsNotAnswered) {
  FakeStorageLayer storage;
  FakeCard card = Drive(DriveType::Removable, BusType::Usb);
  card.verify2Works = false;
  storage.AddCard("/dev/sdb", card);
  EXPECT_EQ(FindSd(storage).items.size(), 1u);
}

// A card whose open fails costs exactly one device error and is left out, while the second card is
// still listed.
TEST(CardDiscovery, AVolumeThatCannotBeOpenedShowsOneBoxAndTheScanGoesOn) {
  FakeStorageLayer storage;
  FakeCard denied = Drive(DriveType::Removable, BusType::Usb);
  denied.openFails = true;
  storage.AddCard("/dev/sdb", denied);
  storage.AddCard("/dev/sdc", Drive(DriveType::Removable, BusType::Usb));
  const FindSdResult r = FindSd(storage);
  EXPECT_EQ(r.deviceErrors, 1u);
  EXPECT_EQ(r.items, (std::vector<std::string>{"/dev/sdc"}));
}

// A card whose property query fails with EIO is never listed. The failure is reported only when a
// medium is present.
TEST(CardDiscovery, FailedPropertyQueryIsReportedOnlyWhenAMediumIsPresent) {
  for (bool medium : {true, false}) {
    FakeStorageLayer storage;
    FakeCard card = Drive(DriveType::Removable, BusType::Usb);
    card.propertyQueryError = EIO;
    card.mediumPresent = medium;
    storage.AddCard("/dev/sdb", card);
    const FindSdResult r = FindSd(storage);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.deviceErrors, medium ? 1u : 0u);
  }
}

// Beyond being left out of the list, the system disk must not be opened at all: no
// OpenVolumeForQuery request may appear in the log.
TEST(CardDiscovery, TheSystemsOwnDiskIsNeverListedNorOpened) {
  FakeStorageLayer storage;
  FakeCard systemStick = Drive(DriveType::Removable, BusType::Usb);
  systemStick.holdsSystemFiles = true;
  storage.AddCard("/dev/sda", systemStick);
  EXPECT_TRUE(FindSd(storage).items.empty());
  for (const auto& r : storage.Requests()) EXPECT_NE(r.op, "OpenVolumeForQuery");
}

// Reuses the same list, flag and identity map for two scans. After the medium is removed, the
// second scan must empty all three and disable make, so nothing from the first scan survives.
TEST(CardDiscovery, FindSdAgainStartsFromScratch) {
  FakeStorageLayer storage;
  storage.AddCard("/dev/sdb", Drive(DriveType::Removable, BusType::Usb));
  RecordingSink sink;
  DriveListModel list;
  EnableFlag make;
  CardIdentities identities;
  OnFindSd(storage, sink, list, make, {}, identities);
  ASSERT_EQ(list.GetCount(), 1);
  storage.Card("/dev/sdb").mediumPresent = false;  // card pulled
  OnFindSd(storage, sink, list, make, {}, identities);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(make.enabled());
  EXPECT_TRUE(identities.empty());
}

}  // namespace
}  // namespace quarvel
