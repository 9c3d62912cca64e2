// The layer on real block devices: loop devices over image files. Needs root (losetup);
// skipped otherwise. Every loop device and mount is undone when a test ends, failed or not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "LinuxTestTools.h"
#include "storage/linux/LinuxStorageLayer.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using linuxtest::LoopDevice;
using linuxtest::LoopOptions;
using linuxtest::ReadText;
using linuxtest::RunCommand;
using linuxtest::TempDir;

// Typed uint64_t, so sizes such as 64 * kMiB are computed in 64 bits.
constexpr std::uint64_t kMiB = 1 << 20;

// The do/while makes the macro a single statement. GTEST_SKIP returns from the enclosing function,
// so the macro must be used in the test body itself, not in a helper.
#define SKIP_UNLESS_ROOT()                                   \
  do {                                                       \
    if (!linuxtest::IsRoot()) {                              \
      GTEST_SKIP() << "loop devices need root (losetup)";   \
    }                                                        \
  } while (false)

// Creates or truncates card.img and sets its length with ftruncate. On any failure it returns an
// empty path, which callers pass to LoopDevice and then check with ok().
std::string MakeImage(const TempDir& dir, std::uint64_t size) {
  const std::string path = dir / "card.img";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  return sized ? path : std::string();
}

// Opens the card the way the card handles do: volume, lock, dismount, extents, drive.
struct CardHandlesForTest {
  DeviceHandle volume = kNoHandle;
  DeviceHandle drive = kNoHandle;
};
::testing::AssertionResult OpenCard(LinuxStorageLayer& layer, const std::string& path,
                                    CardHandlesForTest& out) {
  // Each step stops at its first failure and names that step; handles opened before the failure
  // stay in out.
  if (!layer.OpenVolume(path, out.volume)) return ::testing::AssertionFailure() << "open volume";
  if (const IoStatus s = layer.LockVolume(out.volume); !s) {
    return ::testing::AssertionFailure() << "lock: " << layer.ErrorText(s.error);
  }
  if (!layer.DismountVolume(out.volume)) return ::testing::AssertionFailure() << "dismount";
  DiskExtent extent;
  if (!layer.GetVolumeDiskExtents(out.volume, extent)) return ::testing::AssertionFailure() << "extents";
  if (!layer.OpenPhysicalDrive(extent.diskNumber, out.drive)) {
    return ::testing::AssertionFailure() << "physical drive";
  }
  return ::testing::AssertionSuccess();
}

// An O_EXCL open from outside the layer: 0 when it got the disk, else the error.
int ExclusiveOpenError(const std::string& path) {
  // On Linux, O_EXCL without O_CREAT on a block device asks for exclusive use. It fails with EBUSY
  // while another holder has the device exclusively or it is mounted. errno is read before close
  // can change it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST(LinuxLoopCard, GeometryAndIdentityFollowTheDevice) {
  SKIP_UNLESS_ROOT();
  // With 64 MiB = 67,108,864 bytes, 512-byte sectors give 67,108,864 / 8,225,280 = 8.16, so 8
  // cylinders. 4096-byte sectors give 67,108,864 / 65,802,240 = 1.02, so 1. The cases expect
  // truncation, not rounding.
  struct Case {
    unsigned sectorSize;
    std::int64_t cylinders;  // 64 MiB / (255 * 63 * sector size)
  } const kCases[] = {{512, 8}, {4096, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sectorSize);
    TempDir dir;
    LoopDevice loop(MakeImage(dir, 64 * kMiB), LoopOptions(c.sectorSize));
    ASSERT_TRUE(loop.ok()) << loop.error();
    LinuxStorageLayer layer;
    EXPECT_EQ(layer.GetDriveType(loop.path()), DriveType::Other);

    CardHandlesForTest card;
    ASSERT_TRUE(OpenCard(layer, loop.path(), card));
    DiskGeometryEx geometry;
    ASSERT_TRUE(layer.GetDriveGeometryEx(card.drive, geometry).ok());
    EXPECT_EQ(geometry.diskSize, static_cast<std::int64_t>(64 * kMiB));
    EXPECT_EQ(geometry.geometry.bytesPerSector, c.sectorSize);
    EXPECT_EQ(geometry.geometry.cylinders, c.cylinders);
    EXPECT_EQ(geometry.geometry.mediaType, kMediaTypeFixed);  // loop devices are not removable

    struct stat st {};
    ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
    CardIdentity identity;
    ASSERT_TRUE(layer.GetCardIdentity(card.volume, identity).ok());
    // The identity ties the volume to this exact node: its device number must equal the node's
    // st_rdev, and its sequence number must equal the kernel's diskseq, which sysfs prints with a
    // trailing newline.
    EXPECT_EQ(identity.deviceNumber, static_cast<std::uint64_t>(st.st_rdev));
    EXPECT_EQ(std::to_string(identity.diskSequence) + "\n",
              ReadText("/sys/block/" + loop.name() + "/diskseq"));
    EXPECT_EQ(identity.sizeBytes, 64 * kMiB);
    // With a backing file attached the medium is present, so the check passes; the no-card test
    // below gets ENOMEDIUM instead.
    EXPECT_TRUE(layer.CheckVerify2(card.volume).ok());

    DeviceNumber number;
    ASSERT_TRUE(layer.GetDeviceNumber(card.volume, number).ok());
    EXPECT_EQ(number.deviceType, 7u);  // loop major
    DiskExtent extent;
    ASSERT_TRUE(layer.GetVolumeDiskExtents(card.volume, extent).ok());
    EXPECT_EQ(extent.extentLength, static_cast<std::int64_t>(64 * kMiB));
  }
}

TEST(LinuxLoopCard, DataReachesTheDeviceAndZeroedRangesReadZeros) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  const std::string image = MakeImage(dir, 16 * kMiB);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  LinuxStorageLayer layer;
  CardHandlesForTest card;
  ASSERT_TRUE(OpenCard(layer, loop.path(), card));

  // i * 7 repeats every 256 bytes. Adding i / 4096 shifts the values in each 4 KiB block, so data
  // that lands a whole block off still differs.
  std::vector<unsigned char> pattern(6 * kMiB);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  std::size_t written = 0;
  // Offset 1536 is three 512-byte sectors: aligned for this device's default sector size, but not
  // to 4 KiB.
  ASSERT_TRUE(layer.Write(card.drive, 1536, pattern.data(), pattern.size(), written).ok());
  EXPECT_EQ(written, pattern.size());
  ASSERT_TRUE(layer.Flush(card.drive).ok());
  ASSERT_TRUE(layer.DropCachedData(card.drive).ok());

  std::vector<unsigned char> back(pattern.size());
  std::size_t got = 0;
  ASSERT_TRUE(layer.Read(card.drive, 1536, back.data(), back.size(), got).ok());
  EXPECT_EQ(got, back.size());
  EXPECT_TRUE(back == pattern);
  // The backing file is read as well. Loop offset 1536 must be file offset 1536, which shows the
  // bytes reached the image itself.
  std::vector<unsigned char> inFile(pattern.size());
  const int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, inFile.data(), inFile.size(), 1536), static_cast<ssize_t>(inFile.size()));
  ::close(fd);
  EXPECT_TRUE(inFile == pattern);

  // Sector-aligned ranges go to the device's zeroing; others are written with zeros.
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  } const kRanges[] = {{kMiB, kMiB}, {3 * kMiB + 1000, 3000}};
  for (const auto& r : kRanges) ASSERT_TRUE(layer.ZeroRange(card.drive, r.offset, r.length).ok());
  ASSERT_TRUE(layer.Flush(card.drive).ok());
  ASSERT_TRUE(layer.DropCachedData(card.drive).ok());
  ASSERT_TRUE(layer.Read(card.drive, 1536, back.data(), back.size(), got).ok());
  for (std::size_t i = 0; i < back.size(); ++i) {
    // at is the device offset. A byte must be zero exactly when it falls in a half-open range
    // [offset, offset + length), so zeroing must not spill past either end.
    const std::uint64_t at = i + 1536;
    bool zeroed = false;
    for (const auto& r : kRanges) zeroed = zeroed || (at >= r.offset && at < r.offset + r.length);
    ASSERT_EQ(back[i], zeroed ? 0 : pattern[i]) << "at " << at;
  }
}

TEST(LinuxLoopCard, LockHoldsTheWholeDiskUntilUnlockOrClose) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  LoopDevice loop(MakeImage(dir, 8 * kMiB));
  ASSERT_TRUE(loop.ok()) << loop.error();
  LinuxStorageLayer layer;
  CardHandlesForTest card;
  ASSERT_TRUE(OpenCard(layer, loop.path(), card));
  EXPECT_EQ(ExclusiveOpenError(loop.path()), EBUSY);
  // The drive handle still writes while the volume is locked.
  const unsigned char byte = 0x42;
  std::size_t written = 0;
  EXPECT_TRUE(layer.Write(card.drive, 0, &byte, 1, written).ok());

  // Unlocking releases the disk, a second lock takes it back, and closing the volume releases it
  // without an unlock.
  ASSERT_TRUE(layer.UnlockVolume(card.volume).ok());
  EXPECT_EQ(ExclusiveOpenError(loop.path()), 0);
  ASSERT_TRUE(layer.LockVolume(card.volume).ok());
  EXPECT_EQ(ExclusiveOpenError(loop.path()), EBUSY);
  ASSERT_TRUE(layer.Close(card.volume).ok());
  EXPECT_EQ(ExclusiveOpenError(loop.path()), 0);
}

TEST(LinuxLoopCard, PartitionTableIsRereadWhileTheDiskIsLocked) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  // Partition scanning lets the kernel create the p1 entry that the checks below read from sysfs.
  LoopDevice loop(MakeImage(dir, 32 * kMiB), LoopOptions(512, /*partitionScan=*/true));
  ASSERT_TRUE(loop.ok()) << loop.error();
  LinuxStorageLayer layer;
  CardHandlesForTest card;
  ASSERT_TRUE(OpenCard(layer, loop.path(), card));

  ASSERT_TRUE(layer.CreateDisk(card.drive, CreateDiskMbr{0xCAFE0001}).ok());
  ASSERT_TRUE(layer.UpdateProperties(card.drive).ok());
  DriveLayout layout;
  layout.signature = 0xCAFE0001;
  PartitionEntry entry;
  // Sector 2048 of 512 bytes is 1 MiB. The length is 32 MiB − 1 MiB = 31 MiB, which sysfs shows as
  // 65536 − 2048 = 63488 sectors.
  entry.startingOffset = 2048 * 512;
  entry.partitionLength = static_cast<std::int64_t>(32 * kMiB) - entry.startingOffset;
  entry.partitionNumber = 1;
  entry.rewritePartition = true;
  entry.partitionType = 0x0C;
  layout.entries.push_back(entry);
  ASSERT_TRUE(layer.SetDriveLayout(card.drive, layout).ok());
  const IoStatus reread = layer.UpdateProperties(card.drive);
  ASSERT_TRUE(reread.ok()) << layer.ErrorText(reread.error);

  // (A plain descriptor would get EBUSY here: the lock holds the disk exclusively.)

  const std::string partition = "/sys/block/" + loop.name() + "/" + loop.name() + "p1";
  // sysfs gives start and size in 512-byte units. Without the entry, the test passes only if
  // /proc/config.gz says the MBR parser is not set; any other output, empty included, fails it.
  if (fs::exists(partition)) {
    EXPECT_EQ(ReadText(partition + "/start"), "2048\n");
    EXPECT_EQ(ReadText(partition + "/size"), std::to_string(32 * kMiB / 512 - 2048) + "\n");
  } else {
    // Some kernels are built without the MBR partition parser; the re-read then finds
    // nothing, which is only a fault when the parser is there.
    EXPECT_NE(RunCommand("zcat /proc/config.gz").output().find("# CONFIG_MSDOS_PARTITION is not set"),
              std::string::npos)
        << "the kernel parses MBRs but did not show the partition";
  }
  // Still locked after the re-read.
  EXPECT_EQ(ExclusiveOpenError(loop.path()), EBUSY);
}

TEST(LinuxLoopCard, ReaderWithoutACardOpensButHasNoMedium) {
  SKIP_UNLESS_ROOT();
  // losetup -f prints the first unused loop device. It has no backing file, like a reader with no
  // card.
  const auto free = RunCommand("losetup -f");
  ASSERT_EQ(free.exitCode, 0) << free.output();
  const std::string path = free.output().substr(0, free.output().find('\n'));
  LinuxStorageLayer layer;
  DeviceHandle volume = kNoHandle;
  ASSERT_TRUE(layer.OpenVolumeForQuery(path, volume).ok());
  EXPECT_EQ(layer.CheckVerify2(volume).error, ENOMEDIUM);
  DeviceHandle reopened = kNoHandle;
  // The read open may be refused for such a device, so the verify check runs only when the open
  // succeeds.
  if (layer.OpenVolumeForRead(path, reopened)) {
    EXPECT_EQ(layer.CheckVerify(reopened).error, ENOMEDIUM);
  }
}

// A mount of the card in a test directory, undone at the end whatever happened.
class MountedCard {
 public:
  // A mount failure is recorded in mounted_ rather than thrown. The type is fixed to ext2, and no
  // flags or data are passed.
  MountedCard(const std::string& device, const std::string& point) : point_(point) {
    fs::create_directories(point);
    mounted_ = ::mount(device.c_str(), point.c_str(), "ext2", 0, nullptr) == 0;
  }
  // MNT_DETACH detaches the mount even while it is busy. The call also runs when the mount failed,
  // where it simply fails.
  ~MountedCard() { ::umount2(point_.c_str(), MNT_DETACH); }
  MountedCard(const MountedCard&) = delete;
  MountedCard& operator=(const MountedCard&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string point_;
  bool mounted_ = false;
};

// Looks for the point in mountinfo with a space on each side. mountinfo writes spaces in paths as
// \040, so only points without such characters are found.
bool IsMountPoint(const std::string& point) {
  return ReadText("/proc/self/mountinfo").find(" " + point + " ") != std::string::npos;
}

TEST(LinuxLoopCard, DismountUnmountsTheCardAndKeepsOthersFromMountingIt) {
  SKIP_UNLESS_ROOT();
  if (!linuxtest::HaveTool("mke2fs")) GTEST_SKIP() << "mke2fs (e2fsprogs) is not installed";
  TempDir dir;
  const std::string image = MakeImage(dir, 16 * kMiB);
  ASSERT_EQ(RunCommand("mke2fs -q -F -t ext2 '" + image + "'").exitCode, 0);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  const std::string point = dir / "mnt";
  // Declared after loop and dir, so its destructor unmounts before the loop device is detached and
  // the directory removed.
  MountedCard mount(loop.path(), point);
  if (!mount.mounted()) GTEST_SKIP() << "this kernel cannot mount ext2 from a loop device";

  LinuxStorageLayer layer;
  DeviceHandle volume = kNoHandle;
  ASSERT_TRUE(layer.OpenVolume(loop.path(), volume).ok());
  EXPECT_EQ(layer.LockVolume(volume).error, EBUSY);

  {  // A file open on the card keeps it mounted: the dismount reports it busy.
    const int busy = ::open((point + "/busy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(layer.DismountVolume(volume).error, EBUSY);
    EXPECT_TRUE(IsMountPoint(point));
    ::close(busy);
  }

  // With the file closed, a second dismount on the same handle succeeds and the point leaves
  // mountinfo.
  const IoStatus dismount = layer.DismountVolume(volume);
  ASSERT_TRUE(dismount.ok()) << layer.ErrorText(dismount.error);
  EXPECT_FALSE(IsMountPoint(point));
  // The lock the first request wanted is held now.
  EXPECT_EQ(ExclusiveOpenError(loop.path()), EBUSY);
  {
    // While the layer holds the disk, mounting it again fails. This object's destructor then
    // detaches a point that is not mounted.
    MountedCard again(loop.path(), point);
    EXPECT_FALSE(again.mounted());
  }
  // Closing the volume releases the disk, and only then does a mount succeed.
  ASSERT_TRUE(layer.Close(volume).ok());
  MountedCard afterClose(loop.path(), point);
  EXPECT_TRUE(afterClose.mounted());
}

}  // namespace
}  // namespace quarvel
