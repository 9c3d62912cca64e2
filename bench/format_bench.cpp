// Formats sparse virtual cards with FormatCard and, on a second image with the same MBR,
// with `mkfs.fat -F 32 --offset 204863 -s <same> -h 204863`, each followed by a flush, and
// prints the time ratio and the peak memory of both. A benchmark, not a test: it passes or
// fails nothing.
//
//   format_bench [--dir DIR] [SIZE_GIB ...]     (default: 32 1024, in /tmp)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/CardFormatter.h"
#include "storage/Fat32Layout.h"
#include "storage/MbrWriter.h"
#include "storage/linux/LinuxStorageLayer.h"

// The process environment, handed to the spawned mkfs.fat.
extern char** environ;

namespace {

using quarvel::DeviceHandle;
using Clock = std::chrono::steady_clock;

// Partition start in 512-byte sectors: 204,863 × 512 = 104,889,856 bytes into the image.
constexpr std::uint64_t kStartSector = 204'863;
constexpr std::uint32_t kSectorBytes = 512;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Replaces any old image with a sparse file of `bytes` bytes whose MBR holds one entry of type
// 0x0B covering everything after the start sector; false on any failed step.
bool MakeCard(const std::string& path, std::uint64_t bytes) {
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  quarvel::DriveLayout layout;
  layout.signature = 99999;
  quarvel::PartitionEntry entry;
  entry.startingOffset = static_cast<std::int64_t>(kStartSector * kSectorBytes);
  // For 32 GiB: 34,359,738,368 - 104,889,856 = 34,254,848,512 bytes.
  entry.partitionLength = static_cast<std::int64_t>(bytes - kStartSector * kSectorBytes);
  entry.partitionType = 0x0B;
  layout.entries.push_back(entry);
  const std::vector<std::uint8_t> mbr = quarvel::BuildMbr(layout, kSectorBytes);
  // ftruncate makes the file its full size without writing data; a short MBR write counts as a
  // failure, and the descriptor is closed either way.
  const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
                  ::pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Opens the image as a volume, finds its disk number from the volume's extents, opens that drive,
// closes the volume and formats the drive with the default options.
bool FormatWithQuarvel(const std::string& path) {
  quarvel::LinuxStorageLayer layer(quarvel::LinuxStorageOptions{});
  DeviceHandle volume = quarvel::kNoHandle;
  DeviceHandle drive = quarvel::kNoHandle;
  quarvel::DiskExtent extent;
  if (!layer.OpenVolume(path, volume).ok() || !layer.GetVolumeDiskExtents(volume, extent).ok() ||
      !layer.OpenPhysicalDrive(extent.diskNumber, drive).ok())
    return false;
  (void)layer.Close(volume);
  const bool ok = quarvel::FormatCard(layer, drive, quarvel::FormatOptions{});  // flushes
  (void)layer.Close(drive);
  return ok;
}

// Runs mkfs.fat, then fsyncs the image; `peakKiB` is the child's peak resident size.
bool FormatWithMkfs(const std::string& path, std::uint32_t sectorsPerCluster, long& peakKiB) {
  // -F 32 asks for FAT32, --offset and -h both take the partition's start sector, and -s the
  // cluster size that PlanFat32 chose for the card.
  const std::string s = std::to_string(sectorsPerCluster);
  const std::string offset = "--offset=" + std::to_string(kStartSector);
  const std::string hidden = std::to_string(kStartSector);
  std::vector<std::string> args = {"mkfs.fat", "-F", "32", offset, "-s", s, "-h", hidden, path};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must stay alive until the spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null; its errors still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for mkfs.fat.
  const int spawned = ::posix_spawnp(&pid, "mkfs.fat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage{};
  // wait4 also collects the child's resource usage; a failed wait or a nonzero exit leaves
  // `peakKiB` untouched.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  // ru_maxrss is in KiB on Linux.
  peakKiB = usage.ru_maxrss;
  // Syncs the image so mkfs.fat's time includes the flush, as FormatCard's does.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Peak resident size of this process since it started, in KiB.
long OwnPeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  std::vector<std::uint64_t> sizesGiB;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A trailing "--dir" with no value is read as a size instead.
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      // A text that is not a number parses as 0.
      sizesGiB.push_back(std::strtoull(arg.c_str(), nullptr, 10));
    }
  }
  if (sizesGiB.empty()) sizesGiB = {32, 1024};
  // Taken before any card is made, so the final line can show the process's own starting size.
  const long baselineKiB = OwnPeakKiB();

  std::printf("%-10s %8s %12s %12s %8s %14s %14s\n", "card", "cluster", "quarvel s", "mkfs.fat s",
              "ratio", "quarvel KiB", "mkfs.fat KiB");
  int failures = 0;
  for (const std::uint64_t gib : sizesGiB) {
    // 32 GiB is 32 << 30 = 34,359,738,368 bytes.
    const std::uint64_t bytes = gib << 30;
    const std::string ours = dir + "/format_bench_quarvel.img";
    const std::string theirs = dir + "/format_bench_mkfs.img";
    quarvel::Fat32Request request;
    request.partitionStartSector = kStartSector;
    // For 32 GiB: 67,108,864 - 204,863 = 66,904,001 sectors.
    request.partitionSectors = bytes / kSectorBytes - kStartSector;
    quarvel::Fat32Plan plan;
    // The plan supplies mkfs.fat's cluster size and the printed cluster column; a failed plan or
    // image skips this size.
    if (quarvel::PlanFat32(request, plan) != quarvel::Fat32PlanError::None ||
        !MakeCard(ours, bytes) || !MakeCard(theirs, bytes)) {
      std::fprintf(stderr, "%llu GiB: cannot set up the cards in %s\n",
                   static_cast<unsigned long long>(gib), dir.c_str());
      ++failures;
      continue;
    }
    // mkfs.fat first: a spawned child's peak starts at this process's resident size, so
    // it is measured before FormatCard has run.
    long mkfsPeak = 0;
    const auto t1 = Clock::now();
    const bool mkfsOk = FormatWithMkfs(theirs, plan.sectorsPerCluster, mkfsPeak);
    const double mkfsSeconds = Seconds(t1);
    const auto t0 = Clock::now();
    const bool oursOk = FormatWithQuarvel(ours);
    const double oursSeconds = Seconds(t0);
    // A whole-process peak, so each size reports at least the peak of any size before it.
    const long oursPeak = OwnPeakKiB();
    // Both images are removed before the results are checked, so a failure leaves no files behind.
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    if (!oursOk || !mkfsOk) {
      // When both formats fail, only FormatCard is named.
      std::fprintf(stderr, "%llu GiB: %s failed\n", static_cast<unsigned long long>(gib),
                   oursOk ? "mkfs.fat" : "FormatCard");
      ++failures;
      continue;
    }
    // A ratio above 1 means FormatCard took longer than mkfs.fat.
    std::printf("%6llu GiB %8u %12.4f %12.4f %8.3f %14ld %14ld\n",
                static_cast<unsigned long long>(gib), plan.ClusterBytes(), oursSeconds, mkfsSeconds,
                oursSeconds / mkfsSeconds, oursPeak, mkfsPeak);
  }
  std::printf("ratio = quarvel time / mkfs.fat time, both including the flush\n"
              "KiB = peak resident size; this process before any format: %ld KiB, and a child's\n"
              "peak is never reported below its parent's size when it was spawned\n",
              baselineKiB);
  // Exit status 1 when any size failed to set up or format.
  return failures == 0 ? 0 : 1;
}
