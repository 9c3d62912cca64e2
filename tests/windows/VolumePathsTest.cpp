/*
 * Checks how the Windows layer names volumes and drives and converts text. Drive indexes and drive
 * numbers become device paths, device paths are recognised as volumes or not, and volume paths are
 * split into forms with and without a trailing backslash. Text is converted between UTF-8 and
 * UTF-16 in both directions. Each test is either a table of cases or a few direct calls with their
 * expected results.
 */
#include <gtest/gtest.h>

#include "storage/windows/VolumePaths.h"

namespace quarvel::windows {
namespace {

TEST(VolumePaths, DriveIndexPutsItsLetterIntoTheTemplate) {
  EXPECT_EQ(VolumePathOfDrive(0), R"(\\.\A:)");
  EXPECT_EQ(VolumePathOfDrive(4), R"(\\.\E:)");
  EXPECT_EQ(VolumePathOfDrive(25), R"(\\.\Z:)");
}

TEST(VolumePaths, OnlyDriveLetterVolumesAreVolumesEverythingElseIsAFile) {
  struct Case {
    const char* path;
    std::optional<char> letter;
  };
  const Case cases[] = {
      {R"(\\.\E:)", 'E'},        {R"(\\.\e:)", 'E'},          {R"(\\.\E:\)", 'E'},
      {R"(E:)", std::nullopt},   {R"(E:\card.img)", std::nullopt},
      {R"(\\.\PhysicalDrive0)", std::nullopt}, {R"(\\.\1:)", std::nullopt},
      {R"(\\?\E:)", std::nullopt}, {R"(\\.\EE:)", std::nullopt}, {"", std::nullopt},
      {"card.img", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DriveLetterOf(c.path), c.letter) << c.path;
}

TEST(VolumePaths, SplitGivesBothFormsWhicheverTheGivenOneIs) {
  struct Case {
    const wchar_t* path;
    const wchar_t* with;
    const wchar_t* without;
  };
  const Case cases[] = {
      {LR"(\\.\E:)", LR"(\\.\E:\)", LR"(\\.\E:)"},
      {LR"(\\.\E:\)", LR"(\\.\E:\)", LR"(\\.\E:)"},
      {LR"(\)", LR"(\)", L""},
  };
  for (const Case& c : cases) {
    // Both outputs are seeded with "old" so each case proves they are overwritten, not appended
    // to; a lone backslash leaves the short form empty.
    std::wstring with = L"old";
    std::wstring without = L"old";
    ASSERT_TRUE(SplitVolumePath(c.path, with, without));
    EXPECT_EQ(with, c.with);
    EXPECT_EQ(without, c.without);
  }
  std::wstring with;
  std::wstring without;
  // Empty input is the only refused case.
  EXPECT_FALSE(SplitVolumePath(L"", with, without));
}

TEST(VolumePaths, PhysicalDriveNumberIsDecimalWithoutLeadingZeros) {
  EXPECT_EQ(PhysicalDrivePath(0), LR"(\\.\PhysicalDrive0)");
  EXPECT_EQ(PhysicalDrivePath(2), LR"(\\.\PhysicalDrive2)");
  EXPECT_EQ(PhysicalDrivePath(10), LR"(\\.\PhysicalDrive10)");
}

TEST(VolumePaths, Utf8AndUtf16RoundTrip) {
  // é and € take two and three UTF-8 bytes, so the round trip covers multi-byte sequences.
  const std::string utf8 = "C:/Users/Jos\xC3\xA9/\xE2\x82\xAC/boot.bin";
  const std::wstring wide = Widen(utf8);
  EXPECT_EQ(wide, L"C:/Users/Jos\u00E9/\u20AC/boot.bin");
  EXPECT_EQ(Narrow(wide), utf8);
  EXPECT_EQ(Widen(""), L"");
  EXPECT_EQ(Narrow(L""), "");
}

}  // namespace
}  // namespace quarvel::windows
