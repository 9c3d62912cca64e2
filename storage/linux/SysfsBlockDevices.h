#pragma once
// The block devices the kernel shows under <sysfsRoot>/block: whole disks, their partitions,
// their attributes and the bus they hang on. Every function takes the sysfs root, so that
// tests point it at a fixture tree; names that could leave the tree ("..", "a/b") are
// refused, and a missing or malformed attribute reads as nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/StorageRecords.h"
#include "storage/linux/DevNumber.h"
#include "storage/linux/MountTable.h"

namespace quarvel {

// A block device known to sysfs: its kernel name and that of the whole disk holding it
// (the same name for a whole disk).
struct BlockDeviceName {
  std::string name;
  std::string disk;
  bool isPartition() const { return name != disk; }
  friend bool operator==(const BlockDeviceName&, const BlockDeviceName&) = default;
};

// A kernel name sysfs could hold: not empty, not "." or "..", no '/'.
bool IsPlainDeviceName(std::string_view name);

// Whole disks (entries of <sysfsRoot>/block without a `partition` file), sorted by name.
std::vector<std::string> ListWholeDisks(const std::string& sysfsRoot);

// Partitions of a whole disk (its sub-directories with a `partition` file), sorted by name.
std::vector<std::string> ListPartitions(const std::string& sysfsRoot, const std::string& disk);

// The device of that kernel name, whole disk or partition.
std::optional<BlockDeviceName> FindBlockDeviceByName(const std::string& sysfsRoot,
                                                     std::string_view name);
// The device of that major:minor (<sysfsRoot>/dev/block/M:m).
std::optional<BlockDeviceName> FindBlockDeviceByNumber(const std::string& sysfsRoot,
                                                       DevNumber number);

// The sysfs directory of a device ("<root>/block/sdb" or "<root>/block/sdb/sdb1").
std::string DeviceDirectory(const std::string& sysfsRoot, const BlockDeviceName& device);

// An attribute file of the device directory ("size", "removable", "device/model"), trimmed.
std::optional<std::string> ReadDeviceAttribute(const std::string& sysfsRoot,
                                               const BlockDeviceName& device,
                                               const std::string& attribute);
std::optional<std::uint64_t> ReadDeviceNumberAttribute(const std::string& sysfsRoot,
                                                       const BlockDeviceName& device,
                                                       const std::string& attribute);

// "123\n" -> 123; nothing for anything else.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);

// The disk and all its partitions, by `dev` number and by name.
DiskMembers CollectDiskMembers(const std::string& sysfsRoot, const std::string& disk);

// Kernel names of devices that are never a card: loop, ram, zram, optical (sr), device
// mapper, md, nbd, floppy, and the boot and RPMB areas of an eMMC.
bool IsNeverACardName(std::string_view name);

// The bus of a whole disk, found from its resolved sysfs path and subsystem the way lsblk
// finds its TRAN column.
BusType DetectBusType(const std::string& sysfsRoot, const std::string& disk);

// What the storage-property query reports for a whole disk: bus, removable flag, vendor and
// model strings (SCSI vendor/model, MMC name), trimmed.
StorageDescriptor DescribeDisk(const std::string& sysfsRoot, const std::string& disk);

// Vendor and model strings of a whole disk (SCSI vendor/model, MMC name), trimmed.
std::string ReadVendor(const std::string& sysfsRoot, const std::string& disk);
std::string ReadModel(const std::string& sysfsRoot, const std::string& disk);

}  // namespace quarvel
