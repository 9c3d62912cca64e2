// Writes a 64 MiB image onto a virtual card with the sector image writer and, in the same run,
// the same bytes with `dd bs=512K conv=notrunc,fsync` to the same kind of file, and prints
// the throughput ratio and the writer's peak memory above the process's baseline.
// A benchmark, not a test.
//
//   write_bench [--dir DIR]      (default: /tmp)

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/BenchSupport.h"
#include "make/SectorImageWriter.h"
#include "storage/linux/LinuxStorageLayer.h"

using namespace quarvel;
using namespace quarvel::bench;

namespace {

// Drops ordinary messages and prints device errors and other errors on standard error, so a timed
// run shows only what went wrong.
class QuietSink final : public MessageSink {
 public:
  void ShowMessage(std::string_view) override {}
  void ShowDeviceError(std::string_view text) override { std::fprintf(stderr, "%.*s\n", int(text.size()), text.data()); }
  void ShowError(std::string_view text) override { ShowDeviceError(text); }
};

// The 64 MiB image is 67,108,864 bytes on a 1 GiB card file; it starts at sector 63, so dd seeks
// 63 × 512 = 32,256 bytes to put its copy at the same offset.
constexpr std::uint64_t kImageBytes = 64ULL << 20;
constexpr std::uint64_t kCardBytes = 1ULL << 30;
constexpr std::uint32_t kStartSector = 63;

// Removes any old file, creates an empty one and extends it to `size`, which leaves it sparse; it
// returns true in every case, because filesystem failures come out as std::filesystem exceptions.
bool MakeSparse(const std::string& path, std::uint64_t size) {
  std::filesystem::remove(path);
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
  return true;
}

// Returns the seconds WriteImage took, or -1 when opening the volume, its disk extent or the
// physical drive fails, or when the write fails.
double WriteWithQuarvel(const std::string& card, const std::string& image, bool verify) {
  LinuxStorageLayer storage;
  QuietSink sink;
  DeviceHandle volume = kNoHandle, drive = kNoHandle;
  DiskExtent extent;
  // The order matters: the volume's extent supplies the disk number needed to open the drive.
  if (!storage.OpenVolume(card, volume) || !storage.GetVolumeDiskExtents(volume, extent) ||
      !storage.OpenPhysicalDrive(extent.diskNumber, drive)) {
    return -1;
  }
  const auto start = Clock::now();
  const bool ok = WriteImage(storage, sink, drive, image, kStartSector, PlacementRule::Plain,
                             ImageWriteOptions{verify, nullptr});
  // Only the write is timed: opening and closing the handles fall outside the measured span.
  const double seconds = SecondsSince(start);
  (void)storage.Close(drive);
  (void)storage.Close(volume);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  if (argc == 3 && std::string(argv[1]) == "--dir") dir = argv[2];
  const std::string image = dir + "/write_bench.img";
  const std::string cardQ = dir + "/write_bench_quarvel.card";
  const std::string cardD = dir + "/write_bench_dd.card";
  // A negative result from TimeCommand counts as failure and ends the run before anything is
  // measured.
  if (TimeCommand("head -c " + std::to_string(kImageBytes) + " /dev/urandom > " + image) < 0) return 1;

  // The baseline is taken after the image exists and before any writer run, so the printed figure
  // is how far the peak rose during the runs.
  const long baseline = PeakRssKiB();
  // The 1e9-second start values let the first run's results replace them through std::min.
  double quarvel = 1e9, quarvelVerified = 1e9, dd = 1e9;
  for (int run = 0; run < 3; ++run) {  // best of three for each side
    MakeSparse(cardQ, kCardBytes);
    MakeSparse(cardD, kCardBytes);
    const double q = WriteWithQuarvel(cardQ, image, false);
    // The card is recreated before the verified write, so both writer runs start from an empty
    // sparse file.
    MakeSparse(cardQ, kCardBytes);
    const double qv = WriteWithQuarvel(cardQ, image, true);
    const double d = TimeCommand("dd if=" + image + " of=" + cardD + " bs=512K seek=" +
                                 std::to_string(kStartSector * 512) +
                                 " oflag=seek_bytes conv=notrunc,fsync status=none");
    // Any failed run ends the program with status 1 and leaves the files in place.
    if (q < 0 || qv < 0 || d < 0) return 1;
    quarvel = std::min(quarvel, q);
    quarvelVerified = std::min(quarvelVerified, qv);
    dd = std::min(dd, d);
  }
  const long peakAbove = PeakRssKiB() - baseline;
  const double mib = static_cast<double>(kImageBytes) / (1 << 20);
  std::printf("write 64 MiB image to a virtual card (best of 3)\n");
  std::printf("  quarvel writer:            %.3f s  %.0f MiB/s\n", quarvel, mib / quarvel);
  std::printf("  quarvel writer + verify:   %.3f s  %.0f MiB/s\n", quarvelVerified, mib / quarvelVerified);
  std::printf("  dd bs=512K conv=fsync:     %.3f s  %.0f MiB/s\n", dd, mib / dd);
  // dd's time over quarvel's time equals quarvel's throughput over dd's; dd at 0.50 s and quarvel
  // at 0.55 s give 0.91.
  std::printf("  throughput ratio quarvel/dd: %.2f (target >= 0.9)\n", dd / quarvel);
  std::printf("  peak memory above baseline: %.1f MiB (target <= 8 MiB)\n", static_cast<double>(peakAbove) / 1024.0);
  std::filesystem::remove(image);
  std::filesystem::remove(cardQ);
  std::filesystem::remove(cardD);
  return 0;
}
