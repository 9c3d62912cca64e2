// The three profile switches: which boxes are emptied and enabled, which radio is checked,
// which defaults are stored, and what is left alone.
#include <algorithm>

#include "tests/app/DialogFixture.h"

namespace quarvel::apptest {
namespace {

using C = ControlId;

struct SwitchCase {
  const char* name;
  C radio;
  bool logoEnabled, mbootEnabled;
  bool wince, qv8, qv3;
  std::vector<std::pair<ImageRole, std::string>> storedDefaults;  // role, file in DataFolder
};

const SwitchCase kSwitches[] = {
    {"WinceWm", C::ProfileWinceWm, false, true, true, false, false, {}},
    {"AndroidQv8", C::ProfileAndroidQv8, true, false, false, true, false,
     {{ImageRole::Bl1, "E5260_nbl1_for_Espresso_board_140124.bin"},
      {ImageRole::Bl2, "xyref5260-spl.bin"},
      {ImageRole::Tzsw, "tzsw.bin"},
      {ImageRole::Bui, "boot_ui_logo.bin"},
      {ImageRole::Logo, "QV8_main_logo.bmp"}}},
    {"AndroidQv3", C::ProfileAndroidQv3, false, false, false, false, true,
     {{ImageRole::SecondBoot, "2ndboot.bin"}, {ImageRole::UbootHeader, "uboot_header.bin"}}},
};

constexpr ImageRole kAllRoles[] = {ImageRole::Boot, ImageRole::MBoot,      ImageRole::Logo,
                                   ImageRole::Bl1,  ImageRole::Bl2,        ImageRole::Tzsw,
                                   ImageRole::Bui,  ImageRole::SecondBoot, ImageRole::UbootHeader};

// From every profile to every profile (the same one included, which runs its switch again):
// the boxes are emptied, the controls set, and only the profile's defaults are stored.
TEST_F(DialogTest, EachSwitchSetsControlsChecksAndDefaultsFromAnyProfile) {
  Open();
  const std::string imageDir = (dir / "img").string();
  std::filesystem::create_directories(imageDir);
  WriteFile("img/meboot.nb0", {1});
  for (const SwitchCase& from : kSwitches) {
    for (const SwitchCase& to : kSwitches) {
      SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
      Click(from.radio);
      // Stored paths that differ from every default, and text in every box.
      if (from.radio == C::ProfileWinceWm) Choose(C::BootBrowse, imageDir + "/eboot.nb0");
      if (from.radio == C::ProfileAndroidQv8) {
        Choose(C::BootBrowse, imageDir + "/boot.bin");
        Choose(C::LogoBrowse, imageDir + "/hand.bmp");
      }
      if (from.radio == C::ProfileAndroidQv3) Choose(C::BootBrowse, imageDir + "/qv3boot.bin");
      for (C box : {C::BootPath, C::LogoPath, C::MBootPath}) {
        static_cast<QLineEdit*>(W(box))->setText("typed");
      }
      const StoredPaths before = Paths();

      Click(to.radio);

      for (C box : {C::BootPath, C::LogoPath, C::MBootPath}) EXPECT_EQ(BoxText(box), "");
      EXPECT_TRUE(W(C::BootPath)->isEnabled());
      EXPECT_TRUE(W(C::BootBrowse)->isEnabled());
      EXPECT_EQ(W(C::LogoPath)->isEnabled(), to.logoEnabled);
      EXPECT_EQ(W(C::LogoBrowse)->isEnabled(), to.logoEnabled);
      EXPECT_EQ(W(C::MBootPath)->isEnabled(), to.mbootEnabled);
      EXPECT_EQ(W(C::MBootBrowse)->isEnabled(), to.mbootEnabled);
      EXPECT_EQ(Checked(C::ProfileWinceWm), to.wince);
      EXPECT_EQ(Checked(C::ProfileAndroidQv8), to.qv8);
      EXPECT_EQ(Checked(C::ProfileAndroidQv3), to.qv3);
      for (ImageRole role : kAllRoles) {
        const auto stored = std::find_if(to.storedDefaults.begin(), to.storedDefaults.end(),
                                         [role](const auto& d) { return d.first == role; });
        if (stored != to.storedDefaults.end()) {
          EXPECT_EQ(Paths()[role], dataFolder + stored->second) << RoleName(role);
        } else {
          EXPECT_EQ(Paths()[role], before[role]) << RoleName(role) << " must be left alone";
        }
      }
    }
  }
}

// Back to AndroidQv8 puts the DataFolder defaults back over a hand-chosen logo and a derived
// Bui path, and keeps the chosen boot file, which the Boot box no longer shows.
TEST_F(DialogTest, ReturningToAndroidQv8RestoresDefaultsButKeepsTheBootFile) {
  Open();
  Choose(C::BootBrowse, "/rel/boot.bin");
  Choose(C::LogoBrowse, "/rel/hand.bmp");
  ASSERT_EQ(Paths().bui, "/rel/boot_ui_logo.bin");
  Click(C::ProfileAndroidQv3);
  Click(C::ProfileAndroidQv8);
  EXPECT_EQ(Paths().logo, dataFolder + "QV8_main_logo.bmp");
  EXPECT_EQ(Paths().bui, dataFolder + "boot_ui_logo.bin");
  EXPECT_EQ(Paths().boot, "/rel/boot.bin");
  EXPECT_EQ(BoxText(C::BootPath), "");
}

}  // namespace
}  // namespace quarvel::apptest
