// The mountinfo and swaps parsers, and which mounts belong to a disk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/linux/DevNumber.h"
#include "storage/linux/MountTable.h"
#include "storage/linux/SysfsBlockDevices.h"

namespace quarvel {
namespace {

// The first line has optional fields, shared:1 and master:2, before the lone - separator. The file
// system type and source are the two fields after the separator, wherever it falls. The second
// line's \040 decodes to a space.
TEST(MountInfoParser, ReadsFieldsPastOptionalTagsAndDecodesEscapes) {
  const auto mounts = ParseMountInfo(
      "27 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
      "45 27 8:17 / /media/my\\040card rw - vfat /dev/sdb1 rw,fmask=0022\n"
      "50 27 0:45 /@home /home rw - btrfs /dev/sdaa1 rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device, (DevNumber{254, 0}));
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].fsType, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/vda");
  EXPECT_EQ(mounts[1].mountPoint, "/media/my card");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].device, (DevNumber{0, 45}));
}

TEST(MountInfoParser, SkipsLinesThatDoNotParse) {
  const char* const kBroken[] = {
      "",
      "garbage",
      "27 1 254:0 / / rw - ext4",                    // source missing
      "27 1 254:0 / / rw shared:1 ext4 /dev/vda rw",  // no separator
      "27 1 x:0 / / rw - ext4 /dev/vda rw",           // bad device number
      "27 1 99999999999:0 / / rw - ext4 /dev/vda rw", // overflowing major
      "\\\\\\ \\0 \\07 - - - - - - -",
  };
  // Each broken line on its own yields no entries: too few fields, no separator, a bad or
  // overflowing device number, or junk in every field.
  for (const char* line : kBroken) {
    EXPECT_TRUE(ParseMountInfo(line).empty()) << line;
  }
  // A broken line costs only itself.
  EXPECT_EQ(ParseMountInfo("garbage\n27 1 8:1 / /boot rw - ext4 /dev/sda1 rw\n\n").size(), 1u);
}

TEST(MountInfoParser, EscapesDecodeOnlyWhenComplete) {
  // Only a backslash plus exactly three octal digits decodes: \040 is a space, \011 a tab and \134
  // a backslash. A short escape such as \04 at the end, or the non-octal digit 9, stays as
  // written.
  EXPECT_EQ(DecodeMountEscapes("a\\040b\\011c\\134d"), "a b\tc\\d");
  EXPECT_EQ(DecodeMountEscapes("end\\04"), "end\\04");
  EXPECT_EQ(DecodeMountEscapes("\\9999"), "\\9999");
}

// The header line is dropped, and only the first field of each area is kept, with its escapes
// decoded.
TEST(SwapsParser, ListsSwapAreasWithoutTheHeader) {
  const auto swaps = ParseSwaps(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sdg2                               partition\t8388604\t\t0\t\t-2\n"
      "/swap\\040file                          file\t\t1048572\t\t0\t\t-3\n");
  EXPECT_EQ(swaps, (std::vector<std::string>{"/dev/sdg2", "/swap file"}));
  EXPECT_TRUE(ParseSwaps("Filename Type Size Used Priority\n").empty());
}

TEST(DevNumberParser, AcceptsOnlyMajorColonMinor) {
  EXPECT_EQ(ParseDevNumber("8:17\n"), (DevNumber{8, 17}));
  EXPECT_EQ(ParseDevNumber("259:0"), (DevNumber{259, 0}));
  // 4294967296 is 2^32, one past the largest 32-bit value, so it counts as overflow. A trailing
  // newline is allowed, but other trailing text, a sign or a space is not.
  for (const char* bad : {"", "8", "8:", ":1", "8:1x", "-1:2", "8 :1", "4294967296:0"}) {
    EXPECT_FALSE(ParseDevNumber(bad).has_value()) << bad;
  }
}

TEST(DiskMembership, PathsMatchMemberNamesExactly) {
  // Both /dev/<name> and <root>/<name> name a member, where the third argument gives the root. A
  // longer name such as sdaa1, sda11 or loop10 never matches a shorter member by prefix.
  const DiskMembers sda{{{8, 0}, {8, 1}}, {"sda", "sda1"}};
  const DiskMembers loop1{{{7, 1}}, {"loop1"}};
  struct Case {
    const char* path;
    const DiskMembers* members;
    bool expected;
  } const kCases[] = {
      {"/dev/sda", &sda, true},       {"/dev/sda1", &sda, true},
      {"/dev/sdaa1", &sda, false},    {"/dev/sda11", &sda, false},
      {"/dev/loop10", &loop1, false}, {"/dev/loop1", &loop1, true},
      {"sda", &sda, false},           {"/devsda", &sda, false},
      {"/dev/", &sda, false},         {"/fixture/dev/sda1", &sda, true},
      {"/fixture/dev/sdaa", &sda, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PathNamesMember(c.path, *c.members, "/fixture/dev"), c.expected) << c.path;
  }
}

TEST(DiskMembership, MountsOnDiskComeDeepestFirst) {
  const DiskMembers sdb{{{8, 16}, {8, 17}, {8, 18}}, {"sdb", "sdb1", "sdb2"}};
  // sdb's mounts are found by device number (8:17, 8:16), or, for the btrfs line with major 0, by
  // its source /dev/sdb2. sda1 and sdbb1 are left out, although sdbb1 starts with sdb.
  const auto mounts = ParseMountInfo(
      "40 27 8:17 / /media/a rw - vfat /dev/sdb1 rw\n"
      "41 40 8:18 / /media/a/b/c rw - ext4 /dev/sdb2 rw\n"
      "42 40 0:50 / /media/a/b rw - btrfs /dev/sdb2 rw\n"
      "43 27 8:1 / /media/other rw - ext4 /dev/sda1 rw\n"
      "44 27 0:51 / /media/sdbb rw - btrfs /dev/sdbb1 rw\n"
      "45 27 8:16 / /mnt rw - ext2 /dev/sdb rw\n");
  std::vector<std::string> points;
  for (const auto& mount : MountsOnDisk(mounts, sdb, "/dev")) points.push_back(mount.mountPoint);
  // Each nested mount comes before the one it sits under, so /media/a/b/c leads and /mnt, one
  // level deep, comes last.
  EXPECT_EQ(points, (std::vector<std::string>{"/media/a/b/c", "/media/a/b", "/media/a", "/mnt"}));
}

TEST(SystemMountPoints, OnlyTheSystemsOwnDirectories) {
  // Only exact directories count. A path below one, such as /var/lib/docker, or one sharing a
  // prefix, such as /homes, does not.
  for (const char* point : {"/", "/boot", "/boot/efi", "/usr", "/var", "/home"}) {
    EXPECT_TRUE(IsSystemMountPoint(point)) << point;
  }
  for (const char* point : {"/media/card", "/boot/firmware/x", "/var/lib/docker", "/homes", ""}) {
    EXPECT_FALSE(IsSystemMountPoint(point)) << point;
  }
}

TEST(DeviceNames, NeverACardByKernelName) {
  // The boot and rpmb suffixes count only after mmcblk and a number; mmcblkboot0 and mmcblk0bootx
  // are not matched.
  for (const char* name : {"loop0", "loop12", "ram0", "zram0", "sr0", "dm-3", "md127", "nbd0",
                           "fd0", "mmcblk0boot0", "mmcblk1boot1", "mmcblk0rpmb"}) {
    EXPECT_TRUE(IsNeverACardName(name)) << name;
  }
  for (const char* name : {"sdb", "mmcblk0", "mmcblk10", "nvme0n1", "vda", "mmcblkboot0", "mmcblk0bootx"}) {
    EXPECT_FALSE(IsNeverACardName(name)) << name;
  }
}

}  // namespace
}  // namespace quarvel
