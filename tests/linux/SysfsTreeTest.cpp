// The drives present, their type, bus and system use, read from a fixture sysfs/proc tree
// laid out the way the kernel lays out its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "LinuxTestTools.h"
#include "storage/linux/LinuxStorageLayer.h"
#include "storage/linux/SysfsBlockDevices.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using linuxtest::TempDir;
using linuxtest::WriteText;

// One partition: dev is its major:minor text, and number is written to its partition file.
struct FakePartition {
  std::string name;
  std::string dev;
  unsigned number;
};

// One whole disk; removable is the text of its removable file, "0" or "1".
struct FakeDisk {
  std::string name;
  std::string parent;  // device directory under sys/devices that holds block/<name>
  std::string dev;
  std::string removable;
  std::map<std::string, std::string> deviceFiles;  // files of the parent device
  std::string procName;                            // SCSI host driver, when under a hostN
  std::vector<FakePartition> partitions;
};

// One of each kind of disk the layer has to tell apart.
const std::vector<FakeDisk>& Disks() {
  // Some vendor and model texts carry trailing spaces and a newline that the expected descriptors
  // below do not have. The SCSI host driver decides the expected bus: usb-storage gives Usb, ahci
  // and sata_nv give Sata, pata_jmicron gives Ata and mptspi gives Scsi. The mmcblk1 boot and rpmb
  // devices share mmcblk1's parent directory.
  static const std::vector<FakeDisk> disks = {
      {"sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "8:16", "1",
       {{"vendor", "Generic "}, {"model", "SD/MMC Reader   \n"}}, "usb-storage",
       {{"sdb1", "8:17", 1}}},
      {"sdc", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0", "8:32", "1",
       {{"vendor", "Generic"}, {"model", "Card Reader"}}, "usb-storage", {}},
      {"sdd", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0", "8:48", "1",
       {{"vendor", "ATA     "}, {"model", "Hot Swap Bay"}}, "ahci", {}},
      {"sde", "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host8/target8:0:0/8:0:0:0", "8:64", "0",
       {{"vendor", "WD"}, {"model", "Elements"}}, "usb-storage", {}},
      {"sda", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "8:0", "0",
       {{"vendor", "ATA"}, {"model", "Data Disk"}}, "ahci", {{"sda1", "8:1", 1}}},
      {"sdaa", "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0", "65:160", "0",
       {{"vendor", "ATA"}, {"model", "Home Disk"}}, "sata_nv", {{"sdaa1", "65:161", 1}}},
      {"sdg", "pci0000:00/0000:00:1f.1/ata5/host4/target4:0:0/4:0:0:0", "8:96", "0",
       {{"vendor", "ATA"}, {"model", "Old Disk"}}, "pata_jmicron",
       {{"sdg1", "8:97", 1}, {"sdg2", "8:98", 2}}},
      {"sdh", "pci0000:00/0000:00:10.0/host9/target9:0:0/9:0:0:0", "8:112", "0",
       {{"vendor", "VMware"}, {"model", "Virtual disk"}}, "mptspi", {}},
      {"nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:0", "0",
       {{"model", "Samsung SSD 980"}}, "", {{"nvme0n1p1", "259:1", 1}, {"nvme0n1p2", "259:2", 2}}},
      {"mmcblk0", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa", "179:0", "0",
       {{"type", "SD"}, {"name", "SC32G"}}, "", {{"mmcblk0p1", "179:1", 1}}},
      {"mmcblk1", "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001", "179:32", "0",
       {{"type", "MMC"}, {"name", "DG4016"}}, "", {}},
      {"mmcblk1boot0", "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001", "179:64", "0", {}, "", {}},
      {"mmcblk1boot1", "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001", "179:96", "0", {}, "", {}},
      {"mmcblk1rpmb", "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001", "179:128", "0", {}, "", {}},
      {"vda", "pci0000:00/0000:00:02.0/virtio1", "254:0", "0", {{"vendor", "0x1af4"}}, "", {}},
      {"loop1", "virtual", "7:1", "0", {}, "", {}},
      {"loop10", "virtual", "7:10", "0", {}, "", {}},
      {"sr0", "pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0", "11:0", "1",
       {{"vendor", "HL-DT-ST"}, {"model", "DVDRAM"}}, "ahci", {}},
      {"zram0", "virtual", "252:0", "0", {}, "", {}},
  };
  return disks;
}

// Mounts: sdb1 on a media directory (not the system's), the NVMe disk's root by number
// only, /home from sdaa1 on btrfs (0:NN, found by name), /var from loop10; sdg2 swaps.
constexpr const char* kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "30 27 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
    "31 27 0:45 /@home /home rw - btrfs /dev/sdaa1 rw\n"
    "32 27 7:10 / /var rw - ext4 /dev/loop10 rw\n"
    "33 27 8:17 / /media/user/CARD rw - vfat /dev/sdb1 rw\n"
    "34 27 0:46 / /tmp rw - tmpfs tmpfs rw\n";
// sdg2 is an active swap area, which makes sdg a system disk; the parser skips the header line.
constexpr const char* kSwaps =
    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
    "/dev/sdg2                               partition\t8388604\t\t0\t\t-2\n";

// Builds the fixture tree under a fresh temporary directory for each test; Options() points the
// layer at its sys, dev and proc roots.
class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means no temporary directory was made, and the test stops before writing
    // anything.
    ASSERT_FALSE(dir_.path().empty());
    for (const auto& disk : Disks()) AddDisk(disk);
    WriteText(dir_ / "proc/self/mountinfo", kMountInfo);
    WriteText(dir_ / "proc/swaps", kSwaps);
    // dev/ stays empty: paths under it only name disks, and the cases below hold with no device
    // nodes there.
    fs::create_directories(dir_ / "dev");
  }

  // Mirrors the kernel layout. The disk's directory sits at sys/devices/<parent>/block/<name> and
  // holds dev, removable and size; sys/block and sys/dev/block link to it.
  void AddDisk(const FakeDisk& disk) {
    const std::string parent = dir_ / ("sys/devices/" + disk.parent);
    const std::string blockDir = parent + "/block/" + disk.name;
    fs::create_directories(blockDir);
    WriteText(blockDir + "/dev", disk.dev + "\n");
    WriteText(blockDir + "/removable", disk.removable + "\n");
    WriteText(blockDir + "/size", "62333952\n");
    // device points two levels up, back to the parent: .../6:0:0:0/block/sdb/device resolves to
    // .../6:0:0:0. Disks under virtual get no such link.
    if (disk.parent != "virtual") fs::create_directory_symlink("../..", blockDir + "/device");
    for (const auto& [file, text] : disk.deviceFiles) WriteText(parent + "/" + file, text);
    if (!disk.procName.empty()) {
      // The host directory is the parent cut before /target, for sdb .../2-1:1.0/host6, and its
      // proc_name goes under scsi_host/host6.
      const auto hostEnd = disk.parent.find("/target");
      const std::string hostDir = dir_ / ("sys/devices/" + disk.parent.substr(0, hostEnd));
      const std::string host = fs::path(hostDir).filename().string();
      WriteText(hostDir + "/scsi_host/" + host + "/proc_name", disk.procName + "\n");
    }
    Link(blockDir, dir_ / ("sys/block/" + disk.name));
    Link(blockDir, dir_ / ("sys/dev/block/" + disk.dev));
    for (const auto& partition : disk.partitions) {
      // Partitions are subdirectories of their disk's directory, each starting at 2048 with 1024
      // sectors. They are linked from sys/class/block and sys/dev/block, but not from sys/block.
      const std::string partDir = blockDir + "/" + partition.name;
      WriteText(partDir + "/partition", std::to_string(partition.number) + "\n");
      WriteText(partDir + "/dev", partition.dev + "\n");
      WriteText(partDir + "/start", "2048\n");
      WriteText(partDir + "/size", "1024\n");
      Link(partDir, dir_ / ("sys/class/block/" + partition.name));
      Link(partDir, dir_ / ("sys/dev/block/" + partition.dev));
    }
  }

  static void Link(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    // The target is made relative to the link's own directory, for example sys/block/sdb →
    // ../devices/…/block/sdb, so the tree resolves wherever the temporary directory is.
    fs::create_directory_symlink(fs::relative(target, fs::path(link).parent_path()), link);
  }

  LinuxStorageOptions Options() const {
    // Aggregate order: the sysfs, dev and proc roots.
    return {dir_ / "sys", dir_ / "dev", dir_ / "proc"};
  }
  // Only builds a path; the node itself is never created.
  std::string Dev(const std::string& name) const { return dir_ / ("dev/" + name); }

  TempDir dir_;
};

TEST_F(SysfsTree, ListsWholeDisksInNameOrder) {
  LinuxStorageLayer layer(Options());
  std::vector<std::string> expected;
  // Every whole disk, loop, zram and sr0 included, but no partition, in plain string order: loop1
  // before loop10, and sda before sdaa before sdb.
  for (const char* name : {"loop1", "loop10", "mmcblk0", "mmcblk1", "mmcblk1boot0", "mmcblk1boot1",
                           "mmcblk1rpmb", "nvme0n1", "sda", "sdaa", "sdb", "sdc", "sdd", "sde",
                           "sdg", "sdh", "sr0", "vda", "zram0"}) {
    expected.push_back(Dev(name));
  }
  EXPECT_EQ(layer.ListVolumes(), expected);
}

TEST_F(SysfsTree, DriveTypeAndStorageDescriptorPerDisk) {
  LinuxStorageLayer layer(Options());
  struct Case {
    const char* name;
    DriveType type;
    BusType bus;
    const char* vendor;
    const char* model;
  } const kCases[] = {
      {"sdb", DriveType::Removable, BusType::Usb, "Generic", "SD/MMC Reader"},
      {"sdc", DriveType::Removable, BusType::Usb, "Generic", "Card Reader"},
      {"sdd", DriveType::Removable, BusType::Sata, "ATA", "Hot Swap Bay"},
      {"sde", DriveType::Fixed, BusType::Usb, "WD", "Elements"},
      {"sda", DriveType::Fixed, BusType::Sata, "ATA", "Data Disk"},
      {"sdaa", DriveType::Fixed, BusType::Sata, "ATA", "Home Disk"},
      {"sdg", DriveType::Fixed, BusType::Ata, "ATA", "Old Disk"},
      {"sdh", DriveType::Fixed, BusType::Scsi, "VMware", "Virtual disk"},
      {"nvme0n1", DriveType::Fixed, BusType::Nvme, "", "Samsung SSD 980"},
      {"mmcblk0", DriveType::Fixed, BusType::Sd, "", "SC32G"},
      {"mmcblk1", DriveType::Fixed, BusType::Mmc, "", "DG4016"},
      {"vda", DriveType::Fixed, BusType::Virtual, "0x1af4", ""},
      {"mmcblk1boot0", DriveType::Other, BusType::Mmc, "", "DG4016"},
      {"mmcblk1boot1", DriveType::Other, BusType::Mmc, "", "DG4016"},
      {"mmcblk1rpmb", DriveType::Other, BusType::Mmc, "", "DG4016"},
      {"loop1", DriveType::Other, BusType::Unknown, "", ""},
      {"sr0", DriveType::Other, BusType::Sata, "HL-DT-ST", "DVDRAM"},
      {"zram0", DriveType::Other, BusType::Unknown, "", ""},
  };
  // sdd is Removable on a SATA bus and sde is Fixed on USB, so the bus alone does not decide the
  // type. The mmcblk1 boot and rpmb devices report Other, yet take the DG4016 model of their
  // shared parent.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer.GetDriveType(Dev(c.name)), c.type);
    const StorageDescriptor descriptor = DescribeDisk(Options().sysfsRoot, c.name);
    EXPECT_EQ(descriptor.busType, c.bus) << BusTypeName(descriptor.busType);
    // In every case this matches the disk's removable flag: it is set for sdb, sdc, sdd and sr0,
    // even though sr0's type is Other.
    EXPECT_EQ(descriptor.removableMedia, c.type == DriveType::Removable || std::string(c.name) == "sr0");
    EXPECT_EQ(descriptor.vendor, c.vendor);
    EXPECT_EQ(descriptor.model, c.model);
  }
}

TEST_F(SysfsTree, PartitionsAndUnknownPaths) {
  LinuxStorageLayer layer(Options());
  EXPECT_EQ(layer.GetDriveType(Dev("sdb1")), DriveType::Removable);  // its disk's type
  EXPECT_EQ(layer.GetDriveType(Dev("mmcblk0p1")), DriveType::Fixed);
  // Unknown names, "..", an empty name and a path outside the dev root all give Other.
  for (const char* path : {"sdz", "sdb9", "..", ""}) {
    EXPECT_EQ(layer.GetDriveType(Dev(path)), DriveType::Other) << path;
  }
  EXPECT_EQ(layer.GetDriveType("/nonexistent/sdb"), DriveType::Other);
  // By name, a partition resolves to itself and its disk. By number, the lookup goes through
  // sys/dev/block, so 259:2 gives nvme0n1p2 on nvme0n1.
  EXPECT_EQ(FindBlockDeviceByName(Options().sysfsRoot, "sdg2"), (BlockDeviceName{"sdg2", "sdg"}));
  EXPECT_EQ(FindBlockDeviceByNumber(Options().sysfsRoot, {259, 2}),
            (BlockDeviceName{"nvme0n1p2", "nvme0n1"}));
}

// A disk counts when one of its mounts, matched by number or by source name, sits on a system
// directory, or when an active swap area is on it.
TEST_F(SysfsTree, SystemDisksByMountNumberNameAndSwap) {
  LinuxStorageLayer layer(Options());
  struct Case {
    const char* path;
    bool system;
  } const kCases[] = {
      {"nvme0n1", true},    // / and /boot/efi by device number
      {"nvme0n1p1", true},  // a partition path stands for its disk
      {"sdaa", true},       // /home on btrfs: by source name
      {"sda", false},       // not sdaa1's disk
      {"loop10", true},     // /var
      {"loop1", false},     // not loop10
      {"sdg", true},        // active swap on sdg2
      {"sdb", false},       // mounted, but not as a system directory
      {"sdc", false},
      {"mmcblk0", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(layer.HoldsSystemFiles(Dev(c.path)), c.system) << c.path;
  }
}

// With no mountinfo to read, even the removable reader sdb counts as holding system files.
TEST_F(SysfsTree, WithoutAMountTableEveryDiskCountsAsTheSystems) {
  fs::remove(dir_ / "proc/self/mountinfo");
  LinuxStorageLayer layer(Options());
  EXPECT_TRUE(layer.HoldsSystemFiles(Dev("sdb")));
}

}  // namespace
}  // namespace quarvel
