// fuzz_sysfs: what discovery reads of the system's device tables. The input is cut at every
// "%%\n" into the texts of a small sysfs and procfs tree, built once per run in a temporary
// directory (see kSections); a section that is missing leaves its file out. Per input:
//  - the pure parsers: ParseMountInfo, ParseSwaps, DecodeMountEscapes, ParseDevNumber,
//    ParseUnsigned, IsNeverACardName, IsPlainDeviceName, MountsOnDisk;
//  - the tree readers: ListWholeDisks, FindBlockDeviceByName/ByNumber, CollectDiskMembers,
//    DescribeDisk (bus, removable flag, vendor, model), ReadDeviceNumberAttribute;
//  - LinuxStorageLayer's ListVolumes, GetDriveType and HoldsSystemFiles over that tree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>  // mkdtemp
#include <unistd.h>

#include "storage/linux/DevNumber.h"
#include "storage/linux/LinuxStorageLayer.h"
#include "storage/linux/MountTable.h"
#include "storage/linux/SysfsBlockDevices.h"
#include "storage/linux/TextFile.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

// A SATA disk sdz with one partition sdz1, reached through the device path the kernel shows,
// and an SD card reader mmcblk0 whose directory sits right under block/.
constexpr char kScsiDevice[] = "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0";
constexpr char kSdz[] = "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/block/sdz";

// The files the input's sections fill, in order.
constexpr const char* kSections[] = {
    "proc/self/mountinfo",
    "proc/swaps",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/block/sdz/dev",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/block/sdz/sdz1/dev",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/block/sdz/removable",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/model",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/vendor",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/target6:0:0/6:0:0:0/block/sdz/size",
    "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/scsi_host/host6/proc_name",
    "sys/block/mmcblk0/device/type",
    "sys/block/mmcblk0/removable",
};
constexpr std::size_t kSectionCount = std::size(kSections);
constexpr std::size_t kMountInfo = 0, kSwaps = 1, kSdzDev = 2, kSdz1Dev = 3;
// One more section past the files: a kernel name to look up.

fs::path gRoot;

void WriteFile(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void Link(const fs::path& link, const std::string& target) {
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(target, link);
}

void BuildTree() {
  // In memory where the machine has a tmpfs at /dev/shm: the tree is rewritten every input.
  std::string pattern = "/dev/shm/quarvel-fuzz-sysfs.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    pattern = (fs::temp_directory_path() / "quarvel-fuzz-sysfs.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
  }
  gRoot = pattern;
  const fs::path sdz = gRoot / kSdz;
  fs::create_directories(sdz / "sdz1");
  fs::create_directories(gRoot / kScsiDevice / "scsi_device");
  fs::create_directories(gRoot / "sys/devices/pci0000:00/0000:00:17.0/ata3/host6/scsi_host/host6");
  fs::create_directories(gRoot / "sys/block/mmcblk0/device");
  fs::create_directories(gRoot / "sys/block/mmcblk0/mmcblk0p1");
  fs::create_directories(gRoot / "proc/self");
  fs::create_directories(gRoot / "dev");
  WriteFile(sdz / "sdz1/partition", "1\n");
  WriteFile(sdz / "sdz1/start", "2048\n");
  WriteFile(gRoot / "sys/block/mmcblk0/dev", "179:0\n");
  WriteFile(gRoot / "sys/block/mmcblk0/mmcblk0p1/dev", "179:1\n");
  WriteFile(gRoot / "sys/block/mmcblk0/mmcblk0p1/partition", "1\n");
  WriteFile(gRoot / "sys/block/mmcblk0/device/name", "SD32G\n");
  fs::create_directory_symlink("../../../6:0:0:0", sdz / "device");
  Link(gRoot / "sys/block/sdz", std::string("../") + (kSdz + 4));
  Link(gRoot / "sys/dev/block/8:0", std::string("../../") + (kSdz + 4));
  Link(gRoot / "sys/dev/block/8:1", std::string("../../") + (kSdz + 4) + "/sdz1");
  Link(gRoot / "sys/dev/block/179:0", "../../block/mmcblk0");
  Link(gRoot / "sys/class/block/sdz1", std::string("../../") + (kSdz + 4) + "/sdz1");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  });
}

std::vector<std::string_view> SplitSections(std::string_view text) {
  std::vector<std::string_view> sections;
  while (true) {
    const std::size_t end = text.find("%%\n");
    sections.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 3);
  }
  return sections;
}

void CheckTextParsers(std::string_view text) {
  if (const auto number = ParseDevNumber(text)) {
    const auto again =
        ParseDevNumber(std::to_string(number->major) + ":" + std::to_string(number->minor));
    QUARVEL_FUZZ_CHECK(again && *again == *number);
  }
  if (const auto value = ParseUnsigned(text)) {
    QUARVEL_FUZZ_CHECK(ParseUnsigned(std::to_string(*value)) == value);
  }
  QUARVEL_FUZZ_CHECK(DecodeMountEscapes(text).size() <= text.size());
  const std::string trimmed = TrimWhitespace(std::string(text));
  QUARVEL_FUZZ_CHECK(trimmed.size() <= text.size());
  (void)IsNeverACardName(text);
  const bool plain = IsPlainDeviceName(text);
  QUARVEL_FUZZ_CHECK(!plain || (text != ".." && text.find('/') == std::string_view::npos));
}

void CheckTree(const std::vector<std::string_view>& sections) {
  const std::string sys = (gRoot / "sys").string();
  const std::string dev = (gRoot / "dev").string();
  const std::string proc = (gRoot / "proc").string();

  const auto mounts = ParseMountInfo(sections[kMountInfo]);
  (void)ParseSwaps(sections.size() > kSwaps ? sections[kSwaps] : std::string_view());

  const auto disks = ListWholeDisks(sys);
  QUARVEL_FUZZ_CHECK(disks == (std::vector<std::string>{"mmcblk0", "sdz"}));
  for (const auto& disk : disks) {
    const DiskMembers members = CollectDiskMembers(sys, disk);
    QUARVEL_FUZZ_CHECK(members.names.size() == 2 && members.names[0] == disk);
    const auto onDisk = MountsOnDisk(mounts, members, dev);
    QUARVEL_FUZZ_CHECK(onDisk.size() <= mounts.size());
    (void)DescribeDisk(sys, disk);
    (void)ReadDeviceNumberAttribute(sys, {disk, disk}, "size");
  }
  for (std::size_t i : {kSdzDev, kSdz1Dev}) {
    if (i >= sections.size()) break;
    if (const auto number = ParseDevNumber(sections[i])) (void)FindBlockDeviceByNumber(sys, *number);
  }
  for (const auto& mount : mounts) (void)FindBlockDeviceByNumber(sys, mount.device);

  LinuxStorageLayer layer(LinuxStorageOptions{sys, dev, proc});
  std::vector<std::string> volumes = layer.ListVolumes();
  QUARVEL_FUZZ_CHECK(volumes.size() == 2);
  if (sections.size() > kSectionCount) {
    const std::string_view name = sections[kSectionCount];
    const auto found = FindBlockDeviceByName(sys, name);
    QUARVEL_FUZZ_CHECK(!found || (IsPlainDeviceName(found->name) && IsPlainDeviceName(found->disk)));
    // Only plain names: a path would let the layer stat files of this machine.
    if (IsPlainDeviceName(name)) volumes.push_back(dev + "/" + std::string(name));
  }
  for (const auto& volume : volumes) {
    (void)layer.GetDriveType(volume);
    (void)layer.HoldsSystemFiles(volume);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BuildTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sections = SplitSections(text);
  // What each file holds now (nothing: left out); only files whose text changes are rewritten.
  static std::optional<std::string> written[kSectionCount];
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    std::optional<std::string> wanted;
    if (i < sections.size()) wanted = std::string(sections[i]);
    if (wanted == written[i]) continue;
    const fs::path file = gRoot / kSections[i];
    if (wanted) {
      WriteFile(file, *wanted);
    } else {
      std::error_code ec;
      fs::remove(file, ec);
    }
    written[i] = std::move(wanted);
  }
  CheckTextParsers(text);
  for (const auto section : sections) CheckTextParsers(section);
  CheckTree(sections);
  return 0;
}
