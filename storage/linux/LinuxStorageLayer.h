#pragma once
// The storage layer on Linux. A volume path is a whole-disk device path (/dev/sdb,
// /dev/mmcblk0; a partition path also works and stands for its disk where a disk is needed)
// or the path of a virtual card: a plain disk-image file with 512-byte sectors.
//
// Handles index a table of open descriptors; the table is guarded by a mutex, so the layer
// may be shared between threads. A device that vanishes (a card pulled, a loop device
// detached) makes requests fail with the system's error code; nothing here assumes a
// device stays.

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/StorageLayer.h"
#include "storage/linux/SysfsBlockDevices.h"

namespace quarvel {

struct LinuxStorageOptions {
  std::string sysfsRoot = "/sys";
  std::string devRoot = "/dev";
  std::string procRoot = "/proc";
};

class LinuxStorageLayer final : public StorageLayer {
 public:
  explicit LinuxStorageLayer(LinuxStorageOptions options = {});
  ~LinuxStorageLayer() override;
  LinuxStorageLayer(const LinuxStorageLayer&) = delete;
  LinuxStorageLayer& operator=(const LinuxStorageLayer&) = delete;

  std::vector<std::string> ListVolumes() override;
  DriveType GetDriveType(const std::string& volumePath) override;
  bool HoldsSystemFiles(const std::string& volumePath) override;

  IoStatus OpenVolumeForQuery(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenVolumeForRead(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenVolume(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) override;
  IoStatus OpenImageFile(const std::string& path, DeviceHandle& out) override;
  IoStatus Close(DeviceHandle handle) override;

  IoStatus QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) override;
  // deviceType and deviceNumber are the major and minor numbers (of st_dev for an image
  // file), partitionNumber the sysfs `partition` number (0 for a whole disk).
  IoStatus GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) override;
  IoStatus CheckVerify2(DeviceHandle volume) override;
  IoStatus CheckVerify(DeviceHandle volume) override;
  IoStatus LockVolume(DeviceHandle volume) override;
  IoStatus DismountVolume(DeviceHandle volume) override;
  IoStatus UnlockVolume(DeviceHandle volume) override;
  // diskNumber: 1 for the first disk the layer was asked about, 2 for the next, ...; stable
  // for the life of the layer. OpenPhysicalDrive takes the same numbers.
  IoStatus GetVolumeDiskExtents(DeviceHandle volume, DiskExtent& out) override;
  IoStatus GetCardIdentity(DeviceHandle volume, CardIdentity& out) override;

  IoStatus GetDriveGeometry(DeviceHandle drive, DiskGeometry& out) override;
  IoStatus GetDriveGeometryEx(DeviceHandle drive, DiskGeometryEx& out) override;
  IoStatus CreateDisk(DeviceHandle drive, const CreateDiskMbr& disk) override;
  IoStatus SetDriveLayout(DeviceHandle drive, const DriveLayout& layout) override;
  IoStatus UpdateProperties(DeviceHandle drive) override;

  IoStatus Write(DeviceHandle handle, std::uint64_t offset, const void* data, std::size_t size,
                 std::size_t& written) override;
  IoStatus Read(DeviceHandle handle, std::uint64_t offset, void* data, std::size_t size,
                std::size_t& got) override;
  IoStatus ZeroRange(DeviceHandle handle, std::uint64_t offset, std::uint64_t length) override;
  IoStatus Flush(DeviceHandle handle) override;
  IoStatus DropCachedData(DeviceHandle handle) override;
  IoStatus GetFileSize(DeviceHandle file, std::uint64_t& size) override;

  std::string ErrorText(int error) override;
  int InvalidArgumentError() const override { return EINVAL; }

 private:
  enum class Kind { BlockDevice, RegularFile };

  struct Handle {
    int fd = -1;
    Kind kind = Kind::BlockDevice;
    std::string path;         // as opened
    BlockDeviceName device;   // block devices: sysfs names of the device and its disk
    bool deviceKnown = false; // false when sysfs does not know the device
    int lockFd = -1;          // exclusive open of the whole disk, or the flock'ed file
    bool lockWanted = false;  // LockVolume met a mounted disk; DismountVolume takes the lock
    std::uint64_t writtenEnd = 0;  // end of the furthest byte written through this handle
  };

  IoStatus OpenPath(const std::string& path, int flags, DeviceHandle& out);
  DeviceHandle Insert(Handle handle);
  Handle* Find(DeviceHandle handle);  // with mutex_ held
  std::optional<Handle> Snapshot(DeviceHandle handle);
  // The file descriptor of an open handle, -1 for an unknown one.
  int DataFd(DeviceHandle handle, Kind* kind = nullptr);
  // The sysfs device a path names (<devRoot>/<name>, a link to it, or a device node).
  std::optional<BlockDeviceName> DeviceOfPath(const std::string& path) const;
  // The whole disk's path (a block device) or the file's path (a virtual card), resolved.
  std::string DiskPath(const Handle& handle) const;
  std::uint32_t RegisterDisk(const std::string& path);  // with mutex_ held
  IoStatus TakeLock(Handle& handle);                    // with mutex_ held
  IoStatus SizeOf(const Handle& handle, std::uint64_t& bytes) const;
  void NoteWritten(DeviceHandle handle, std::uint64_t end);
  IoStatus SectorSizeOf(const Handle& handle, std::uint32_t& bytes) const;
  IoStatus WriteSectorZero(DeviceHandle drive, const std::vector<std::uint8_t>& sector);

  LinuxStorageOptions options_;
  std::mutex mutex_;
  std::map<DeviceHandle, Handle> handles_;
  DeviceHandle nextHandle_ = 1;
  std::vector<std::string> disks_;  // registered disk paths; disk number = index + 1
};

}  // namespace quarvel
