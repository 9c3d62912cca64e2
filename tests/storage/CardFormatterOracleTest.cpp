// Virtual cards (sparse image files) get the standard MBR and a FAT32 quick format through
// the Linux storage layer; independent tools judge the result: sfdisk reads the partition
// table, fsck.fat checks the file system, mtools reads it and copies a file in and out.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Shell.h"
#include "storage/CardFormatter.h"
#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"
#include "storage/linux/LinuxStorageLayer.h"
#include "tests/support/FakeStorageLayer.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// kStartSector is the partition start that StandardLayout uses and that the tools check.
// kStartOffset is the same position in bytes at 512-byte sectors.
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kStartSector = 204'863;
constexpr std::uint64_t kStartOffset = kStartSector * 512;  // 104,889,856
constexpr std::uint32_t kVolumeId = 0x1234ABCD;
// kVolumeId in the dash-separated form that mdir prints.
constexpr char kVolumeIdText[] = "1234-ABCD";

using testing::CommandResult;
using testing::RunCommand;

std::string Quoted(const std::string& s) { return testing::ShellQuote(s); }


class CardFormatterOracle : public ::testing::Test {
 protected:
  // Skips the test when any of the six tools is not found by `command -v`. Otherwise mkdtemp
  // replaces the XXXXXX in place, giving each test its own directory.
  void SetUp() override {
    for (const char* tool : {"sfdisk", "fsck.fat", "minfo", "mdir", "mcopy", "mtype"}) {
      if (RunCommand(std::string("command -v ") + tool).exitCode != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    }
    char pattern[] = "/tmp/quarvel-format-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped before creating the directory, so nothing is removed in
    // that case.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A sparse, empty card image of `bytes` bytes.
  std::string MakeCard(std::uint64_t bytes) {
    const std::string path = dir_ + "/card.img";
    fs::remove(path);
    EXPECT_EQ(RunCommand("truncate -s " + std::to_string(bytes) + " " + Quoted(path)).exitCode, 0);
    return path;
  }

  // Opens the card the way quarvel does: its volume, the disk number, the physical drive.
  DeviceHandle OpenDrive(LinuxStorageLayer& layer, const std::string& path) {
    DeviceHandle volume = kNoHandle;
    DeviceHandle drive = kNoHandle;
    DiskExtent extent;
    EXPECT_TRUE(layer.OpenVolume(path, volume).ok());
    EXPECT_TRUE(layer.GetVolumeDiskExtents(volume, extent).ok());
    EXPECT_TRUE(layer.OpenPhysicalDrive(extent.diskNumber, drive).ok());
    (void)layer.Close(volume);
    return drive;
  }

  std::string dir_;
};

// One FAT32 (0x0B) partition from sector 204,863 to the end of the card.
DriveLayout StandardLayout(std::uint64_t cardBytes) {
  DriveLayout layout;
  layout.signature = 99999;
  PartitionEntry entry;
  entry.startingOffset = static_cast<std::int64_t>(kStartOffset);
  entry.partitionLength = static_cast<std::int64_t>(cardBytes - kStartOffset);
  entry.partitionNumber = 1;
  entry.partitionType = 0x0B;
  layout.entries.push_back(entry);
  return layout;
}

// The card path in mtools' path@@offset form, so mtools works on the partition starting at
// kStartOffset inside the card image.
std::string ImageAt(const std::string& path) {
  return Quoted(path + "@@" + std::to_string(kStartOffset));
}

// fsck.fat takes no offset: a loop device over the partition when we are root, otherwise a
// copy of the partition for cards small enough to copy. Empty when neither is possible.
std::string CheckFileSystem(const std::string& card, std::uint64_t partitionBytes,
                            const std::string& dir, bool& checked) {
  // checked is set to false only when the partition is neither checked by loop device nor by copy.
  // If the loop device cannot be set up (its path is empty), the function falls back to the copy.
  // Without root, partitions over 2 GiB go unchecked. An empty result means the check passed or
  // was skipped.
  checked = true;
  if (::geteuid() == 0) {
    testing::LoopDevice loop(card, "-o " + std::to_string(kStartOffset) + " --sizelimit " + std::to_string(partitionBytes));
    if (!loop.path().empty()) {
      const CommandResult r = RunCommand("fsck.fat -n " + loop.path());
      return r.exitCode == 0 ? std::string() : "fsck.fat failed:\n" + r.output();
    }
  }
  if (partitionBytes <= 2 * kGiB) {
    const std::string copy = dir + "/partition.img";
    // Skips the first kStartSector sectors of 512 bytes. conv=sparse keeps the copy's holes as
    // holes.
    const CommandResult dd = RunCommand("dd if=" + Quoted(card) + " of=" + Quoted(copy) +
                                 " bs=512 skip=" + std::to_string(kStartSector) +
                                 " conv=sparse status=none");
    if (dd.exitCode != 0) return "dd failed:\n" + dd.output();
    const CommandResult r = RunCommand("fsck.fat -n " + Quoted(copy));
    // The copy is removed whatever fsck.fat reported.
    fs::remove(copy);
    return r.exitCode == 0 ? std::string() : "fsck.fat failed:\n" + r.output();
  }
  checked = false;
  return {};
}

// expectedClusterBytes is checked against minfo's cluster size, which minfo gives in 512-byte
// sectors.
struct OracleCard {
  const char* name;
  std::uint64_t cardBytes;
  std::uint32_t expectedClusterBytes;
};

// Each card is partitioned and formatted inside an inner scope, so the layer and its handle are
// gone before the tools read the file. The card is then checked by sfdisk, by fsck.fat, by minfo
// and mdir, by an mcopy round trip, and by fsck.fat once more.
TEST_F(CardFormatterOracle, VirtualCardsPassSfdiskFsckAndMtools) {
  const OracleCard cards[] = {
      {"150 MiB", 150 * kMiB, 512},     {"300 MiB", 300 * kMiB, 2048},
      {"1 GiB", kGiB, 4096},            {"8 GiB", 8 * kGiB, 4096},
      {"33 GiB", 33 * kGiB, 32 * 1024}, {"600 GiB", 600 * kGiB, 32 * 1024},
  };
  for (const OracleCard& card : cards) {
    SCOPED_TRACE(card.name);
    const std::string path = MakeCard(card.cardBytes);
    const std::uint64_t partitionBytes = card.cardBytes - kStartOffset;
    {
      LinuxStorageLayer layer(LinuxStorageOptions{});
      const DeviceHandle drive = OpenDrive(layer, path);
      ASSERT_NE(drive, kNoHandle);
      const DriveLayout layout = StandardLayout(card.cardBytes);
      // ValidateLayout returns 0 for a layout it accepts and an errno value, such as EINVAL, for
      // one it refuses.
      ASSERT_EQ(ValidateLayout(layout, 512, card.cardBytes), 0);
      const std::vector<std::uint8_t> mbr = BuildMbr(layout, 512);
      std::size_t written = 0;
      // The MBR goes to offset 0 as raw bytes, and the whole buffer must be written.
      ASSERT_TRUE(layer.Write(drive, 0, mbr.data(), mbr.size(), written).ok());
      ASSERT_EQ(written, mbr.size());

      FormatOptions options;
      options.volumeId = kVolumeId;
      ASSERT_TRUE(FormatCard(layer, drive, options));
      (void)layer.Close(drive);
    }

    // The partition table, as sfdisk reads it.
    const CommandResult dump = RunCommand("sfdisk --dump " + Quoted(path));
    ASSERT_EQ(dump.exitCode, 0) << dump.output();
    EXPECT_NE(dump.output().find("label-id: 0x0001869f"), std::string::npos) << dump.output();
    // Start and size are given in 512-byte sectors. For example, for the 1 GiB card the size is
    // 2,097,152 − 204,863 = 1,892,289 sectors, and type=b is type 0x0B.
    const std::regex entry("start= *204863, size= *" + std::to_string(partitionBytes / 512) +
                           ", type=b\n");
    EXPECT_TRUE(std::regex_search(dump.output(), entry)) << dump.output();
    // No partition may be marked active.
    EXPECT_EQ(dump.output().find("bootable"), std::string::npos) << dump.output();

    // The file system's own check, before and after mtools writes to it.
    bool checked = false;
    EXPECT_EQ(CheckFileSystem(path, partitionBytes, dir_, checked), "");
    // Without root this happens for every card whose partition is over 2 GiB: here the 8, 33 and
    // 600 GiB cards.
    if (!checked) std::cout << "[ NOTE     ] fsck.fat skipped for " << card.name
                            << ": needs root for a loop device\n";

    // minfo reads the boot sector. Hidden sectors must equal the partition start, the big size
    // must equal the partition's sector count, and the type string is padded with spaces to eight
    // characters.
    const CommandResult info = RunCommand("minfo -i " + ImageAt(path));
    ASSERT_EQ(info.exitCode, 0) << info.output();
    EXPECT_NE(info.output().find("cluster size: " + std::to_string(card.expectedClusterBytes / 512) +
                               " sectors"),
              std::string::npos)
        << info.output();
    EXPECT_NE(info.output().find("hidden sectors: 204863"), std::string::npos) << info.output();
    EXPECT_NE(info.output().find("big size: " + std::to_string(partitionBytes / 512) + " sectors"),
              std::string::npos)
        << info.output();
    EXPECT_NE(info.output().find("disk type=\"FAT32   \""), std::string::npos) << info.output();

    const CommandResult dir = RunCommand("mdir -i " + ImageAt(path) + " ::");
    ASSERT_EQ(dir.exitCode, 0) << dir.output();
    // The volume serial appears in mdir's header, and the new root directory must be empty.
    EXPECT_NE(dir.output().find(kVolumeIdText), std::string::npos) << dir.output();
    EXPECT_NE(dir.output().find("No files"), std::string::npos) << dir.output();

    const std::string in = dir_ + "/hello.txt";
    const std::string out = dir_ + "/hello.out";
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before mcopy reads it.
    std::ofstream(in) << "quarvel was here\n";
    ASSERT_EQ(RunCommand("mcopy -i " + ImageAt(path) + " " + Quoted(in) + " ::/HELLO.TXT").exitCode, 0);
    ASSERT_EQ(RunCommand("mcopy -n -i " + ImageAt(path) + " ::/HELLO.TXT " + Quoted(out)).exitCode, 0);
    std::ifstream back(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "quarvel was here\n");
    // fsck.fat runs a second time after mtools has changed the FAT and the root directory.
    EXPECT_EQ(CheckFileSystem(path, partitionBytes, dir_, checked), "") << "after mcopy";
    fs::remove(path);
  }
}

// A card with 4096-byte logical sectors (a virtual card always has 512): formatted through
// the in-memory layer, its partition copied out to a file that the tools read; fsck.fat and
// mtools take the sector size from the boot sector.
TEST_F(CardFormatterOracle, CardWith4096ByteSectors) {
  constexpr std::uint64_t kCardBytes = kGiB;
  constexpr std::uint64_t kFirstLba = 25'608;  // 104,890,368 bytes: 4096-byte aligned
  constexpr std::uint64_t kPartitionOffset = kFirstLba * 4096;
  // 1 GiB − 104,890,368 bytes = 968,851,456 bytes, which is 236,536 sectors of 4096 bytes.
  const std::uint64_t partitionBytes = kCardBytes - kPartitionOffset;
  testing::FakeStorageLayer fake;
  testing::FakeCard card;
  card.sizeBytes = kCardBytes;
  card.sectorSize = 4096;
  fake.AddCard("/dev/fake4k", card);
  DeviceHandle drive = kNoHandle;
  ASSERT_TRUE(fake.OpenPhysicalDrive(0, drive).ok());
  DriveLayout layout = StandardLayout(kCardBytes);
  layout.entries[0].startingOffset = static_cast<std::int64_t>(kPartitionOffset);
  layout.entries[0].partitionLength = static_cast<std::int64_t>(partitionBytes);
  ASSERT_EQ(ValidateLayout(layout, 4096, kCardBytes), 0);
  // StandardLayout's offset of 104,889,856 bytes is 25,607.875 sectors of 4096 bytes, so the
  // layout must be refused with EINVAL.
  ASSERT_EQ(ValidateLayout(StandardLayout(kCardBytes), 4096, kCardBytes), EINVAL)
      << "sector 204,863 of 512 bytes is no 4096-byte sector boundary";
  // Unlike the virtual cards above, this partition table is set through the layer rather than
  // written as raw bytes.
  ASSERT_TRUE(fake.SetDriveLayout(drive, layout).ok());
  FormatOptions options;
  options.volumeId = kVolumeId;
  ASSERT_TRUE(FormatCard(fake, drive, options));

  const std::string partition = dir_ + "/partition4k.img";
  {
    std::ofstream out(partition, std::ios::binary);
    const testing::SparseBytes& bytes = fake.Card("/dev/fake4k").bytes;
    // Only ranges the fake recorded as written are copied. Each range is shifted down by
    // kPartitionOffset, and a range that starts before the partition is cut off at its start.
    for (const auto& [begin, end] : bytes.WrittenRanges()) {
      if (end <= kPartitionOffset) continue;
      const std::uint64_t from = std::max(begin, kPartitionOffset);
      const std::vector<std::uint8_t> data = bytes.Read(from, end - from);
      out.seekp(static_cast<std::streamoff>(from - kPartitionOffset));
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
  }
  // Extends the file to the full partition size, so the parts never written read back as zeros.
  fs::resize_file(partition, partitionBytes);

  const CommandResult fsck = RunCommand("fsck.fat -n " + Quoted(partition));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output();
  const CommandResult info = RunCommand("minfo -i " + Quoted(partition));
  ASSERT_EQ(info.exitCode, 0) << info.output();
  EXPECT_NE(info.output().find("sector size: 4096 bytes"), std::string::npos) << info.output();
  // One 4096-byte sector per cluster: the same 4096-byte clusters that the 1 GiB virtual card gets
  // above.
  EXPECT_NE(info.output().find("cluster size: 1 sectors"), std::string::npos) << info.output();
  // Hidden sectors are counted in 4096-byte sectors here, so the value is kFirstLba.
  EXPECT_NE(info.output().find("hidden sectors: 25608"), std::string::npos) << info.output();
  const std::string in = dir_ + "/hello.txt";
  std::ofstream(in) << "four k\n";
  EXPECT_EQ(RunCommand("mcopy -i " + Quoted(partition) + " " + Quoted(in) + " ::/HELLO.TXT").exitCode, 0);
  const CommandResult back = RunCommand("mtype -i " + Quoted(partition) + " ::/HELLO.TXT");
  EXPECT_EQ(back.output(), "four k\n");
  const CommandResult again = RunCommand("fsck.fat -n " + Quoted(partition));
  EXPECT_EQ(again.exitCode, 0) << "after mcopy\n" << again.output();
}

}  // namespace
}  // namespace quarvel
