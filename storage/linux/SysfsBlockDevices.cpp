/*
 * Finds block devices, their attributes and their bus in a sysfs tree rooted at a caller-given
 * path. Whole disks and partitions are told apart only by whether their directory holds a
 * `partition` file. Lookups by name or by major:minor return a BlockDeviceName, which
 * DeviceDirectory turns back into a directory and ReadDeviceAttribute into trimmed attribute text.
 * Lookups and attribute reads check caller-given kernel names with IsPlainDeviceName before
 * joining them into paths. DetectBusType and DescribeDisk resolve a disk's canonical path and
 * inspect its host directories and attributes to classify it; file-system errors read as "not
 * found" or as an empty value.
 */
#include "storage/linux/SysfsBlockDevices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "storage/linux/TextFile.h"

namespace quarvel {
namespace fs = std::filesystem;

namespace {

// The error_code overload turns a permission or I/O error into false instead of an exception.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Sub-directory names of `directory`, sorted; none when it cannot be read.
std::vector<std::string> EntryNames(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // Stops at the first iteration error and returns the names gathered before it, sorted.
  fs::directory_iterator it(directory, ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Lowercase(std::string text) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The resolved path of a whole disk relative to the resolved sysfs root:
// "/devices/pci0000:00/.../host6/target6:0:0/6:0:0:0/block/sdb".
std::optional<std::string> ResolvedDevicePath(const std::string& sysfsRoot,
                                              const std::string& disk, std::string& rootOut) {
  std::error_code ec;
  // Both paths are canonicalised so that symlinks in either are compared as the real paths they
  // resolve to.
  const fs::path root = fs::canonical(sysfsRoot, ec);
  if (ec) return std::nullopt;
  const fs::path device = fs::canonical(sysfsRoot + "/block/" + disk, ec);
  if (ec) return std::nullopt;
  // A root that resolves to "/" becomes empty, so the prefix test below is "/" rather than "//".
  const std::string rootText = root.string() == "/" ? std::string() : root.string();
  const std::string deviceText = device.string();
  // Root "/sys" and a device resolving to "/sys/devices/x/block/sdb" give "/devices/x/block/sdb";
  // a device resolving outside the root gives nothing.
  if (!StartsWith(deviceText, rootText + "/")) return std::nullopt;
  rootOut = rootText;
  return deviceText.substr(rootText.size());
}

BusType ScsiHostBus(const std::string& resolvedRoot, const std::string& relPath) {
  // The SCSI host is the "hostN" component of the path.
  std::size_t pos = 0;
  // Tries each "/host" occurrence in turn; the first one that is "host" plus digits decides the
  // result, and later ones are never looked at.
  while ((pos = relPath.find("/host", pos)) != std::string::npos) {
    const std::size_t nameStart = pos + 1;
    // A host component at the end of the path has no following '/', so npos is clamped to the path
    // length.
    const std::size_t nameEnd = std::min(relPath.find('/', nameStart), relPath.size());
    const std::string hostName = relPath.substr(nameStart, nameEnd - nameStart);
    // "host6" leaves "6"; a bare "host" leaves an empty string, which AllDigits rejects.
    if (AllDigits(std::string_view(hostName).substr(4))) {
      const std::string hostDir = resolvedRoot + relPath.substr(0, nameEnd);
      // Transport-class directories under the host are checked before any guess from the driver
      // name, so a SAS, Fibre Channel or iSCSI host wins even if its driver name mentions ata.
      if (Exists(hostDir + "/sas_host")) return BusType::Sas;
      if (Exists(hostDir + "/fc_host")) return BusType::Fibre;
      if (Exists(hostDir + "/iscsi_host")) return BusType::Iscsi;
      if (relPath.find("/usb") != std::string::npos) return BusType::Usb;
      const std::string procName = Lowercase(
          TrimWhitespace(ReadTextFile(hostDir + "/scsi_host/" + hostName + "/proc_name", 4096)
                             .value_or(std::string())));
      // "ahci" and names containing "sata" are tested before the broader "ata" match below, which
      // would otherwise claim them.
      if (procName == "ahci" || procName.find("sata") != std::string::npos) return BusType::Sata;
      if (relPath.find("/ata") != std::string::npos || procName.find("ata") != std::string::npos) {
        return BusType::Ata;
      }
      // A numbered host with none of the signs above counts as plain SCSI.
      return BusType::Scsi;
    }
    pos = nameEnd;
  }
  return BusType::Unknown;
}

}  // namespace

bool IsPlainDeviceName(std::string_view name) {
  // The NUL check matters because a path string holding '\0' would be cut short when passed
  // through c_str() to the C file functions.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> ListWholeDisks(const std::string& sysfsRoot) {
  std::vector<std::string> disks;
  for (auto& name : EntryNames(sysfsRoot + "/block")) {
    // A `partition` file that cannot be checked counts as absent, since Exists reads errors as
    // false, so such an entry is listed as a whole disk.
    if (!Exists(sysfsRoot + "/block/" + name + "/partition")) disks.push_back(std::move(name));
  }
  return disks;
}

std::vector<std::string> ListPartitions(const std::string& sysfsRoot, const std::string& disk) {
  std::vector<std::string> partitions;
  if (!IsPlainDeviceName(disk)) return partitions;
  const std::string diskDir = sysfsRoot + "/block/" + disk;
  for (auto& name : EntryNames(diskDir)) {
    if (Exists(diskDir + "/" + name + "/partition")) partitions.push_back(std::move(name));
  }
  return partitions;
}

std::optional<BlockDeviceName> FindBlockDeviceByName(const std::string& sysfsRoot,
                                                     std::string_view name) {
  if (!IsPlainDeviceName(name)) return std::nullopt;
  const std::string text(name);
  const std::string wholeDir = sysfsRoot + "/block/" + text;
  // A whole disk is a directory directly under block with no `partition` file; its name and disk
  // are then the same.
  if (Exists(wholeDir) && !Exists(wholeDir + "/partition")) return BlockDeviceName{text, text};
  // A partition: <root>/class/block/<name> points into its disk's directory; a tree without
  // the class links is searched disk by disk.
  std::error_code ec;
  // Canonicalising class/block/<name> lands in the partition's own directory, whose parent is the
  // holding disk's directory: ".../block/sdb/sdb1" gives disk "sdb".
  const fs::path classEntry = fs::canonical(sysfsRoot + "/class/block/" + text, ec);
  if (!ec && Exists((classEntry / "partition").string())) {
    const std::string disk = classEntry.parent_path().filename().string();
    // The result is returned only when <root>/block/<disk>/<name>/partition really exists, so the
    // resolved parent is confirmed against the block tree.
    if (IsPlainDeviceName(disk) && Exists(sysfsRoot + "/block/" + disk + "/" + text + "/partition")) {
      return BlockDeviceName{text, disk};
    }
  }
  // Fallback for trees without class links: scans whole disks in sorted order and returns the
  // first one that holds the name as a partition.
  for (const auto& disk : ListWholeDisks(sysfsRoot)) {
    if (Exists(sysfsRoot + "/block/" + disk + "/" + text + "/partition")) {
      return BlockDeviceName{text, disk};
    }
  }
  return std::nullopt;
}

std::optional<BlockDeviceName> FindBlockDeviceByNumber(const std::string& sysfsRoot,
                                                       DevNumber number) {
  std::error_code ec;
  // <root>/dev/block/M:m is resolved to the device's own directory, whose last component is the
  // kernel name.
  const fs::path target = fs::canonical(sysfsRoot + "/dev/block/" + std::to_string(number.major) +
                                            ":" + std::to_string(number.minor),
                                        ec);
  if (ec) return std::nullopt;
  const std::string name = target.filename().string();
  if (Exists((target / "partition").string())) {
    // For a partition the parent directory is the disk, so ".../block/sdb/sdb1" gives {"sdb1",
    // "sdb"}.
    const std::string disk = target.parent_path().filename().string();
    if (!IsPlainDeviceName(disk) || !IsPlainDeviceName(name)) return std::nullopt;
    return BlockDeviceName{name, disk};
  }
  if (!IsPlainDeviceName(name)) return std::nullopt;
  return BlockDeviceName{name, name};
}

std::string DeviceDirectory(const std::string& sysfsRoot, const BlockDeviceName& device) {
  if (device.isPartition()) return sysfsRoot + "/block/" + device.disk + "/" + device.name;
  return sysfsRoot + "/block/" + device.name;
}

std::optional<std::string> ReadDeviceAttribute(const std::string& sysfsRoot,
                                               const BlockDeviceName& device,
                                               const std::string& attribute) {
  // Both names are checked because DeviceDirectory joins them into the path. The attribute itself
  // may contain '/', as in "device/model", and at most 64 KiB of it is read.
  if (!IsPlainDeviceName(device.name) || !IsPlainDeviceName(device.disk)) return std::nullopt;
  auto text = ReadTextFile(DeviceDirectory(sysfsRoot, device) + "/" + attribute, 64 * 1024);
  if (!text) return std::nullopt;
  return TrimWhitespace(*text);
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Digits only after trimming: "123\n" gives 123 and " 7 " gives 7, while "", "-1" and "1 2" give
  // nothing.
  if (!AllDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keeps value*10+digit from passing UINT64_MAX. With value 1844674407370955161 and a last
    // digit of 5 the bound (UINT64_MAX-5)/10 is equal, so 18446744073709551615 is accepted; a last
    // digit of 6 lowers the bound by one, so 18446744073709551616 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> ReadDeviceNumberAttribute(const std::string& sysfsRoot,
                                                       const BlockDeviceName& device,
                                                       const std::string& attribute) {
  const auto text = ReadDeviceAttribute(sysfsRoot, device, attribute);
  if (!text) return std::nullopt;
  return ParseUnsigned(*text);
}

DiskMembers CollectDiskMembers(const std::string& sysfsRoot, const std::string& disk) {
  DiskMembers members;
  if (!IsPlainDeviceName(disk)) return members;
  // The disk comes first, then its partitions in name order.
  std::vector<BlockDeviceName> devices{{disk, disk}};
  for (const auto& partition : ListPartitions(sysfsRoot, disk)) devices.push_back({partition, disk});
  for (const auto& device : devices) {
    // Every name is kept even when its `dev` attribute is missing or malformed, so names and
    // numbers can differ in length and are not paired by index.
    members.names.push_back(device.name);
    const auto dev = ReadDeviceAttribute(sysfsRoot, device, "dev");
    if (!dev) continue;
    if (const auto number = ParseDevNumber(*dev)) members.numbers.push_back(*number);
  }
  return members;
}

bool IsNeverACardName(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"loop", "ram", "zram", "sr", "dm-",
                                                   "md",   "nbd", "fd"};
  for (const auto prefix : kPrefixes) {
    // Plain prefix tests: any name starting with one of these, such as "md0" or "sr1", is
    // excluded.
    if (StartsWith(name, prefix)) return true;
  }
  // eMMC hardware partitions: mmcblkNbootM, mmcblkNrpmb.
  if (StartsWith(name, "mmcblk")) {
    // "mmcblk0boot1" and "mmcblk0rpmb" give true. "mmcblk0", "mmcblk0p1", "mmcblk0boot" (no number
    // after boot) and "mmcblkboot0" (no disk number) all end up false.
    std::string_view rest = name.substr(6);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    if (rest == "rpmb") return true;
    if (StartsWith(rest, "boot") && AllDigits(rest.substr(4))) return true;
  }
  return false;
}

BusType DetectBusType(const std::string& sysfsRoot, const std::string& disk) {
  if (!IsPlainDeviceName(disk)) return BusType::Unknown;
  std::string resolvedRoot;
  const auto relPath = ResolvedDevicePath(sysfsRoot, disk, resolvedRoot);
  if (!relPath) return BusType::Unknown;
  // A "/usb" anywhere in the resolved path is taken first, so a USB-attached drive that shows up
  // behind a SCSI host still reports Usb.
  if (relPath->find("/usb") != std::string::npos) return BusType::Usb;
  const BusType scsi = ScsiHostBus(resolvedRoot, *relPath);
  if (scsi != BusType::Unknown) return scsi;
  if (StartsWith(disk, "nvme") || relPath->find("/nvme") != std::string::npos) {
    return BusType::Nvme;
  }
  if (StartsWith(disk, "mmcblk") || relPath->find("/mmc_host/") != std::string::npos) {
    const auto type = ReadDeviceAttribute(sysfsRoot, {disk, disk}, "device/type");
    // An unreadable `type` attribute compares unequal to "SD", so the disk is reported as Mmc.
    if (type == "SD") return BusType::Sd;
    return BusType::Mmc;
  }
  if (StartsWith(disk, "vd") || relPath->find("/virtio") != std::string::npos) {
    return BusType::Virtual;
  }
  return BusType::Unknown;
}

std::string ReadVendor(const std::string& sysfsRoot, const std::string& disk) {
  return ReadDeviceAttribute(sysfsRoot, {disk, disk}, "device/vendor").value_or(std::string());
}

std::string ReadModel(const std::string& sysfsRoot, const std::string& disk) {
  if (auto model = ReadDeviceAttribute(sysfsRoot, {disk, disk}, "device/model")) return *model;
  // Falls back to `device/name` when there is no `device/model`; with neither, the model is an
  // empty string.
  return ReadDeviceAttribute(sysfsRoot, {disk, disk}, "device/name").value_or(std::string());
}

StorageDescriptor DescribeDisk(const std::string& sysfsRoot, const std::string& disk) {
  StorageDescriptor descriptor;
  descriptor.busType = DetectBusType(sysfsRoot, disk);
  // Only the exact trimmed text "1" counts as removable; a missing attribute gives false.
  descriptor.removableMedia = ReadDeviceAttribute(sysfsRoot, {disk, disk}, "removable") == "1";
  descriptor.vendor = ReadVendor(sysfsRoot, disk);
  descriptor.model = ReadModel(sysfsRoot, disk);
  return descriptor;
}

}  // namespace quarvel
