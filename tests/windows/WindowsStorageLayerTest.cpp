// The Windows storage layer on what Wine (and any Windows) can give a test: virtual cards and
// image files in a temporary folder. Real volumes and physical drives need a real card.

#include <gtest/gtest.h>

#include "storage/windows/WindowsHeaders.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "storage/CardFormatter.h"
#include "storage/CardLayout.h"
#include "storage/DriveList.h"
#include "storage/MbrWriter.h"
#include "storage/PartitionLayout.h"
#include "storage/windows/WindowsStorageLayer.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

class WindowsLayerTest : public ::testing::Test {
 protected:
  // Each test gets its own folder named after the process id and the test name, so concurrent runs
  // and sibling tests do not share image files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarvel-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Cleanup errors are ignored so that a failed removal does not turn into a test failure.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A card image of `bytes` bytes, zeros but for a marker at its end.
  std::string MakeCard(const std::string& name, std::uint64_t bytes) {
    // Creating the file empty and then resizing it fills every byte with zero.
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, bytes);
    return path.string();
  }
  std::vector<std::uint8_t> ReadAt(const std::string& path, std::uint64_t offset, std::size_t n) {
    // Bytes past the file's end stay zero, because the vector is zero-initialised before the read.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> bytes(n);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    return bytes;
  }

  fs::path dir_;
  WindowsStorageLayer layer_;
};

TEST_F(WindowsLayerTest, VolumesAreTheDriveLettersInUse) {
  const std::vector<std::string> volumes = layer_.ListVolumes();
  ASSERT_FALSE(volumes.empty());  // at least the system drive
  const std::regex volumePath(R"(\\\\\.\\[A-Z]:)");
  for (const std::string& volume : volumes) EXPECT_TRUE(std::regex_match(volume, volumePath)) << volume;
  EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));
  // A plain image file is reported as DriveType::Other.
  EXPECT_EQ(layer_.GetDriveType(MakeCard("c.img", 4096)), DriveType::Other);
}

TEST_F(WindowsLayerTest, AVirtualCardsDiskIsItsOwnFileNeverAPhysicalDrive) {
  // An image opened as a volume must report a disk number no lower than kVirtualDiskBase and an
  // extent covering all 300 MiB, 314,572,800 bytes.
  const std::string card = MakeCard("card.img", 300u << 20);
  DeviceHandle volume = kNoHandle;
  ASSERT_TRUE(layer_.OpenVolume(card, volume).ok());
  DiskExtent extent;
  ASSERT_TRUE(layer_.GetVolumeDiskExtents(volume, extent).ok());
  EXPECT_GE(extent.diskNumber, WindowsStorageLayer::kVirtualDiskBase);
  EXPECT_EQ(extent.extentLength, 300 << 20);

  DeviceHandle drive = kNoHandle;
  // Writing through the drive handle at 300 MiB − 512, then reading the file back, shows that
  // drive writes land in the image itself.
  ASSERT_TRUE(layer_.OpenPhysicalDrive(extent.diskNumber, drive).ok());
  const std::uint8_t marker[4] = {1, 2, 3, 4};
  std::size_t written = 0;
  ASSERT_TRUE(layer_.Write(drive, (300u << 20) - 512, marker, 4, written).ok());
  EXPECT_EQ(written, 4u);
  ASSERT_TRUE(layer_.Flush(drive).ok());
  EXPECT_EQ(ReadAt(card, (300u << 20) - 512, 4), std::vector<std::uint8_t>(marker, marker + 4));

  DeviceHandle none = kNoHandle;
  // Only the disk number the volume reported opens; the next number gives ERROR_FILE_NOT_FOUND and
  // leaves the out handle untouched.
  EXPECT_EQ(layer_.OpenPhysicalDrive(extent.diskNumber + 1, none).error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(none, kNoHandle);
  EXPECT_TRUE(layer_.Close(drive).ok());
  EXPECT_TRUE(layer_.Close(volume).ok());
  // A handle that is already closed is rejected with ERROR_INVALID_HANDLE.
  EXPECT_EQ(layer_.Close(volume).error, ERROR_INVALID_HANDLE);
}

TEST_F(WindowsLayerTest, DiskRequestsOnAVirtualCardWriteOurMbr) {
  const std::uint64_t size = 1ull << 30;
  const std::string card = MakeCard("card.img", size);
  DeviceHandle volume = kNoHandle;
  ASSERT_TRUE(layer_.OpenVolume(card, volume).ok());
  DiskExtent extent;
  ASSERT_TRUE(layer_.GetVolumeDiskExtents(volume, extent).ok());
  DeviceHandle drive = kNoHandle;
  ASSERT_TRUE(layer_.OpenPhysicalDrive(extent.diskNumber, drive).ok());

  DiskGeometryEx geometry;
  ASSERT_TRUE(layer_.GetDriveGeometryEx(drive, geometry).ok());
  EXPECT_EQ(geometry.diskSize, static_cast<std::int64_t>(size));
  EXPECT_EQ(geometry.geometry.bytesPerSector, 512u);
  // 1 GiB divided by 255 × 63 × 512 = 8,225,280 bytes per cylinder is about 130.5, truncated to
  // 130.
  EXPECT_EQ(geometry.geometry.cylinders, 130);  // 1 GiB / (255 x 63 x 512)

  ASSERT_TRUE(layer_.CreateDisk(drive, CreateDiskMbr{card_layout::kCreateDiskSignature}).ok());
  // After CreateDisk, sector 0 must be an empty MBR carrying signature 9999.
  EXPECT_EQ(ReadAt(card, 0, 512), BuildEmptyMbr(CreateDiskMbr{9999}, 512));
  const DriveLayout layout =
      CardDriveLayout(PlanPartition(geometry.geometry, size).partitionLength);
  ASSERT_TRUE(layer_.SetDriveLayout(drive, layout).ok());
  ASSERT_TRUE(layer_.UpdateProperties(drive).ok());
  EXPECT_EQ(ReadAt(card, 0, 512), BuildMbr(layout, 512));

  // A layout that does not fit is refused, and sector 0 stays as it was.
  DriveLayout tooLong = layout;
  tooLong.entries[0].partitionLength = static_cast<std::int64_t>(size);
  EXPECT_EQ(layer_.SetDriveLayout(drive, tooLong).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadAt(card, 0, 512), BuildMbr(layout, 512));
  EXPECT_TRUE(layer_.Close(drive).ok());
  EXPECT_TRUE(layer_.Close(volume).ok());
}

TEST_F(WindowsLayerTest, AVirtualCardIsLockedAgainstASecondHolderUntilUnlocked) {
  const std::string card = MakeCard("card.img", 1 << 20);
  // A second layer instance acts as another holder of the same image.
  WindowsStorageLayer other;
  DeviceHandle mine = kNoHandle;
  DeviceHandle theirs = kNoHandle;
  ASSERT_TRUE(layer_.OpenVolume(card, mine).ok());
  ASSERT_TRUE(other.OpenVolume(card, theirs).ok());
  ASSERT_TRUE(layer_.LockVolume(mine).ok());
  EXPECT_TRUE(layer_.DismountVolume(mine).ok());
  // While the first holder keeps its lock, even after dismounting, the second holder gets
  // ERROR_LOCK_VIOLATION.
  EXPECT_EQ(other.LockVolume(theirs).error, ERROR_LOCK_VIOLATION);
  ASSERT_TRUE(layer_.UnlockVolume(mine).ok());
  EXPECT_TRUE(other.LockVolume(theirs).ok());
  EXPECT_TRUE(other.Close(theirs).ok());  // closing gives the lock back too
  // Succeeds only because closing `theirs` released the second holder's lock.
  EXPECT_TRUE(layer_.LockVolume(mine).ok());
  EXPECT_TRUE(layer_.Close(mine).ok());
}

TEST_F(WindowsLayerTest, ImageFilesAreReadOnlyPlainFiles) {
  const std::string image = MakeCard("boot.bin", 1000);
  DeviceHandle file = kNoHandle;
  ASSERT_TRUE(layer_.OpenImageFile(image, file).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(layer_.GetFileSize(file, size).ok());
  EXPECT_EQ(size, 1000u);
  std::vector<std::uint8_t> buffer(4096, 0xEE);
  std::size_t got = 0;
  ASSERT_TRUE(layer_.Read(file, 512, buffer.data(), buffer.size(), got).ok());
  // Reading 4096 bytes at offset 512 of a 1000-byte file returns the 488 bytes that remain; the
  // test checks only that count.
  EXPECT_EQ(got, 488u);  // short at the end of the file
  std::size_t written = 0;
  // Writes to an image handle are refused and report nothing written.
  EXPECT_FALSE(layer_.Write(file, 0, buffer.data(), 16, written).ok());
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(layer_.Close(file).ok());

  struct Refused {
    std::string path;
  };
  // A directory, a missing file, a physical drive path, a volume path and empty text must all be
  // refused as images.
  const Refused refused[] = {{dir_.string()},
                             {(dir_ / "missing.bin").string()},
                             {R"(\\.\PhysicalDrive0)"},
                             {R"(\\.\C:)"},
                             {""}};
  for (const Refused& r : refused) {
    DeviceHandle h = kNoHandle;
    const IoStatus status = layer_.OpenImageFile(r.path, h);
    EXPECT_FALSE(status.ok()) << r.path;
    EXPECT_EQ(h, kNoHandle) << r.path;
    // Each refusal carries an error code that has a non-empty system message.
    EXPECT_FALSE(layer_.ErrorText(status.error).empty()) << r.path;
  }
}

TEST_F(WindowsLayerTest, ErrorTextIsTheSystemsMessageWithoutLineBreaks) {
  const std::string text = layer_.ErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  // Two different codes must give different texts, so the message depends on the code passed in.
  EXPECT_NE(text, layer_.ErrorText(ERROR_ACCESS_DENIED));
}

TEST_F(WindowsLayerTest, InitDiskAndFormatOnAVirtualCard) {
  const std::uint64_t size = 600ull << 20;
  const std::string card = MakeCard("card.img", size);
  DriveListModel list;
  list.AddString(card);
  list.SetCurSel(0);
  DeviceHandle probe = kNoHandle;
  CardIdentity identity;
  ASSERT_TRUE(layer_.OpenVolume(card, probe).ok());
  ASSERT_TRUE(layer_.GetCardIdentity(probe, identity).ok());
  ASSERT_TRUE(layer_.Close(probe).ok());
  EXPECT_EQ(identity.sizeBytes, size);

  CardHandles handles;
  // InitDisk gets the one-entry list with the image selected, plus the identity read through a
  // volume handle that was already closed.
  ASSERT_TRUE(InitDisk(layer_, list, {{card, identity}}, handles));
  FormatOptions format;
  format.volumeId = 0x2024'0101;
  ASSERT_TRUE(FormatCard(layer_, handles.physicalDrive, format));
  // Handles are released before the image is read back through a separate stream.
  ReleaseCardHandles(layer_, handles);

  MbrInfo mbr;
  // Sector 0 must carry the layout signature and a first partition starting at
  // kPartitionStartSector.
  ASSERT_TRUE(ParseMbr(ReadAt(card, 0, 512), mbr));
  EXPECT_EQ(mbr.diskSignature, card_layout::kLayoutDiskSignature);
  EXPECT_EQ(mbr.partitions[0].firstLba, card_layout::kPartitionStartSector);
  const auto boot = ReadAt(card, card_layout::kPartitionStartOffset, 512);
  // In the FAT32 boot sector, bytes 82..89 hold the file system type text and bytes 67..70 the
  // volume ID, which must equal format.volumeId. Bytes 510 and 511 hold 0x55 and 0xAA.
  EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
  EXPECT_EQ(LoadLe32(boot.data() + 67), 0x2024'0101u);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
}

}  // namespace
}  // namespace quarvel
