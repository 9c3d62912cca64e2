// The sector image writer through a real block device, with 512- and 4096-byte sectors.

#include <gtest/gtest.h>

#include <fstream>

#include "make/SectorImageWriter.h"
#include "storage/linux/LinuxStorageLayer.h"
#include "tests/linux/LinuxTestTools.h"
#include "tests/support/RecordingSink.h"

namespace quarvel {
namespace {

// Reads n bytes from offset. If the file ends first, the rest stay zero, because the vector starts
// zeroed and a short read leaves it as it was.
std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> bytes(n);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  return bytes;
}

TEST(ImageWriterOnALoopDevice, ShiftsByOneSectorOfTheDevicesSizeAndVerifies) {
  if (!linuxtest::IsRoot()) GTEST_SKIP() << "loop devices need root (losetup)";
  for (const unsigned sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    linuxtest::TempDir dir;
    const std::string backing = dir / "card.img";
    const std::string imagePath = dir / "eboot.nb0";
    { std::ofstream create(backing); }
    std::filesystem::resize_file(backing, 256ULL << 20);
    // The image is 1024 full sectors plus 100 bytes, so its last sector is partial: 100 data
    // bytes, then 412 (512-byte sectors) or 3996 (4096-byte sectors) bytes of padding.
    std::vector<std::uint8_t> image(1024 * sectorSize + 100);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    linuxtest::LoopDevice loop(backing, linuxtest::LoopOptions(sectorSize));
    ASSERT_TRUE(loop.ok()) << loop.error();
    LinuxStorageLayer storage;
    testing::RecordingSink sink;
    DeviceHandle volume = kNoHandle, drive = kNoHandle;
    DiskExtent extent;
    ASSERT_TRUE(storage.OpenVolume(loop.path(), volume).ok());
    ASSERT_TRUE(storage.GetVolumeDiskExtents(volume, extent).ok());
    // WriteImage takes the drive handle, which is reached from the volume through its extent's
    // disk number.
    ASSERT_TRUE(storage.OpenPhysicalDrive(extent.diskNumber, drive).ok());

    // The slot starts at sector 20480. With ShiftedChecksum the checks below expect the image one
    // sector later, at 20481, with bytes 8 to 11 replaced by the header checksum.
    ASSERT_TRUE(WriteImage(storage, sink, drive, imagePath, 20480, PlacementRule::ShiftedChecksum));
    (void)storage.Close(drive);
    (void)storage.Close(volume);

    auto expected = image;
    const std::uint32_t sum = HeaderChecksum(expected);
    // Little-endian: a sum of 0x11223344 puts 0x44, 0x33, 0x22 and 0x11 at offsets 8 to 11.
    for (int b = 0; b < 4; ++b) expected[8 + b] = static_cast<std::uint8_t>(sum >> (8 * b));
    // Byte offsets scale with the device's sector size: 20481 × 512 = 10,486,272 and 20481 × 4096
    // = 83,890,176, both well inside the 256 MiB backing file.
    EXPECT_EQ(ReadBytes(backing, 20481ULL * sectorSize, expected.size()), expected);
    EXPECT_EQ(ReadBytes(backing, 20480ULL * sectorSize, sectorSize),
              std::vector<std::uint8_t>(sectorSize, 0))
        << "the slot's own start sector stays untouched";
    const auto tail = ReadBytes(backing, 20481ULL * sectorSize + image.size(), sectorSize - 100);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(sectorSize - 100, 0)) << "the last sector is padded with zeros";
  }
}

}  // namespace
}  // namespace quarvel
