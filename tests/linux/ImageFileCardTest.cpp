// The layer on plain files: image files (read only) and virtual cards (disk-image files with
// 512-byte sectors), handles, disk numbers, sector 0 and zeroed ranges.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LinuxTestTools.h"
#include "storage/linux/LinuxStorageLayer.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using linuxtest::RunCommand;
using linuxtest::TempDir;

// One MiB, 1 << 20 bytes.
constexpr std::uint64_t kMiB = 1 << 20;

// Writes `size` bytes of `fill` and syncs them; the returned path is cleared when the write comes
// up short.
std::string MakeFile(const TempDir& dir, const std::string& name, std::uint64_t size,
                     unsigned char fill = 0) {
  std::string path = dir / name;
  const std::vector<unsigned char> bytes(size, fill);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) path.clear();
    ::fsync(fd);
    ::close(fd);
  }
  return path;
}

// Reads up to `n` bytes at `offset`; the result is cut to what was actually read, and is empty
// when the open or the read fails.
std::vector<unsigned char> FileBytes(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::vector<unsigned char> bytes(n);
  const int fd = ::open(path.c_str(), O_RDONLY);
  const ssize_t got = fd >= 0 ? ::pread(fd, bytes.data(), n, static_cast<off_t>(offset)) : -1;
  if (fd >= 0) ::close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// For each path, OpenImageFile and OpenVolume must both give their own errno, and a handle only
// when that errno is 0; /dev/null stands for a character device.
TEST(LinuxImageFiles, OpenOnlyRegularFilesAndNeverHang) {
  TempDir dir;
  const std::string image = MakeFile(dir, "boot.img", 4096, 0x5A);
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  LinuxStorageLayer layer;

  struct Case {
    std::string path;
    int imageError;   // OpenImageFile
    int volumeError;  // OpenVolume: a virtual card or a block device only
  } const kCases[] = {
      {image, 0, 0},
      {dir / "folder", EISDIR, ENOTBLK},
      {dir / "fifo", EINVAL, ENOTBLK},
      {dir / "missing.img", ENOENT, ENOENT},
      {"/dev/null", EINVAL, ENOTBLK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The handle starts at a non-sentinel value so the check proves a failed open writes
    // kNoHandle.
    DeviceHandle handle = 123;
    EXPECT_EQ(layer.OpenImageFile(c.path, handle).error, c.imageError);
    EXPECT_EQ(handle == kNoHandle, c.imageError != 0);
    if (handle != kNoHandle) {
      EXPECT_TRUE(layer.Close(handle).ok());
    }
    handle = 123;
    EXPECT_EQ(layer.OpenVolume(c.path, handle).error, c.volumeError);
    EXPECT_EQ(handle == kNoHandle, c.volumeError != 0);
    if (handle != kNoHandle) {
      EXPECT_TRUE(layer.Close(handle).ok());
    }
  }
}

// An image handle reads but never writes: Write fails with EBADF and sets the count to 0,
// ZeroRange fails, and the file keeps all its 0x5A bytes.
TEST(LinuxImageFiles, ImageIsOnlyReadAndHandlesCloseOnce) {
  TempDir dir;
  const std::string image = MakeFile(dir, "boot.img", 10000, 0x5A);
  LinuxStorageLayer layer;
  DeviceHandle file = kNoHandle;
  ASSERT_TRUE(layer.OpenImageFile(image, file).ok());
  EXPECT_NE(file, kNoHandle);

  std::uint64_t size = 0;
  ASSERT_TRUE(layer.GetFileSize(file, size).ok());
  EXPECT_EQ(size, 10000u);
  std::vector<unsigned char> buffer(8192, 0);
  std::size_t got = 0;
  // The read asks for 8192 bytes at 4096 of a 10000-byte file, so only 5904 come back.
  ASSERT_TRUE(layer.Read(file, 4096, buffer.data(), buffer.size(), got).ok());
  EXPECT_EQ(got, 10000u - 4096u);  // short at the end of the file
  EXPECT_EQ(buffer[0], 0x5A);

  std::size_t written = 99;
  EXPECT_EQ(layer.Write(file, 0, buffer.data(), 16, written).error, EBADF);
  EXPECT_EQ(written, 0u);
  EXPECT_NE(layer.ZeroRange(file, 0, 4096).error, 0);
  EXPECT_EQ(FileBytes(image, 0, 10000), std::vector<unsigned char>(10000, 0x5A));

  EXPECT_TRUE(layer.Close(file).ok());
  // A second Close of the same handle, a Close of kNoHandle and a Read after close all give EBADF.
  EXPECT_EQ(layer.Close(file).error, EBADF);
  EXPECT_EQ(layer.Close(kNoHandle).error, EBADF);
  EXPECT_EQ(layer.Read(file, 0, buffer.data(), 1, got).error, EBADF);
}

// Each card file gets its own disk number, the same one on every open and under any spelling of
// its path; the number then opens that file, and only that file, as a physical drive.
TEST(LinuxVirtualCard, DiskNumbersAreStableAndOpenTheRightFile) {
  TempDir dir;
  const std::string cardA = MakeFile(dir, "a.img", 2 * kMiB);
  const std::string cardB = MakeFile(dir, "b.img", 3 * kMiB);
  LinuxStorageLayer layer;

  auto extentOf = [&](const std::string& path) {
    DeviceHandle volume = kNoHandle;
    DiskExtent extent;
    EXPECT_TRUE(layer.OpenVolume(path, volume).ok());
    EXPECT_TRUE(layer.GetVolumeDiskExtents(volume, extent).ok());
    EXPECT_TRUE(layer.Close(volume).ok());
    return extent;
  };
  const DiskExtent a = extentOf(cardA);
  const DiskExtent b = extentOf(cardB);
  EXPECT_NE(a.diskNumber, b.diskNumber);
  EXPECT_EQ(extentOf(cardA).diskNumber, a.diskNumber);
  EXPECT_EQ(extentOf(dir / "./b.img").diskNumber, b.diskNumber);  // same file, other spelling
  EXPECT_EQ(a.startingOffset, 0);
  EXPECT_EQ(b.extentLength, static_cast<std::int64_t>(3 * kMiB));

  DeviceHandle drive = kNoHandle;
  ASSERT_TRUE(layer.OpenPhysicalDrive(b.diskNumber, drive).ok());
  const std::vector<unsigned char> data(1000, 0xC3);
  std::size_t written = 0;
  // An offset of 1 MiB + 7 checks that writes need not be sector aligned.
  ASSERT_TRUE(layer.Write(drive, kMiB + 7, data.data(), data.size(), written).ok());
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(layer.Flush(drive).ok());
  EXPECT_EQ(FileBytes(cardB, kMiB + 7, 1000), data);
  EXPECT_EQ(FileBytes(cardA, kMiB + 7, 1000), std::vector<unsigned char>(1000, 0));
  EXPECT_TRUE(layer.Close(drive).ok());

  // A number no card has gives ENOENT and leaves the handle at kNoHandle.
  EXPECT_EQ(layer.OpenPhysicalDrive(b.diskNumber + 100, drive).error, ENOENT);
  EXPECT_EQ(drive, kNoHandle);
}

// A virtual card reports a file-backed bus, a fixed medium with 512-byte sectors and its file
// size; two handles on the same file give equal identities, and an empty file fails both verify
// checks with ENOMEDIUM.
TEST(LinuxVirtualCard, DescribesItselfAsAFileBackedFixedDisk) {
  TempDir dir;
  // The extra 512 bytes show the size is taken exactly, not rounded down to whole cylinders.
  const std::uint64_t bytes = 64 * kMiB + 512;
  const std::string card = MakeFile(dir, "card.img", bytes);
  const std::string empty = MakeFile(dir, "empty.img", 0);
  LinuxStorageLayer layer;
  DeviceHandle volume = kNoHandle;
  ASSERT_TRUE(layer.OpenVolumeForQuery(card, volume).ok());

  StorageDescriptor descriptor;
  ASSERT_TRUE(layer.QueryStorageProperty(volume, descriptor).ok());
  EXPECT_EQ(descriptor.busType, BusType::FileBackedVirtual);
  DeviceNumber number;
  EXPECT_TRUE(layer.GetDeviceNumber(volume, number).ok());
  EXPECT_TRUE(layer.CheckVerify2(volume).ok());

  struct stat st {};
  ASSERT_EQ(::stat(card.c_str(), &st), 0);
  CardIdentity identity;
  ASSERT_TRUE(layer.GetCardIdentity(volume, identity).ok());
  EXPECT_EQ(identity.sizeBytes, bytes);
  EXPECT_EQ(identity.diskSequence, 0u);
  CardIdentity again;
  DeviceHandle other = kNoHandle;
  ASSERT_TRUE(layer.OpenVolume(card, other).ok());
  ASSERT_TRUE(layer.GetCardIdentity(other, again).ok());
  EXPECT_EQ(again, identity);

  DiskGeometryEx geometry;
  ASSERT_TRUE(layer.GetDriveGeometryEx(volume, geometry).ok());
  EXPECT_EQ(geometry.diskSize, static_cast<std::int64_t>(bytes));
  EXPECT_EQ(geometry.geometry.bytesPerSector, 512u);
  EXPECT_EQ(geometry.geometry.mediaType, kMediaTypeFixed);
  EXPECT_EQ(geometry.geometry.cylinders, 8);  // 64 MiB / (255 * 63 * 512)

  DeviceHandle blank = kNoHandle;
  ASSERT_TRUE(layer.OpenVolumeForQuery(empty, blank).ok());
  EXPECT_EQ(layer.CheckVerify2(blank).error, ENOMEDIUM);
  EXPECT_EQ(layer.CheckVerify(blank).error, ENOMEDIUM);
}

// Two layers on one file act as two separate lockers: while one holds the lock, the other's
// LockVolume gets EBUSY.
TEST(LinuxVirtualCard, LockExcludesAnotherLockerUntilUnlockOrClose) {
  TempDir dir;
  const std::string card = MakeFile(dir, "card.img", kMiB);
  LinuxStorageLayer first;
  LinuxStorageLayer second;
  DeviceHandle mine = kNoHandle;
  DeviceHandle theirs = kNoHandle;
  ASSERT_TRUE(first.OpenVolume(card, mine).ok());
  ASSERT_TRUE(second.OpenVolume(card, theirs).ok());

  ASSERT_TRUE(first.LockVolume(mine).ok());
  EXPECT_TRUE(first.DismountVolume(mine).ok());
  EXPECT_EQ(second.LockVolume(theirs).error, EBUSY);
  ASSERT_TRUE(first.UnlockVolume(mine).ok());
  EXPECT_TRUE(second.LockVolume(theirs).ok());
  EXPECT_EQ(first.LockVolume(mine).error, EBUSY);
  // The lock the busy request wanted is taken by the dismount once the holder is gone.
  ASSERT_TRUE(second.Close(theirs).ok());
  EXPECT_TRUE(first.DismountVolume(mine).ok());
  // A fresh handle from the second layer is refused, since the first layer's dismount now holds
  // the lock.
  ASSERT_TRUE(second.OpenVolume(card, theirs).ok());
  EXPECT_EQ(second.LockVolume(theirs).error, EBUSY);
}

// The card is made sparse at 256 MiB by truncate; its disk number comes from a volume handle,
// which is closed before the physical drive is opened by that number.
TEST(LinuxVirtualCard, SectorZeroFromCreateDiskAndLayout) {
  TempDir dir;
  const std::uint64_t bytes = 256 * kMiB;
  const std::string card = MakeFile(dir, "card.img", 0);
  ASSERT_EQ(::truncate(card.c_str(), static_cast<off_t>(bytes)), 0);
  LinuxStorageLayer layer;
  DeviceHandle drive = kNoHandle;
  ASSERT_TRUE(layer.OpenVolume(card, drive).ok());
  DiskExtent extent;
  ASSERT_TRUE(layer.GetVolumeDiskExtents(drive, extent).ok());
  ASSERT_TRUE(layer.Close(drive).ok());
  ASSERT_TRUE(layer.OpenPhysicalDrive(extent.diskNumber, drive).ok());

  ASSERT_TRUE(layer.CreateDisk(drive, CreateDiskMbr{0x12345678}).ok());
  // CreateDisk stores the signature little-endian at byte 440 and the 0x55 0xAA boot mark at byte
  // 510.
  EXPECT_EQ(FileBytes(card, 440, 4), (std::vector<unsigned char>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(FileBytes(card, 510, 2), (std::vector<unsigned char>{0x55, 0xAA}));

  DriveLayout layout;
  layout.signature = 0x12345678;
  PartitionEntry entry;
  entry.startingOffset = 204863LL * 512;
  // The partition runs to the card's end: 256 MiB is 524288 sectors, and 524288 - 204863 = 319425,
  // the size sfdisk should show.
  entry.partitionLength = static_cast<std::int64_t>(bytes) - entry.startingOffset;
  entry.partitionNumber = 1;
  entry.rewritePartition = true;
  entry.partitionType = 0x0B;
  layout.entries.push_back(entry);
  ASSERT_TRUE(layer.SetDriveLayout(drive, layout).ok());
  EXPECT_TRUE(layer.UpdateProperties(drive).ok());
  const auto dump = RunCommand("sfdisk --dump '" + card + "'");
  EXPECT_NE(dump.output().find("label-id: 0x12345678"), std::string::npos) << dump.output();
  EXPECT_NE(dump.output().find("start=      204863, size=      319425, type=b"), std::string::npos)
      << dump.output();

  // A partition past the end of the card is refused and nothing is written.
  const auto before = FileBytes(card, 0, 512);
  // One sector more puts the partition's end past the card, which SetDriveLayout must refuse
  // without touching sector 0.
  layout.entries[0].partitionLength += 512;
  EXPECT_EQ(layer.SetDriveLayout(drive, layout).error, EINVAL);
  EXPECT_EQ(FileBytes(card, 0, 512), before);
}

// ZeroRange over 2 to 6 MiB must keep the file size, free at least 4 MiB of allocated blocks
// (st_blocks counts 512-byte units, so 8192 of them), and read back as zeros only in that range.
TEST(LinuxVirtualCard, ZeroRangePunchesHolesAndReadsZeros) {
  TempDir dir;
  const std::string card = MakeFile(dir, "card.img", 8 * kMiB, 0xAB);
  LinuxStorageLayer layer;
  DeviceHandle drive = kNoHandle;
  ASSERT_TRUE(layer.OpenVolume(card, drive).ok());
  DiskExtent extent;
  ASSERT_TRUE(layer.GetVolumeDiskExtents(drive, extent).ok());
  ASSERT_TRUE(layer.OpenPhysicalDrive(extent.diskNumber, drive).ok());

  struct stat before {};
  ASSERT_EQ(::stat(card.c_str(), &before), 0);
  ASSERT_TRUE(layer.ZeroRange(drive, 2 * kMiB, 4 * kMiB).ok());
  ASSERT_TRUE(layer.Flush(drive).ok());
  struct stat after {};
  ASSERT_EQ(::stat(card.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_LE(after.st_blocks, before.st_blocks - static_cast<blkcnt_t>(4 * kMiB / 512));

  std::vector<unsigned char> data(8 * kMiB);
  std::size_t got = 0;
  ASSERT_TRUE(layer.Read(drive, 0, data.data(), data.size(), got).ok());
  ASSERT_EQ(got, data.size());
  // Only the first and last byte of each 4096-byte page are checked, enough to see a page boundary
  // inside or outside the zeroed range.
  for (std::uint64_t i = 0; i < data.size(); i += 4096) {
    const unsigned char expected = i >= 2 * kMiB && i < 6 * kMiB ? 0 : 0xAB;
    ASSERT_EQ(data[i], expected) << i;
    ASSERT_EQ(data[i + 4095], expected) << i + 4095;
  }
}

TEST(LinuxErrors, SystemTextForTheCode) {
  LinuxStorageLayer layer;
  // ErrorText gives the system's own text for a code, and still a non-empty text for a code the
  // system has no name for.
  EXPECT_EQ(layer.ErrorText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(layer.ErrorText(ENOMEDIUM), "No medium found");
  EXPECT_FALSE(layer.ErrorText(987654).empty());
}

}  // namespace
}  // namespace quarvel
