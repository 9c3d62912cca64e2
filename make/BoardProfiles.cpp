/*
 * Holds the fixed table of the three board profiles and the lookups over it. Each profile names
 * its placement rule, its image slots in write order and the default files a profile switch
 * stores. Each slot carries its start sector, its place among the open checks and the texts shown
 * when opening or writing fails. The lookups return references or pointers into these static
 * arrays, which stay valid for the whole run.
 */
#include "make/BoardProfiles.h"

#include <algorithm>
#include <array>

namespace quarvel {
namespace {

constexpr std::string_view kBootOpenFailure = "Boot File Open Fail !!!!";

// WinceWm writes Boot at sector 0 and MBoot at sector 20480. Only Boot is open-checked, and MBoot
// is skipped when no path is stored.
constexpr std::array kWinceWmSlots{
    ImageSlot{ImageRole::Boot, 0, 1, kBootOpenFailure, "Write Fail first boot!!!!", false},
    ImageSlot{ImageRole::MBoot, 20480, 0, "", "Write Fail 2nd boot !!!!", true},
};

// Writes follow the table order (Bl1, Bl2, Boot, Tzsw, Logo, Bui), while open checks follow the
// third field: Boot, Logo, Bl1, Bl2, Tzsw, Bui.
constexpr std::array kAndroidQv8Slots{
    ImageSlot{ImageRole::Bl1, 1, 3, "BL1 File Open Fail !!!!", "BL1 Write Fail!!!!", false},
    ImageSlot{ImageRole::Bl2, 31, 4, "BL2 File Open Fail !!!!", "BL2 Write Fail!!!!", false},
    ImageSlot{ImageRole::Boot, 63, 1, kBootOpenFailure, "Boot Write Fail!!!!", false},
    ImageSlot{ImageRole::Tzsw, 719, 5, "TZSW File Open Fail !!!!", "TZSW Write Fail!!!!", false},
    ImageSlot{ImageRole::Logo, 1265, 2, "Logo File Open Fail !!!!", "LOGO Write Fail!!!!", false},
    ImageSlot{ImageRole::Bui, 7409, 6, "BUi File Open Fail !!!!", "BUI Write Fail!!!!", false},
};

// Written as SecondBoot, UbootHeader, Boot; checked as Boot, SecondBoot, UbootHeader.
constexpr std::array kAndroidQv3Slots{
    ImageSlot{ImageRole::SecondBoot, 1, 2, "2ndBoot File Open Fail !!!!", "2nd Write Fail!!!!",
              false},
    ImageSlot{ImageRole::UbootHeader, 64, 3, "uboot haeder File Open Fail !!!!",
              "uboot Header Write Fail!!!!", false},
    ImageSlot{ImageRole::Boot, 65, 1, kBootOpenFailure, "Boot Write Fail!!!!", false},
};

// Boot has no default in either Android list; it comes only from the operator's file choice.
// WinceWm has no defaults at all.
constexpr std::array kAndroidQv8Defaults{
    DefaultFile{ImageRole::Bl1, "E5260_nbl1_for_Espresso_board_140124.bin"},
    DefaultFile{ImageRole::Bl2, "xyref5260-spl.bin"},
    DefaultFile{ImageRole::Tzsw, "tzsw.bin"},
    DefaultFile{ImageRole::Bui, kBuiFileName},
    DefaultFile{ImageRole::Logo, "QV8_main_logo.bmp"},
};

constexpr std::array kAndroidQv3Defaults{
    DefaultFile{ImageRole::SecondBoot, "2ndboot.bin"},
    DefaultFile{ImageRole::UbootHeader, "uboot_header.bin"},
};

const std::array<ProfileInfo, 3> kProfiles{
    ProfileInfo{BoardProfile::WinceWm, "WinCE,WM - QV7, QV40, QV6", "wince-wm",
                PlacementRule::ShiftedChecksum, kWinceWmSlots, {}},
    ProfileInfo{BoardProfile::AndroidQv8, "Android - QV8, QV7_NX", "android-qv8",
                PlacementRule::Plain, kAndroidQv8Slots, kAndroidQv8Defaults},
    ProfileInfo{BoardProfile::AndroidQv3, "Android - QV3", "android-qv3", PlacementRule::Plain,
                kAndroidQv3Slots, kAndroidQv3Defaults},
};

}  // namespace

const ProfileInfo& InfoOf(BoardProfile profile) {
  for (const auto& info : kProfiles) {
    if (info.profile == profile) return info;
  }
  // A value that matches no entry falls back to the AndroidQv8 entry.
  return kProfiles[1];
}

std::span<const ProfileInfo> AllProfiles() { return kProfiles; }

std::optional<BoardProfile> ProfileFromCliName(std::string_view name) {
  for (const auto& info : kProfiles) {
    if (info.cliName == name) return info.profile;
  }
  return std::nullopt;
}

BoardProfile SelectedProfile(bool androidQv8Checked, bool androidQv3Checked) {
  // AndroidQv8 is tested first, so it wins when both flags are set.
  if (androidQv8Checked) return BoardProfile::AndroidQv8;
  if (androidQv3Checked) return BoardProfile::AndroidQv3;
  return BoardProfile::WinceWm;
}

std::vector<const ImageSlot*> OpenChecksOf(BoardProfile profile) {
  std::vector<const ImageSlot*> checks;
  for (const auto& slot : InfoOf(profile).slots) {
    if (slot.openCheckOrder > 0) checks.push_back(&slot);
  }
  // Every checked slot in the tables has a distinct order, so the unstable sort still yields one
  // fixed sequence. Slots with order 0 were already dropped above.
  std::sort(checks.begin(), checks.end(),
            [](const ImageSlot* a, const ImageSlot* b) { return a->openCheckOrder < b->openCheckOrder; });
  return checks;
}

std::string_view RoleName(ImageRole role) {
  switch (role) {
    case ImageRole::Boot: return "Boot";
    case ImageRole::MBoot: return "MBoot";
    case ImageRole::Logo: return "Logo";
    case ImageRole::Bl1: return "Bl1";
    case ImageRole::Bl2: return "Bl2";
    case ImageRole::Tzsw: return "Tzsw";
    case ImageRole::Bui: return "Bui";
    case ImageRole::SecondBoot: return "SecondBoot";
    case ImageRole::UbootHeader: return "UbootHeader";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

}  // namespace quarvel
