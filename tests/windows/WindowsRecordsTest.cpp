// The bytes the Windows layer hands to the disk requests, checked at the offsets the storage
// stack reads them from (x86 and x64 lay these records out alike).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "storage/CardLayout.h"
#include "storage/PartitionLayout.h"
#include "storage/windows/WindowsRecords.h"

namespace quarvel::windows {
namespace {

// Reads four bytes at `at` in host order through memcpy, so unaligned offsets are fine; callers
// keep at + 4 within b.
std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// Same for eight bytes, the width of the signed offsets and lengths.
std::int64_t I64At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::int64_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// Overwrites sizeof(T) bytes at `at` with v in host order; b must already be long enough.
template <typename T>
void Put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

TEST(CreateDiskRecord, IsAnMbrDiskWithTheCreateSignatureAndNothingElse) {
  // Only the style and the create signature may be set; every other byte of the 24 must be zero.
  const auto bytes = CreateDiskBytes(CreateDiskMbr{card_layout::kCreateDiskSignature});
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(U32At(bytes, 0), 0u);     // PARTITION_STYLE_MBR
  EXPECT_EQ(U32At(bytes, 4), 9999u);  // Mbr.Signature
  for (std::size_t i = 8; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(DriveLayoutRecord, OneFat32EntryIn192BytesOfAZeroedFourEntryBuffer) {
  // A 1 GiB card: (1024 - 100) MiB.
  const DriveLayout layout = CardDriveLayout(968'884'224);
  DriveLayoutRequest request;
  ASSERT_TRUE(BuildDriveLayoutRequest(layout, request));
  // Only one entry is sent: 48 header bytes plus one 144-byte entry give 192. The buffer still
  // keeps room for four entries, 48 + 4 × 144 = 624 bytes.
  EXPECT_EQ(request.inputBytes, 192u);
  ASSERT_EQ(request.buffer.size(), 48u + 4u * 144u);
  const auto& b = request.buffer;

  EXPECT_EQ(U32At(b, 0), 0u);        // PartitionStyle MBR
  EXPECT_EQ(U32At(b, 4), 1u);        // PartitionCount
  EXPECT_EQ(U32At(b, 8), 99999u);    // Mbr.Signature
  // Entries begin at 48, after the header.
  constexpr std::size_t e = 48;      // PartitionEntry[0]
  EXPECT_EQ(U32At(b, e + 0), 0u);    // PartitionStyle MBR
  // Starting offset 104,889,856 = 204,863 × 512, the same sector count the entry reports as hidden
  // sectors at e + 36. The length at e + 16 is the full 968,884,224 handed to CardDriveLayout.
  EXPECT_EQ(I64At(b, e + 8), 104'889'856);
  EXPECT_EQ(I64At(b, e + 16), 968'884'224);
  EXPECT_EQ(U32At(b, e + 24), 1u);   // PartitionNumber
  EXPECT_EQ(b[e + 28], 1);           // RewritePartition
  EXPECT_EQ(b[e + 32], 0x0B);        // Mbr.PartitionType
  EXPECT_EQ(b[e + 33], 0);           // Mbr.BootIndicator: not active
  EXPECT_EQ(b[e + 34], 1);           // Mbr.RecognizedPartition
  EXPECT_EQ(U32At(b, e + 36), 204'863u);  // Mbr.HiddenSectors

  // Every other byte is zero, the unused room for three more entries included.
  const std::pair<std::size_t, std::size_t> fields[] = {
      {8, 4}, {e + 8, 8}, {e + 16, 8}, {e + 24, 4}, {e + 28, 1}, {e + 32, 1}, {e + 34, 1},
      {e + 36, 4}, {4, 4}};
  // Each byte outside the listed fields must be zero. This also covers fields expected to be zero,
  // such as the entry's style at e + 0 and BootIndicator at e + 33, and the three unused entries.
  for (std::size_t i = 0; i < b.size(); ++i) {
    bool inField = false;
    for (const auto& [at, size] : fields) inField = inField || (i >= at && i < at + size);
    if (!inField) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

TEST(DriveLayoutRecord, NegativeLengthOfASmallCardIsSentUnchanged) {
  DriveLayoutRequest request;
  // −50 MiB is −50 × 1,048,576 = −52,428,800 and reaches the length field at 48 + 16 as it is,
  // with no clamping.
  ASSERT_TRUE(BuildDriveLayoutRequest(CardDriveLayout(-50 * 1'048'576LL), request));
  EXPECT_EQ(I64At(request.buffer, 48 + 16), -52'428'800);
}

TEST(DriveLayoutRecord, InputGrowsByOneEntryPerPartitionUpToTheRoomOfFour) {
  DriveLayout layout{1, {}};
  // An entry is appended after each check, so count equals entries.size(). Zero entries give 48
  // input bytes, four give 48 + 576 = 624, and five no longer fit the four-entry buffer and are
  // refused.
  for (std::size_t count = 0; count <= 5; ++count) {
    DriveLayoutRequest request;
    const bool built = BuildDriveLayoutRequest(layout, request);
    EXPECT_EQ(built, count <= 4) << count << " entries";
    if (built) {
      EXPECT_EQ(request.inputBytes, 48 + 144 * count);
    }
    layout.entries.push_back(PartitionEntry{});
  }
}

TEST(StorageDescriptor, QueryAndEmptyReplyAreWhatTheRequestExpects) {
  const auto query = StoragePropertyQueryBytes();
  ASSERT_EQ(query.size(), 12u);
  // The query is twelve zero bytes. The reply buffer is 551 bytes, with its Size field at offset 4
  // preset to that length.
  for (std::uint8_t byte : query) EXPECT_EQ(byte, 0);  // StorageDeviceProperty, standard query
  const auto reply = EmptyStorageDescriptor();
  ASSERT_EQ(reply.size(), 551u);
  EXPECT_EQ(U32At(reply, 4), 551u);  // Size preset to the buffer's length
}

TEST(StorageDescriptor, BusRemovableVendorAndProductAreRead) {
  std::vector<std::uint8_t> reply = EmptyStorageDescriptor();
  reply[10] = 1;                       // RemovableMedia
  Put<std::uint32_t>(reply, 12, 40);   // VendorIdOffset
  Put<std::uint32_t>(reply, 16, 60);   // ProductIdOffset
  Put<std::uint32_t>(reply, 28, 7);    // BusType: USB
  // The vendor text keeps a trailing space and the product both leading and trailing spaces, so
  // the parse must trim them; both copies include the terminating NUL.
  std::memcpy(reply.data() + 40, "Generic ", 9);
  std::memcpy(reply.data() + 60, " SD/MMC Reader  ", 17);
  StorageDescriptor out;
  ASSERT_TRUE(ParseStorageDescriptor(reply, out));
  EXPECT_EQ(out.busType, BusType::Usb);
  EXPECT_TRUE(out.removableMedia);
  EXPECT_EQ(out.vendor, "Generic");
  EXPECT_EQ(out.model, "SD/MMC Reader");
}

TEST(StorageDescriptor, OffsetsOutsideTheReplyGiveEmptyNamesAndAShortReplyFails) {
  std::vector<std::uint8_t> reply = EmptyStorageDescriptor();
  // An offset equal to the reply size points one past its end, and 0xFFFFFFFF points far beyond
  // it. Both give an empty name rather than a failed parse.
  Put<std::uint32_t>(reply, 12, 551);   // just past the end
  Put<std::uint32_t>(reply, 16, 0xFFFFFFFF);
  Put<std::uint32_t>(reply, 28, 12);    // SD
  reply.back() = 'X';                   // no terminating zero at the end either
  StorageDescriptor out;
  ASSERT_TRUE(ParseStorageDescriptor(reply, out));
  EXPECT_EQ(out.busType, BusType::Sd);
  EXPECT_EQ(out.vendor, "");
  EXPECT_EQ(out.model, "");
  // Twenty bytes end before the bus type at 28, so the whole parse fails.
  EXPECT_FALSE(ParseStorageDescriptor(std::span(reply).first(20), out));
}

TEST(VolumeDiskExtents, TheFirstExtentsDiskNumberIsRead) {
  std::vector<std::uint8_t> reply(kVolumeDiskExtentsBytes, 0);
  Put<std::uint32_t>(reply, 0, 1);                 // NumberOfDiskExtents
  // The first extent starts at offset 8, not 4, and its two 64-bit fields follow at 16 and 24.
  Put<std::uint32_t>(reply, 8, 10);                // Extents[0].DiskNumber
  Put<std::int64_t>(reply, 16, 104'889'856);       // StartingOffset
  Put<std::int64_t>(reply, 24, 968'884'224);       // ExtentLength
  DiskExtent extent;
  ASSERT_TRUE(ParseVolumeDiskExtents(reply, extent));
  EXPECT_EQ(extent.diskNumber, 10u);
  EXPECT_EQ(extent.startingOffset, 104'889'856);
  EXPECT_EQ(extent.extentLength, 968'884'224);

  Put<std::uint32_t>(reply, 0, 0);  // no extent: no disk
  EXPECT_FALSE(ParseVolumeDiskExtents(reply, extent));
  // Thirty-one bytes stop one short of the 32 that hold the first extent.
  EXPECT_FALSE(ParseVolumeDiskExtents(std::span(reply).first(31), extent));
}

TEST(DiskGeometry, FieldsAndExactSizeAreRead) {
  // Forty bytes are more than the 32 the extended record needs, and the parse accepts the extra
  // room.
  std::vector<std::uint8_t> reply(40, 0);
  Put<std::int64_t>(reply, 0, 966);        // Cylinders
  Put<std::uint32_t>(reply, 8, 11);        // MediaType: RemovableMedia
  Put<std::uint32_t>(reply, 12, 255);      // TracksPerCylinder
  Put<std::uint32_t>(reply, 16, 63);       // SectorsPerTrack
  Put<std::uint32_t>(reply, 20, 4096);     // BytesPerSector
  Put<std::int64_t>(reply, 24, 7'948'206'080);  // DiskSize
  DiskGeometryEx g;
  ASSERT_TRUE(ParseDiskGeometryEx(reply, g));
  EXPECT_EQ(g.geometry.cylinders, 966);
  EXPECT_EQ(g.geometry.mediaType, kMediaTypeRemovable);
  EXPECT_EQ(g.geometry.tracksPerCylinder, 255u);
  EXPECT_EQ(g.geometry.sectorsPerTrack, 63u);
  EXPECT_EQ(g.geometry.bytesPerSector, 4096u);
  EXPECT_EQ(g.diskSize, 7'948'206'080);
  // The extended record ends with DiskSize at bytes 24..31, so 31 bytes fail; the plain geometry
  // ends at 24, so 23 bytes fail.
  EXPECT_FALSE(ParseDiskGeometryEx(std::span(reply).first(31), g));
  DiskGeometry plain;
  EXPECT_FALSE(ParseDiskGeometry(std::span(reply).first(23), plain));
}

}  // namespace
}  // namespace quarvel::windows
