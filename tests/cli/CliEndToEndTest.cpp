// quarvel-cli end to end on virtual cards, checked with independent tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "make/BoardProfiles.h"
#include "make/SectorImageWriter.h"
#include "storage/CardLayout.h"
#include "tests/support/Shell.h"

namespace quarvel {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;

// The binary is taken from the build tree given at compile time, not from PATH.
const std::string kCli = std::string(QUARVEL_BINARY_DIR) + "/cli/quarvel-cli";

// Reads at most size bytes starting at offset, one byte at a time; a missing file or an offset
// past the end yields fewer bytes or none, which then fails the comparison rather than the read.
std::vector<std::uint8_t> ReadFile(const std::string& path, std::uint64_t offset = 0,
                                   std::size_t size = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> bytes;
  char c;
  while (bytes.size() < size && in.get(c)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

// Each test gets its own temporary folder: SetUp fills it with the demo images under data/ and
// wince/, and Cli runs the binary from inside it, so relative paths such as data/boot.bin and
// card.img resolve there.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CommandResult r = RunCommand("bash " + ShellQuote(std::string(QUARVEL_SOURCE_DIR) +
                                                            "/scripts/make-demo-images.sh") +
                                       " " + ShellQuote(dir.path()));
    // A failing script stops the test before its body runs.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  CommandResult Cli(const std::string& args) {
    return RunCommand("cd " + ShellQuote(dir.path()) + " && " + ShellQuote(kCli) + " " + args);
  }
  std::string Card() const { return dir / "card.img"; }

  TempDir dir;
};

struct ProfileCase {
  const char* cliName;
  BoardProfile profile;
  const char* bootArgs;
};

class CliMakeTest : public CliTest, public ::testing::WithParamInterface<ProfileCase> {};

// The card is checked with sfdisk and mtools rather than the program's own reader: partition 1
// starts at sector 204863 with 405504 sectors of type b, and mdir reads its file system at 204863
// × 512 = 104889856 bytes.
TEST_P(CliMakeTest, MakesACardThatTheStandardToolsAccept) {
  const ProfileCase& c = GetParam();
  const CommandResult r = Cli(std::string("make --card card.img --create 300MiB --profile ") +
                              c.cliName + " " + c.bootArgs);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Make Success!!!!\n");

  const CommandResult dump = RunCommand("sfdisk --dump " + ShellQuote(Card()));
  EXPECT_NE(dump.out.find("label-id: 0x0001869f"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("start=      204863, size=      405504, type=b"), std::string::npos)
      << dump.out;
  const CommandResult mdir = RunCommand("mdir -i " + ShellQuote(Card() + "@@104889856") + " ::/");
  EXPECT_EQ(mdir.exitCode, 0) << mdir.err;

  // Each image's bytes at its sectors, up to where the next slot begins.
  const ProfileInfo& info = InfoOf(c.profile);
  // Under ShiftedChecksum placement each image is expected one sector after its slot's start, with
  // bytes 8 to 11 replaced by the header checksum.
  const bool shifted = info.placement == PlacementRule::ShiftedChecksum;
  const CommandResult json = Cli("inspect --card card.img --json --profile " + std::string(c.cliName));
  EXPECT_EQ(json.exitCode, 0) << json.out << json.err;
  // Boot and mBoot come from the files named on the command line; every other slot is filled from
  // the profile's default file of the same role in data/.
  for (std::size_t i = 0; i < info.slots.size(); ++i) {
    const ImageSlot& slot = info.slots[i];
    std::string image;
    switch (slot.role) {
      case ImageRole::Boot:
        image = c.profile == BoardProfile::WinceWm ? dir / "wince/eboot.nb0" : dir / "data/boot.bin";
        break;
      case ImageRole::MBoot: image = dir / "wince/meboot.nb0"; break;
      default:
        for (const DefaultFile& f : info.defaultFiles) {
          if (f.role == slot.role) image = dir / ("data/" + std::string(f.fileName));
        }
    }
    const std::uint64_t first = slot.startSector + (shifted ? 1 : 0);
    // Only the sectors up to the next slot, or up to the partition for the last slot, are
    // compared, so a longer image is cut there: a shifted slot starting at 7409 is read from 7410,
    // and a next slot at 7420 leaves 10 sectors, 5120 bytes.
    const std::uint64_t room = (i + 1 < info.slots.size() ? info.slots[i + 1].startSector
                                                          : card_layout::kPartitionStartSector) - first;
    auto expected = ReadFile(image, 0, room * 512);
    if (shifted) {
      const std::uint32_t sum = HeaderChecksum(expected);
      // The checksum is stored little-endian, lowest byte at offset 8.
      for (int b = 0; b < 4; ++b) expected[8 + b] = static_cast<std::uint8_t>(sum >> (8 * b));
    }
    EXPECT_EQ(ReadFile(Card(), first * 512, expected.size()), expected) << RoleName(slot.role);
  }
  if (shifted) {
    EXPECT_EQ(ReadFile(Card(), 0, 512)[0], 0) << "the MBR boot code stays zero";
  }
}

// The name generator drops the hyphens, so android-qv8 runs as androidqv8, since googletest
// accepts only letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(
    Profiles, CliMakeTest,
    ::testing::Values(ProfileCase{"android-qv8", BoardProfile::AndroidQv8, "--boot data/boot.bin"},
                      ProfileCase{"android-qv3", BoardProfile::AndroidQv3, "--boot data/boot.bin"},
                      ProfileCase{"wince-wm", BoardProfile::WinceWm, "--boot wince/eboot.nb0"}),
    [](const auto& p) {
      std::string name = p.param.cliName;
      std::erase(name, '-');
      return name;
    });

TEST_F(CliTest, FsckAcceptsThePartition) {
  if (!testing::IsRoot()) GTEST_SKIP() << "fsck.fat needs a loop device over the partition: run as root";
  ASSERT_EQ(Cli("make --card card.img --create 300MiB --profile android-qv8 --boot data/boot.bin")
                .exitCode, 0);
  // The loop device covers just the partition: offset 104889856 is sector 204863, and the limit is
  // 405504 sectors of 512 bytes.
  testing::LoopDevice partition(Card(), "-o 104889856 --sizelimit " + std::to_string(405504ULL * 512));
  ASSERT_TRUE(partition.ok());
  const CommandResult fsck = RunCommand("fsck.fat -n " + ShellQuote(partition.path()));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
}

// make runs again on the existing card without --create; with both the logo and bl1 missing, only
// the logo failure is reported, and neither the card nor any source image changes by a byte.
TEST_F(CliTest, AFailingOpenCheckLeavesTheCardByteForByteUnchanged) {
  ASSERT_EQ(Cli("make --card card.img --create 300MiB --profile android-qv8 --boot data/boot.bin")
                .exitCode, 0);
  const auto before = RunCommand("sha256sum " + ShellQuote(Card())).out;
  const auto images = RunCommand("cd " + ShellQuote(dir.path()) + " && sha256sum data/* wince/*").out;
  const CommandResult r = Cli("make --card card.img --profile android-qv8 --boot data/boot.bin "
                              "--logo data/missing.bmp --bl1 data/missing.bin");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Logo File Open Fail !!!!\n");
  EXPECT_EQ(RunCommand("sha256sum " + ShellQuote(Card())).out, before);
  EXPECT_EQ(RunCommand("cd " + ShellQuote(dir.path()) + " && sha256sum data/* wince/*").out, images);
}

// Usage mistakes exit with 2 and problems with the card or files with 1, always with an empty
// stdout. The card is removed first, so nope.img fails for lack of --create, --boot data fails
// because it names a folder, and an empty --boot asks for a file.
TEST_F(CliTest, BadInputGetsAClearMessageAndTheRightStatus) {
  struct Case {
    const char* args;
    int exitCode;
    const char* messagePart;
  };
  const Case cases[] = {
      {"make --card card.img --create 1GiB --profile android-qv9 --boot data/boot.bin", 2, "unknown profile"},
      {"make --card nope.img --profile android-qv8 --boot data/boot.bin", 1, "--create SIZE"},
      {"make --card card.img --create lots --profile android-qv8 --boot data/boot.bin", 2, "not a size"},
      {"make --card card.img --create 50MiB --profile android-qv8 --boot data/boot.bin", 2, "too small"},
      {"make --card data --profile android-qv8 --boot data/boot.bin", 1, "neither a block device"},
      {"make --card card.img --create 300MiB --profile android-qv8 --boot data", 1, "Boot File Open Fail !!!!"},
      {"make --card card.img --create 300MiB --profile android-qv8 --boot ''", 1, "Select File !!!!"},
      {"make --card card.img --create 300MiB --profile android-qv3 --boot data/boot.bin --logo x.bmp", 2,
       "not part of android-qv3"},
      {"make --card card.img --profile android-qv8", 2, "--boot"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Card());
    const CommandResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.messagePart), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
}

// Both sizes fail the Bui slot with exit 1 and nothing on stdout. The later check discards
// fsck.fat's output, and only mdir's exit code counts, as the shell reports the last command of
// the list.
TEST_F(CliTest, ImagesThatDoNotFitTheirPlaceFailTheirSlotAndNeverReportSuccess) {
  struct Case {
    const char* what;
    const char* truncateSize;
    const char* message;
  };
  // Bui starts at sector 7409: 100 MiB from there reaches the partition; 400 MiB is more than
  // the whole card.
  for (const Case& c : {Case{"reaches the partition", "100M", "BUI Write Fail!!!!\n"},
                        Case{"larger than the card", "400M", "BUI Write Fail!!!!\n"}}) {
    std::filesystem::remove(Card());
    ASSERT_EQ(RunCommand("truncate -s " + std::string(c.truncateSize) + " " +
                         ShellQuote(dir / "big.bin")).exitCode, 0);
    const CommandResult r = Cli("make --card card.img --create 300MiB --profile android-qv8 "
                                "--boot data/boot.bin --bui big.bin");
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.err, c.message) << c.what;
    EXPECT_TRUE(r.out.empty()) << c.what;
    // Nothing of it reached the file system made before it.
    EXPECT_EQ(RunCommand("fsck.fat -n " + ShellQuote(Card()) + " 2>/dev/null; mdir -i " +
                         ShellQuote(Card() + "@@104889856") + " ::/").exitCode, 0) << c.what;
  }
}

// --create refuses an existing file and leaves its eight bytes as they were.
TEST_F(CliTest, CreateNeverReplacesAFile) {
  { std::ofstream(Card()) << "precious"; }
  const CommandResult r =
      Cli("make --card card.img --create 300MiB --profile android-qv8 --boot data/boot.bin");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Card()), (std::vector<std::uint8_t>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
}

// inspect rejects a blank 300 MiB file; make then writes onto it without --create, and inspect
// with the profile reports the header checksum as right.
TEST_F(CliTest, InspectTellsAnEmptyCardFromABootCard) {
  ASSERT_EQ(RunCommand("truncate -s 300M " + ShellQuote(Card())).exitCode, 0);
  EXPECT_EQ(Cli("inspect --card card.img").exitCode, 1);
  ASSERT_EQ(Cli("make --card card.img --profile wince-wm --boot wince/eboot.nb0").exitCode, 0);
  const CommandResult r = Cli("inspect --card card.img --profile wince-wm");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("header checksum right"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quarvel
