/*
 * Runs WriteImage against a fake storage layer and a recording sink, checking where image bytes
 * land on the card and which failures close the drive. Each test calls MakeCard to open drive 0
 * before Write. Write passes the shared handle, so a failure that resets it to kNoHandle carries
 * into later writes in the same test. Writes() filters the fake's request log and CardBytes reads
 * the fake card back, so tests check both the write pattern and the final contents.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "make/SectorImageWriter.h"
#include "storage/CardLayout.h"
#include "storage/DeviceErrors.h"
#include "tests/support/FakeStorageLayer.h"
#include "tests/support/RecordingSink.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeRequest;
using testing::FakeStorageLayer;
using testing::RecordingSink;

constexpr char kCard[] = "/dev/sdx";
constexpr char kImage[] = "/img/boot.bin";

// Byte i is seed + 7i + i/512, truncated to 8 bits. 7i alone repeats every 256 bytes, so the i>>9
// term shifts each 512-byte block by one, and a chunk placed a sector off would not compare equal.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return bytes;
}

class WriterTest : public ::testing::Test {
 protected:
  void MakeCard(std::uint64_t size, std::uint32_t sectorSize = 512) {
    FakeCard card;
    card.sizeBytes = size;
    card.sectorSize = sectorSize;
    storage.AddCard(kCard, card);
    ASSERT_TRUE(storage.OpenPhysicalDrive(0, drive).ok());
  }
  std::vector<FakeRequest> Writes() const {
    std::vector<FakeRequest> writes;
    for (const auto& r : storage.Requests()) {
      if (r.op == "Write") writes.push_back(r);
    }
    return writes;
  }
  bool Write(std::uint32_t start, PlacementRule rule, bool verify = true) {
    return WriteImage(storage, sink, drive, kImage, start, rule, ImageWriteOptions{verify, nullptr});
  }
  std::vector<std::uint8_t> CardBytes(std::uint64_t offset, std::size_t n) {
    return storage.Card(kCard).bytes.Read(offset, n);
  }

  FakeStorageLayer storage;
  RecordingSink sink;
  DeviceHandle drive = kNoHandle;
};

// The image is 16384 bytes of 0x01 with its first 12 bytes set to 0xAA. The data starts at sector
// 1 instead of 0, and bytes 8..11 hold the little-endian sum of bytes 12 onward: 16372 × 1 =
// 0x3FF4, which reads back as F4 3F 00 00. Bytes 0..7 keep the image's 0xAA.
TEST_F(WriterTest, ShiftedChecksumLandsOneSectorLateWithTheHeaderSum) {
  MakeCard(64 << 20);
  std::vector<std::uint8_t> image(16384, 0x01);
  std::fill(image.begin(), image.begin() + 12, 0xAA);
  storage.AddFile(kImage, image);

  ASSERT_TRUE(Write(0, PlacementRule::ShiftedChecksum));

  EXPECT_EQ(CardBytes(0, 512), std::vector<std::uint8_t>(512, 0)) << "sector 0 must stay untouched";
  const auto written = CardBytes(512, image.size());
  EXPECT_EQ((std::vector<std::uint8_t>(written.begin() + 8, written.begin() + 12)),
            (std::vector<std::uint8_t>{0xF4, 0x3F, 0x00, 0x00}));
  EXPECT_TRUE(std::equal(written.begin(), written.begin() + 8, image.begin()));
  EXPECT_TRUE(std::equal(written.begin() + 12, written.end(), image.begin() + 12));
  EXPECT_EQ(storage.File(kImage)[8], 0xAA) << "the image file keeps its own bytes";
}

// From start 20480, the first 1024-sector chunk lands one sector late at 20481. The second chunk,
// the last 700 bytes, therefore lands at 20481 + 1024 = start + 1025 and keeps the image's bytes
// unchanged.
TEST_F(WriterTest, OnlyTheFirstChunkIsChecksummedAndTheSecondLandsAtStartPlus1025) {
  MakeCard(64 << 20);
  const auto image = Pattern(1024 * 512 + 700);
  storage.AddFile(kImage, image);
  ASSERT_TRUE(Write(20480, PlacementRule::ShiftedChecksum));
  const auto second = CardBytes((20480 + 1025) * 512ULL, 700);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), image.begin() + 1024 * 512));
  // The 700 leftover bytes fill a first sector and 188 bytes of a second. The remaining 324 bytes
  // of that sector are padding, and only the first of them is checked.
  EXPECT_EQ(CardBytes((20480 + 1025) * 512ULL + 700, 512 - 700 % 512)[0], 0) << "tail is zero";
}

TEST_F(WriterTest, ShortImageUnderShiftedChecksumCountsMissingBytesAsZero) {
  MakeCard(64 << 20);
  storage.AddFile(kImage, std::vector<std::uint8_t>(1000, 0x02));
  ASSERT_TRUE(Write(0, PlacementRule::ShiftedChecksum));
  // 1000 bytes of 0x02 give 988 × 2 = 1976 from byte 12 on. Bytes beyond the end of the file add
  // nothing to the sum.
  const std::uint32_t expected = (1000 - 12) * 2;
  const auto header = CardBytes(512 + 8, 4);
  EXPECT_EQ(header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24, expected);
}

struct ChunkCase {
  std::uint32_t sectorSize;
  std::uint64_t imageBytes;
  std::vector<std::uint64_t> writeSizes;
};

class WriterChunkTest : public WriterTest, public ::testing::WithParamInterface<ChunkCase> {};

// Every case writes at sector 63 under Plain. The writes must follow one another without gaps from
// 63 × sectorSize, each full chunk is 1024 sectors, and the last write is rounded up to a whole
// sector whose tail is zero.
TEST_P(WriterChunkTest, ChunksOf1024SectorsFromTheStartSector) {
  const ChunkCase& c = GetParam();
  MakeCard(64 << 20, c.sectorSize);
  const auto image = Pattern(static_cast<std::size_t>(c.imageBytes));
  storage.AddFile(kImage, image);
  ASSERT_TRUE(Write(63, PlacementRule::Plain));

  const auto writes = Writes();
  ASSERT_EQ(writes.size(), c.writeSizes.size());
  std::uint64_t offset = 63ULL * c.sectorSize;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].offset, offset);
    EXPECT_EQ(writes[i].size, c.writeSizes[i]);
    offset += writes[i].size;
  }
  const auto onCard = CardBytes(63ULL * c.sectorSize, image.size());
  EXPECT_EQ(onCard, image);
  const auto padding = CardBytes(63ULL * c.sectorSize + image.size(),
                                 static_cast<std::size_t>(offset - 63ULL * c.sectorSize - image.size()));
  EXPECT_EQ(std::accumulate(padding.begin(), padding.end(), 0), 0);
}

// 1024 × 512 + 1 bytes need one full 524288-byte chunk plus a 512-byte sector for the extra byte.
// A 100-byte image still writes one sector, and an empty image writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriterChunkTest,
    ::testing::Values(ChunkCase{512, 1024 * 512, {524288}},
                      ChunkCase{512, 1024 * 512 + 1, {524288, 512}},
                      ChunkCase{512, 100, {512}},
                      ChunkCase{4096, 1024 * 4096 + 1, {4194304, 4096}},
                      ChunkCase{512, 0, {}}));

TEST_F(WriterTest, ImageOfExactlyTheCardPassesTheCapacityTestOneMoreSectorFailsAndClosesTheDrive) {
  MakeCard(1 << 20);  // 2048 sectors
  storage.AddFile(kImage, Pattern(2048 * 512));
  EXPECT_TRUE(Write(0, PlacementRule::Plain));

  // The replacement image is one byte longer and rounds up to 2049 sectors. It is refused before
  // any write, and the refusal also resets the caller's handle.
  storage.AddFile(kImage, Pattern(2048 * 512 + 1));
  const auto writesBefore = Writes().size();
  EXPECT_FALSE(Write(0, PlacementRule::Plain));
  EXPECT_EQ(Writes().size(), writesBefore) << "nothing is written";
  EXPECT_EQ(drive, kNoHandle);
  EXPECT_EQ(storage.OpenHandleCount(), 0u);
}

TEST_F(WriterTest, ImageOfTheCardsSizeFromAStartAboveZeroFailsAtTheCardsEnd) {
  MakeCard(1 << 20);
  storage.AddFile(kImage, Pattern(2048 * 512));
  // From sector 1, the same 2048 sectors would end past the card. The drive stays open here,
  // unlike in the capacity refusal above.
  EXPECT_FALSE(Write(1, PlacementRule::Plain));
  EXPECT_NE(drive, kNoHandle) << "a failed write leaves the drive open";
}

TEST_F(WriterTest, ImageThatCannotBeOpenedClosesTheDriveAndTheNextWriteFailsAtOnce) {
  MakeCard(64 << 20);
  EXPECT_FALSE(WriteImage(storage, sink, drive, "/img/missing.bin", 1, PlacementRule::Plain));
  EXPECT_EQ(drive, kNoHandle);
  const auto requests = storage.Requests().size();
  storage.AddFile(kImage, Pattern(512));
  // drive is now kNoHandle, so WriteImage returns false without sending the fake any request.
  EXPECT_FALSE(Write(1, PlacementRule::Plain));
  EXPECT_EQ(storage.Requests().size(), requests) << "no request at all";
  EXPECT_TRUE(storage.Violations().empty());
}

TEST_F(WriterTest, GeometryFailureShowsTheDeviceErrorAndClosesTheDrive) {
  MakeCard(64 << 20);
  storage.AddFile(kImage, Pattern(512));
  storage.FailOp("GetDriveGeometryEx", EIO);
  EXPECT_FALSE(Write(1, PlacementRule::Plain));
  EXPECT_EQ(drive, kNoHandle);
  ASSERT_EQ(sink.deviceErrors.size(), 1u);
  EXPECT_EQ(sink.deviceErrors[0], std::strerror(EIO));
}

TEST_F(WriterTest, ImageReachingThePartitionIsRefusedBeforeAnyByteIsWritten) {
  MakeCard(1ULL << 30);
  // From sector 7409, 204,863 - 7409 sectors fit; one more reaches the partition.
  storage.AddFile(kImage, Pattern((204863 - 7409) * 512));
  // verify is off. The limit comes from the partition start rather than the card's end, since the
  // 1 GiB card has room for far more.
  EXPECT_TRUE(Write(7409, PlacementRule::Plain, false));
  storage.AddFile(kImage, Pattern((204863 - 7409) * 512 + 1));
  const auto writes = Writes().size();
  EXPECT_FALSE(Write(7409, PlacementRule::Plain, false));
  EXPECT_EQ(Writes().size(), writes);
}

struct FaultCase {
  const char* name;
  std::function<void(FakeStorageLayer&)> inject;
};

class WriterFaultTest : public WriterTest, public ::testing::WithParamInterface<FaultCase> {};

// Each Faults case injects one fault into the writing of a three-chunk image at sector 63, and
// each must make Write return false.
TEST_P(WriterFaultTest, IsAFailureNotASuccess) {
  MakeCard(64 << 20);
  storage.AddFile(kImage, Pattern(3 * 1024 * 512));
  GetParam().inject(storage);
  EXPECT_FALSE(Write(63, PlacementRule::Plain));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriterFaultTest,
    ::testing::Values(
        FaultCase{"ShortWrite", [](FakeStorageLayer& s) { s.ShortWriteAt(s.Requests().size() + 6); }},
        FaultCase{"FailedWrite", [](FakeStorageLayer& s) { s.FailOp("Write", EIO, 1); }},
        FaultCase{"FailedFlush", [](FakeStorageLayer& s) { s.FailOp("Flush", EIO); }},
        FaultCase{"FailedReadBack", [](FakeStorageLayer& s) { s.FailOp("Read", EIO, 3); }},
        FaultCase{"CardDropsWrites", [](FakeStorageLayer& s) { s.Card(kCard).dropsWrites = true; }}),
    [](const auto& param) { return std::string(param.param.name); });

// A failing image read raises HandlerError carrying strerror(EIO) instead of returning false. The
// image is closed and the drive stays open, so one open handle remains.
TEST_F(WriterTest, ReadErrorInTheImageIsRaisedWithTheSystemsText) {
  MakeCard(64 << 20);
  storage.AddFile(kImage, Pattern(4096));
  storage.FailOp("Read", EIO, 0);
  try {
    (void)Write(63, PlacementRule::Plain);
    FAIL() << "expected a raised error";
  } catch (const HandlerError& e) {
    EXPECT_EQ(std::string(e.what()), std::strerror(EIO));
  }
  EXPECT_EQ(storage.OpenHandleCount(), 1u) << "the image is closed, the drive stays open";
}

}  // namespace
}  // namespace quarvel
