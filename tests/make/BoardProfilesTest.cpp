/*
 * Checks the board-profile tables: which profile a pair of flags selects, which image slots each
 * profile checks for opening, and that each profile's slots sit in non-descending sectors below
 * the partition start and each has a failure message.
 */
#include <gtest/gtest.h>

#include "make/BoardProfiles.h"
#include "storage/CardLayout.h"

namespace quarvel {
namespace {

TEST(BoardProfiles, SelectedProfileFollowsTheRadioRule) {
  struct Case {
    bool qv8, qv3;
    BoardProfile expected;
  };
  // When both flags are set, AndroidQv8 is chosen, so the qv8 flag takes precedence; with neither
  // set, WinceWm is chosen.
  for (const Case& c : {Case{true, false, BoardProfile::AndroidQv8},
                        Case{true, true, BoardProfile::AndroidQv8},
                        Case{false, true, BoardProfile::AndroidQv3},
                        Case{false, false, BoardProfile::WinceWm}}) {
    EXPECT_EQ(SelectedProfile(c.qv8, c.qv3), c.expected) << c.qv8 << c.qv3;
  }
}

TEST(BoardProfiles, OpenChecksStartWithBootAndFollowTheProfilesOrder) {
  auto roles = [](BoardProfile p) {
    std::vector<ImageRole> r;
    for (const ImageSlot* slot : OpenChecksOf(p)) r.push_back(slot->role);
    return r;
  };
  using R = ImageRole;
  EXPECT_EQ(roles(BoardProfile::AndroidQv8),
            (std::vector<R>{R::Boot, R::Logo, R::Bl1, R::Bl2, R::Tzsw, R::Bui}));
  EXPECT_EQ(roles(BoardProfile::AndroidQv3), (std::vector<R>{R::Boot, R::SecondBoot, R::UbootHeader}));
  EXPECT_EQ(roles(BoardProfile::WinceWm), (std::vector<R>{R::Boot}));
}

TEST(BoardProfiles, EverySlotIsWrittenInAscendingOrderInsideTheBootArea) {
  for (const ProfileInfo& profile : AllProfiles()) {
    // Starting from 0 with EXPECT_GE allows a slot at sector 0 and two slots with the same start
    // sector.
    std::uint32_t previous = 0;
    for (const ImageSlot& slot : profile.slots) {
      EXPECT_GE(slot.startSector, previous) << profile.cliName;
      EXPECT_LT(slot.startSector, card_layout::kPartitionStartSector);
      EXPECT_FALSE(slot.writeFailureMessage.empty());
      previous = slot.startSector;
    }
  }
}

}  // namespace
}  // namespace quarvel
