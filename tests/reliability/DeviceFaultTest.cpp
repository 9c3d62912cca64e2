// Real device faults on loop devices, through the make job over the Linux storage layer (and
// quarvel-cli where the process's rights matter): a card whose backing store runs out of space,
// a read-only card, a card with 4096-byte sectors, a card that vanishes during the make, a card
// mounted and busy, and an operator without the right to open the card. Each ends with the
// job's own message, a failed outcome, never "Make Success!!!!", the card handles given back
// and the image files unchanged. Needs root (losetup, mount); skipped otherwise. Loop devices
// and mounts are undone when a test ends, failed or not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "make/ImageSelection.h"
#include "make/MakeJob.h"
#include "make/Messages.h"
#include "storage/CardDiscovery.h"
#include "storage/CardLayout.h"
#include "storage/linux/LinuxStorageLayer.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/Shell.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;
// Big enough for the layout (a 100 MiB boot area and a FAT32 partition), sparse on disk.
constexpr std::uint64_t kCardBytes = 300 * kMiB;

const std::string kCli = std::string(QUARVEL_BINARY_DIR) + "/cli/quarvel-cli";

#define SKIP_UNLESS_ROOT()                                                              \
  do {                                                                                  \
    if (!testing::IsRoot()) GTEST_SKIP() << "device faults need root (losetup, mount)"; \
  } while (false)

std::string Sha256Of(const std::string& paths) {
  const CommandResult r = RunCommand("sha256sum " + paths);
  return r.exitCode == 0 ? r.out : "sha256sum failed: " + r.err;
}

std::vector<char> ReadBytes(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::vector<char> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool IsMountPoint(const std::string& dir) {
  return RunCommand("mountpoint -q " + ShellQuote(dir)).exitCode == 0;
}

// Unmounts `dir`; retries while something (udev, a closing loop device) still holds it.
void Unmount(const std::string& dir) {
  for (int attempt = 0; attempt < 50 && IsMountPoint(dir); ++attempt) {
    if (RunCommand("umount " + ShellQuote(dir)).exitCode == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (IsMountPoint(dir)) (void)RunCommand("umount -l " + ShellQuote(dir));
}

// A file system mounted on a fresh folder, unmounted by the destructor if still mounted.
class Mount {
 public:
  Mount(const std::string& dir, const std::string& arguments) : dir_(dir) {
    fs::create_directories(dir_);
    const CommandResult r = RunCommand("mount " + arguments + " " + ShellQuote(dir_));
    ok_ = r.exitCode == 0;
    error_ = r.err;
  }
  ~Mount() { Unmount(dir_); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
  std::string error_;
};

// A loop device over a card file. Vanish() takes the medium away while the device may still be
// open, as a pulled card does: a loop device detached while open stays usable until its last
// close (the kernel only marks it for autoclear), so the backing file is cut to nothing and
// the device's capacity re-read first; from then on writes fail (ENOSPC), reads return no
// bytes and the device reports a size of 0. The destructor detaches only a device that did not
// vanish, so it never detaches a number another test has taken since.
class CardLoop {
 public:
  CardLoop(const std::string& file, const std::string& options = "") : file_(file) {
    const CommandResult r = RunCommand("losetup -f --show " + options + " " + ShellQuote(file));
    if (r.exitCode == 0 && r.out.rfind("/dev/loop", 0) == 0) {
      path_ = r.out.substr(0, r.out.find('\n'));
    } else {
      error_ = r.err;
    }
  }
  ~CardLoop() {
    if (!path_.empty() && !vanished_) (void)RunCommand("losetup -d " + ShellQuote(path_));
  }
  CardLoop(const CardLoop&) = delete;
  CardLoop& operator=(const CardLoop&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

  void Vanish() {
    if (vanished_) return;
    vanished_ = true;
    std::error_code ignored;
    fs::resize_file(file_, 0, ignored);
    (void)RunCommand("losetup -c " + ShellQuote(path_));
    (void)RunCommand("losetup -d " + ShellQuote(path_));
  }

 private:
  std::string file_;
  std::string path_;
  std::string error_;
  bool vanished_ = false;
};

// A sparse card file with recognisable bytes where quarvel writes first (sector 0, the boot
// area) and at the partition start, so "untouched" means something.
std::string MakeCardFile(const std::string& path, std::uint64_t size = kCardBytes) {
  const std::string seed = path + ".seed";
  const CommandResult r = RunCommand(
      "truncate -s " + std::to_string(size) + " " + ShellQuote(path) +
      " && head -c 1048576 /dev/urandom >" + ShellQuote(seed) +
      " && dd if=" + ShellQuote(seed) + " of=" + ShellQuote(path) + " conv=notrunc status=none" +
      " && dd if=" + ShellQuote(seed) + " of=" + ShellQuote(path) + " bs=512 seek=" +
      std::to_string(card_layout::kPartitionStartSector) + " conv=notrunc status=none" +
      " && rm " + ShellQuote(seed));
  return r.exitCode == 0 ? path : std::string();
}

// Calls the hook once, at the first step or byte report it matches.
class FaultProgress final : public JobProgress {
 public:
  struct Trigger {
    std::string step;                  // the job's step text the fault waits for
    std::optional<Stage> stage;        // and then the first byte report of this stage
    bool whenStageDone = false;        // ... or the one that reports the whole image
  };

  FaultProgress() = default;
  FaultProgress(Trigger trigger, std::function<void()> fault)
      : trigger_(std::move(trigger)), fault_(std::move(fault)) {}

  void SetPosition(int) override {}
  void OnStep(std::string_view description) override {
    step_ = description;
    steps.emplace_back(description);
    if (!trigger_.stage && step_ == trigger_.step) Fire();
  }
  void OnBytes(Stage stage, std::uint64_t done, std::uint64_t total) override {
    if (trigger_.stage && step_ == trigger_.step && stage == *trigger_.stage &&
        (!trigger_.whenStageDone || done == total)) {
      Fire();
    }
  }

  std::vector<std::string> steps;
  bool fired = false;

 private:
  void Fire() {
    if (fired || !fault_) return;
    fired = true;
    fault_();
  }
  Trigger trigger_;
  std::function<void()> fault_;
  std::string step_;
};

struct JobResult {
  MakeOutcome outcome = MakeOutcome::Raised;
  testing::RecordingSink sink;
  bool handlesGivenBack = false;
  // Whether an exclusive open got the device right after the make, while the storage layer
  // still lived (its destructor would close whatever the job left open); unset when not asked.
  std::optional<bool> deviceFree;
};

bool Succeeded(MakeOutcome outcome) {
  return outcome == MakeOutcome::Succeeded || outcome == MakeOutcome::SucceededButFormatFailed;
}

struct VanishCase;

class DeviceFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::IsRoot()) return;
    images_ = new TempDir;
    const std::string script = std::string(QUARVEL_SOURCE_DIR) + "/scripts/make-demo-images.sh";
    const CommandResult r =
        RunCommand("bash " + ShellQuote(script) + " " + ShellQuote(images_->path()));
    imagesMade_ = r.exitCode == 0;
    imageSums_ = Sha256Of(ShellQuote(images_->path()) + "/data/* " + ShellQuote(images_->path()) +
                          "/wince/*");
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  void SetUp() override {
    SKIP_UNLESS_ROOT();
    ASSERT_TRUE(imagesMade_) << "demo images could not be written";
  }

  void TearDown() override {
    if (images_ == nullptr) return;
    EXPECT_EQ(Sha256Of(ShellQuote(images_->path()) + "/data/* " + ShellQuote(images_->path()) +
                       "/wince/*"),
              imageSums_)
        << "an image file changed";
  }

  // The android-qv8 request quarvel-cli builds for `--boot data/boot.bin` in the images folder.
  static MakeRequest Qv8Request(bool verify = true) {
    MakeRequest request;
    request.profile = BoardProfile::AndroidQv8;
    request.verify = verify;
    StoreProfileDefaults(request.profile, images_->path() + "/data/", request.paths);
    ChooseBootFile(request.profile, images_->path() + "/data/boot.bin", request.paths,
                   [](const std::string& path) { return fs::exists(path); });
    return request;
  }

  // One make on `device`, listed as quarvel-cli lists a forced card. `probeDevice`: try an
  // exclusive open afterwards (never on a device that vanished: its number may be another's).
  static void RunMake(const std::string& device, JobResult& result, FaultProgress& progress,
                      const MakeRequest& request, bool probeDevice = true) {
    LinuxStorageLayer storage;
    CardInfo card;
    ASSERT_TRUE(ProbeVirtualCard(storage, result.sink, device, card))
        << ::testing::PrintToString(result.sink.deviceErrors);
    DriveListModel list;
    list.AddString(card.path);
    list.SetCurSel(0);
    const CardIdentities identities{{card.path, card.identity}};
    CardHandles handles;
    result.outcome = OnMake(MakeContext{storage, result.sink, progress, list, identities, handles},
                            request);
    result.handlesGivenBack = handles.volume == kNoHandle && handles.physicalDrive == kNoHandle;
    if (probeDevice) {
      const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      result.deviceFree = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
  }

  // quarvel-cli make in the images folder; `prefix` runs it as another user.
  static CommandResult Cli(const std::string& device, const std::string& prefix = "") {
    return RunCommand("cd " + ShellQuote(images_->path()) + " && " + prefix + ShellQuote(kCli) +
                      " make --card " + ShellQuote(device) +
                      " --profile android-qv8 --boot data/boot.bin --force --yes");
  }

  static void ExpectFailure(const JobResult& result, const std::vector<std::string>& messages,
                            MakeOutcome outcome) {
    EXPECT_EQ(result.sink.messages, messages);
    EXPECT_EQ(result.outcome, outcome);
    EXPECT_FALSE(Succeeded(result.outcome));
    for (const std::string& message : result.sink.messages) {
      EXPECT_NE(message, messages::kMakeSuccess);
    }
    EXPECT_TRUE(result.sink.errors.empty()) << ::testing::PrintToString(result.sink.errors);
    EXPECT_TRUE(result.handlesGivenBack);
    EXPECT_NE(result.deviceFree, std::optional<bool>(false)) << "the card is still held";
  }

  void MakeWhileTheCardVanishes(const VanishCase& c);

  TempDir dir;

 private:
  static inline TempDir* images_ = nullptr;
  static inline bool imagesMade_ = false;
  static inline std::string imageSums_;
};

const std::string kInitDiskFail(messages::kInitDiskFail);
const std::string kFormatFail(messages::kFormatFail);

// The card file lies on a small tmpfs: the loop device is big enough for the layout, but its
// backing store runs out while the card is partitioned, formatted or written. Page-cache
// writes to the device succeed; the flush that follows reports the lost writes.
TEST_F(DeviceFaultTest, ACardWhoseBackingStoreFillsUpFailsWhereTheSpaceRanOut) {
  struct Case {
    const char* name;
    const char* tmpfsSize;
    bool filledBeforehand;  // another file takes every free byte before the make
    std::vector<std::string> messages;
    MakeOutcome outcome;
  } const kCases[] = {
      {"full before the make: the partition table is not flushed", "1m", true,
       {kInitDiskFail}, MakeOutcome::InitDiskFailed},
      {"room for the partition table, not for the file system", "64k", false,
       {kFormatFail, "BL1 Write Fail!!!!"}, MakeOutcome::WriteFailed},
      {"room for the file system and the small images, not for the 4 MiB boot image", "1m", false,
       {"Boot Write Fail!!!!"}, MakeOutcome::WriteFailed},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mount tmpfs(dir / ("tmpfs" + std::to_string(index++)),
                std::string("-t tmpfs -o size=") + c.tmpfsSize + " tmpfs");
    ASSERT_TRUE(tmpfs.ok()) << tmpfs.error();
    ASSERT_EQ(RunCommand("truncate -s " + std::to_string(kCardBytes) + " " +
                         ShellQuote(tmpfs / "card.img")).exitCode, 0);
    if (c.filledBeforehand) {
      (void)RunCommand("dd if=/dev/zero of=" + ShellQuote(tmpfs / "filler") + " bs=4k");
      ASSERT_NE(RunCommand("dd if=/dev/zero of=" + ShellQuote(tmpfs / "probe") +
                           " bs=4k count=1 conv=fsync").exitCode, 0) << "tmpfs not full";
    }
    {
      CardLoop loop(tmpfs / "card.img");
      ASSERT_TRUE(loop.ok()) << loop.error();
      JobResult result;
      FaultProgress progress;
      RunMake(loop.path(), result, progress, Qv8Request());
      ExpectFailure(result, c.messages, c.outcome);
    }
  }
}

// Cards the job must refuse before writing a byte: the physical drive of a read-only loop
// device does not open for writing; on 4096-byte sectors the partition start (sector 204,863
// of 512 bytes) falls inside a sector. In-process and through quarvel-cli.
TEST_F(DeviceFaultTest, ARefusedCardGetsInitDiskFailAndKeepsEveryByte) {
  struct Case {
    const char* name;
    const char* losetupOptions;
  } const kCases[] = {
      {"read-only", "-r"},
      {"4096-byte sectors", "-b 4096"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = MakeCardFile(dir / "card.img");
    ASSERT_FALSE(file.empty());
    const std::string before = Sha256Of(ShellQuote(file));
    {
      CardLoop loop(file, c.losetupOptions);
      ASSERT_TRUE(loop.ok()) << loop.error();

      JobResult result;
      FaultProgress progress;
      RunMake(loop.path(), result, progress, Qv8Request());
      ExpectFailure(result, {kInitDiskFail}, MakeOutcome::InitDiskFailed);

      const CommandResult cli = Cli(loop.path());
      EXPECT_EQ(cli.exitCode, 1);
      EXPECT_EQ(cli.out, "");
      EXPECT_EQ(cli.err, kInitDiskFail + "\n");
    }
    EXPECT_EQ(Sha256Of(ShellQuote(file)), before) << "the card changed";
    fs::remove(file);
  }
}

// The card vanishes at a chosen point of the make: whatever was lost, the job fails with the
// message of the step it was in.
struct VanishCase {
  const char* name;
  FaultProgress::Trigger trigger;
  bool verify;
  std::vector<std::string> messages;
  MakeOutcome outcome;
};

void DeviceFaultTest::MakeWhileTheCardVanishes(const VanishCase& c) {
  SCOPED_TRACE(c.name);
  const std::string file = MakeCardFile(dir / "card.img");
  ASSERT_FALSE(file.empty());
  CardLoop loop(file);
  ASSERT_TRUE(loop.ok()) << loop.error();
  JobResult result;
  FaultProgress progress(c.trigger, [&loop] { loop.Vanish(); });
  RunMake(loop.path(), result, progress, Qv8Request(c.verify), false);
  ASSERT_TRUE(progress.fired) << "the job never reached the fault point; steps: "
                              << ::testing::PrintToString(progress.steps);
  ExpectFailure(result, c.messages, c.outcome);
  fs::remove(file);
}

// Before the card is opened, before the format, before an image, while an image is written,
// between the last write and its flush, while an image is read back.
TEST_F(DeviceFaultTest, ACardThatVanishesDuringTheMakeIsNeverReportedMade) {
  using Stage = JobProgress::Stage;
  const VanishCase kCases[] = {
      {"before the card is opened", {"Partitioning the card", {}, false}, true,
       {kInitDiskFail}, MakeOutcome::InitDiskFailed},
      {"before the format", {"Formatting the partition as FAT32", {}, false}, true,
       {kFormatFail, "BL1 Write Fail!!!!"}, MakeOutcome::WriteFailed},
      {"before the boot image", {"Writing Boot at sector 63", {}, false}, true,
       {"Boot Write Fail!!!!"}, MakeOutcome::WriteFailed},
      {"after the boot image's first chunk", {"Writing Boot at sector 63", Stage::Writing, false},
       true, {"Boot Write Fail!!!!"}, MakeOutcome::WriteFailed},
      {"after the last image is written, before its flush",
       {"Writing Bui at sector 7409", Stage::Writing, true}, true,
       {"BUI Write Fail!!!!"}, MakeOutcome::WriteFailed},
      {"while the boot image is read back", {"Writing Boot at sector 63", Stage::Verifying, false},
       true, {"Boot Write Fail!!!!"}, MakeOutcome::WriteFailed},
  };
  for (const VanishCase& c : kCases) MakeWhileTheCardVanishes(c);
}

// Without the read-back, only the flush stands between the last write and "Make Success!!!!".
// A block device whose medium went away (size 0) drops its dirty pages past the new end
// without an error, so fsync succeeds although nothing reached the card: the job must notice
// the card is gone some other way before it reports success.
TEST_F(DeviceFaultTest, ACardThatVanishesBeforeTheLastFlushIsNotReportedMadeWithoutReadBack) {
  MakeWhileTheCardVanishes({"after the last image is written, before its flush, not verifying",
                            {"Writing Bui at sector 7409", JobProgress::Stage::Writing, true},
                            false,
                            {"BUI Write Fail!!!!"},
                            MakeOutcome::WriteFailed});
}

// A card with a mounted file system: while a file on it is open, the file system cannot be
// unmounted nor the disk locked, so the job refuses the card and the file system stays as it
// was; once nothing is open, the job unmounts it and makes the card.
TEST_F(DeviceFaultTest, ABusyMountedCardIsRefusedAndAnIdleOneIsUnmountedAndMade) {
  if (RunCommand("command -v mke2fs && command -v e2fsck").exitCode != 0) {
    GTEST_SKIP() << "mke2fs and e2fsck (e2fsprogs) are needed";
  }
  const std::string file = MakeCardFile(dir / "card.img");
  ASSERT_FALSE(file.empty());
  CardLoop loop(file);
  ASSERT_TRUE(loop.ok()) << loop.error();
  ASSERT_EQ(RunCommand("mke2fs -q -F -t ext2 " + ShellQuote(loop.path())).exitCode, 0);
  const std::string mountPoint = dir / "mnt";
  Mount mount(mountPoint, "-t ext2 " + ShellQuote(loop.path()));
  ASSERT_TRUE(mount.ok()) << mount.error();
  const std::vector<char> headBefore = ReadBytes(loop.path(), 0, 1024);

  const std::string text = "written while quarvel ran\n";
  {
    std::ofstream busy(mount / "open.txt");
    busy << text << std::flush;
    JobResult result;
    FaultProgress progress;
    RunMake(loop.path(), result, progress, Qv8Request(), false);  // the mount holds it
    ExpectFailure(result, {kInitDiskFail}, MakeOutcome::InitDiskFailed);
    EXPECT_TRUE(IsMountPoint(mountPoint)) << "the busy file system was unmounted";
    busy << "and after it\n";
  }
  std::ifstream in(mount / "open.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text + "and after it\n");
  in.close();
  EXPECT_EQ(ReadBytes(loop.path(), 0, 1024), headBefore) << "the card's boot block changed";
  Unmount(mountPoint);
  const CommandResult fsck = RunCommand("e2fsck -fn " + ShellQuote(loop.path()));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;

  // Mounted again, nothing open: the job unmounts it and makes the card.
  Mount idle(mountPoint, "-t ext2 " + ShellQuote(loop.path()));
  ASSERT_TRUE(idle.ok()) << idle.error();
  JobResult result;
  FaultProgress progress;
  RunMake(loop.path(), result, progress, Qv8Request());
  EXPECT_EQ(result.sink.messages, std::vector<std::string>{std::string(messages::kMakeSuccess)});
  EXPECT_EQ(result.outcome, MakeOutcome::Succeeded);
  EXPECT_TRUE(result.handlesGivenBack);
  EXPECT_EQ(result.deviceFree, std::optional<bool>(true)) << "the card is still held";
  EXPECT_FALSE(IsMountPoint(mountPoint)) << "the idle file system is still mounted";
  const CommandResult dump = RunCommand("sfdisk --dump " + ShellQuote(loop.path()));
  EXPECT_NE(dump.out.find("start=      204863"), std::string::npos) << dump.out << dump.err;
}

// Without the rights to open the card's device, quarvel-cli shows the system's text and
// exits 1; the card keeps every byte.
TEST_F(DeviceFaultTest, WithoutRightsToTheDeviceTheCliShowsPermissionDenied) {
  if (RunCommand("command -v setpriv").exitCode != 0) GTEST_SKIP() << "setpriv is needed";
  const std::string file = MakeCardFile(dir / "card.img");
  ASSERT_FALSE(file.empty());
  const std::string before = Sha256Of(ShellQuote(file));
  {
    CardLoop loop(file);
    ASSERT_TRUE(loop.ok()) << loop.error();
    const CommandResult r =
        Cli(loop.path(), "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("device error: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(messages::kMakeSuccess), std::string::npos) << r.err;
  }
  EXPECT_EQ(Sha256Of(ShellQuote(file)), before) << "the card changed";
}

}  // namespace
}  // namespace quarvel
