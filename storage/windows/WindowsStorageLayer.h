#pragma once
// The storage layer on Windows: the system's storage stack through CreateFileW and
// DeviceIoControl. A volume path is "\\.\E:" (a drive letter's volume); its disk is opened as
// "\\.\PhysicalDrive<n>". Any other path names a virtual card: a plain disk-image file with
// 512-byte sectors, whose disk requests the layer answers itself with our own MBR writer.
//
// Raw writes into the sectors of a mounted volume are refused by Windows. After a new drive
// layout, the first write that reaches into the new partition finds the volume Windows made
// for it, locks and dismounts it, and holds it until the drive is flushed or closed; then the
// volume is unlocked and Windows mounts whatever file system was written.
//
// Handles index a table guarded by a mutex, so the layer may be shared between threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/StorageLayer.h"

namespace quarvel {

class WindowsStorageLayer final : public StorageLayer {
 public:
  WindowsStorageLayer();
  ~WindowsStorageLayer() override;
  WindowsStorageLayer(const WindowsStorageLayer&) = delete;
  WindowsStorageLayer& operator=(const WindowsStorageLayer&) = delete;

  // Disk numbers from here on name virtual cards, never a "\\.\PhysicalDrive<n>".
  static constexpr std::uint32_t kVirtualDiskBase = 0x8000'0000u;

  std::vector<std::string> ListVolumes() override;
  DriveType GetDriveType(const std::string& volumePath) override;
  // True when the volume lies on the disk that holds the Windows directory.
  bool HoldsSystemFiles(const std::string& volumePath) override;

  IoStatus OpenVolumeForQuery(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenVolumeForRead(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenVolume(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) override;
  IoStatus OpenImageFile(const std::string& path, DeviceHandle& out) override;
  IoStatus Close(DeviceHandle handle) override;

  IoStatus QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) override;
  IoStatus GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) override;
  IoStatus CheckVerify2(DeviceHandle volume) override;
  IoStatus CheckVerify(DeviceHandle volume) override;
  // A virtual card is locked against other quarvel processes only (a named mutex per file).
  IoStatus LockVolume(DeviceHandle volume) override;
  IoStatus DismountVolume(DeviceHandle volume) override;
  IoStatus UnlockVolume(DeviceHandle volume) override;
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

  // FormatMessageW's text for a last-error code.
  std::string ErrorText(int error) override;
  int InvalidArgumentError() const override;

 private:
  enum class Kind { Volume, PhysicalDrive, CardFile, ImageFile };
  using NativeHandle = void*;  // HANDLE

  struct Handle {
    NativeHandle native = nullptr;
    Kind kind = Kind::Volume;
    std::wstring path;
    std::uint32_t diskNumber = 0;      // physical drives
    std::int64_t partitionStart = -1;  // physical drives: first partition of the last layout
    bool partitionWaitDone = false;    // the new partition's volume was looked for
    std::vector<NativeHandle> heldVolumes;  // locked and dismounted for writes into them
    NativeHandle cardLock = nullptr;   // virtual cards: the named mutex held while locked
  };

  IoStatus OpenNative(const std::wstring& path, Kind kind, unsigned long access,
                      unsigned long flags, DeviceHandle& out, std::uint32_t diskNumber = 0);
  IoStatus OpenVolumeWith(const std::string& volumePath, unsigned long access,
                          unsigned long flags, DeviceHandle& out);
  std::optional<Handle> Snapshot(DeviceHandle handle);
  // Locks and dismounts the volumes of a drive's new partition before a write reaches them.
  void HoldPartitionVolumes(DeviceHandle drive, std::uint64_t offset, std::uint64_t length);
  void ReleasePartitionVolumes(Handle& handle);
  IoStatus WriteSectorZero(const Handle& handle, const std::vector<std::uint8_t>& sector);
  IoStatus SizeOf(const Handle& handle, std::uint64_t& bytes);

  std::mutex mutex_;
  std::map<DeviceHandle, Handle> handles_;
  DeviceHandle nextHandle_ = 1;
  std::vector<std::wstring> virtualDisks_;  // full paths; number = kVirtualDiskBase + index
};

}  // namespace quarvel
