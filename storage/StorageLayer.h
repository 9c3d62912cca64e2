#pragma once
// The storage layer: one operation per request quarvel makes of the system's storage stack.
// Every operation answers with an IoStatus that carries the operating system's error code
// on failure (errno on Linux, the last-error code on Windows), so that a caller can hand the
// code to ReportDeviceError. Nothing here shows a message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/StorageRecords.h"

namespace quarvel {

// An open handle of the layer. kNoHandle plays the role of a cleared (NULL) handle.
using DeviceHandle = std::uint64_t;
inline constexpr DeviceHandle kNoHandle = 0;

struct [[nodiscard]] IoStatus {
  int error = 0;  // 0: success; otherwise the system's error code
  bool ok() const { return error == 0; }
  explicit operator bool() const { return ok(); }
  static IoStatus Success() { return {}; }
  static IoStatus Failure(int code) { return IoStatus{code == 0 ? -1 : code}; }
};

class StorageLayer {
 public:
  virtual ~StorageLayer() = default;

  // --- The drives present (GetLogicalDrives, GetDriveTypeW) ---
  // Volume paths of every drive present, in ascending order.
  virtual std::vector<std::string> ListVolumes() = 0;
  virtual DriveType GetDriveType(const std::string& volumePath) = 0;
  // True when the volume's disk holds the running system (a mounted /, /boot, /usr, ...,
  // or active swap). Such a disk is never offered as a card.
  virtual bool HoldsSystemFiles(const std::string& volumePath) = 0;

  // --- Opens ---
  // Volume for queries only (attributes access).
  virtual IoStatus OpenVolumeForQuery(const std::string& volumePath, DeviceHandle& out) = 0;
  // Volume reopened for reading, for the older medium check.
  virtual IoStatus OpenVolumeForRead(const std::string& volumePath, DeviceHandle& out) = 0;
  // The selected card's volume, without data access; lock, dismount, extents and unlock go here.
  virtual IoStatus OpenVolume(const std::string& volumePath, DeviceHandle& out) = 0;
  // The physical drive with the given disk number, for reading and writing.
  virtual IoStatus OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) = 0;
  // An image file, read-only, others may read but not write it. A directory or anything
  // but a regular file fails to open.
  virtual IoStatus OpenImageFile(const std::string& path, DeviceHandle& out) = 0;
  virtual IoStatus Close(DeviceHandle handle) = 0;

  // --- Storage and volume requests ---
  virtual IoStatus QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) = 0;
  virtual IoStatus GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) = 0;
  virtual IoStatus CheckVerify2(DeviceHandle volume) = 0;
  virtual IoStatus CheckVerify(DeviceHandle volume) = 0;
  virtual IoStatus LockVolume(DeviceHandle volume) = 0;
  virtual IoStatus DismountVolume(DeviceHandle volume) = 0;
  virtual IoStatus UnlockVolume(DeviceHandle volume) = 0;
  virtual IoStatus GetVolumeDiskExtents(DeviceHandle volume, DiskExtent& out) = 0;
  // The identity of the card behind an open volume (see CardIdentity).
  virtual IoStatus GetCardIdentity(DeviceHandle volume, CardIdentity& out) = 0;

  // --- Disk requests on the physical drive ---
  virtual IoStatus GetDriveGeometry(DeviceHandle drive, DiskGeometry& out) = 0;
  virtual IoStatus GetDriveGeometryEx(DeviceHandle drive, DiskGeometryEx& out) = 0;
  virtual IoStatus CreateDisk(DeviceHandle drive, const CreateDiskMbr& disk) = 0;
  virtual IoStatus SetDriveLayout(DeviceHandle drive, const DriveLayout& layout) = 0;
  virtual IoStatus UpdateProperties(DeviceHandle drive) = 0;

  // --- Data ---
  // Positioned write; `written` is what reached the device (may be short).
  virtual IoStatus Write(DeviceHandle handle, std::uint64_t offset, const void* data,
                         std::size_t size, std::size_t& written) = 0;
  // Positioned read; `got` is what arrived (short at the end of a file).
  virtual IoStatus Read(DeviceHandle handle, std::uint64_t offset, void* data, std::size_t size,
                        std::size_t& got) = 0;
  // Makes [offset, offset + length) read as zeros, without a discard (an erased flash
  // block may read 0xFF).
  virtual IoStatus ZeroRange(DeviceHandle handle, std::uint64_t offset, std::uint64_t length) = 0;
  // Makes every write so far durable on the device.
  virtual IoStatus Flush(DeviceHandle handle) = 0;
  // Drops what the system caches of the handle's data, so the next read comes from the device.
  virtual IoStatus DropCachedData(DeviceHandle handle) = 0;
  // Length in bytes of an open image file.
  virtual IoStatus GetFileSize(DeviceHandle file, std::uint64_t& size) = 0;

  // The system's text for an error code.
  virtual std::string ErrorText(int error) = 0;
  // The system's code for an invalid argument (no card selected, for example).
  virtual int InvalidArgumentError() const = 0;
};

}  // namespace quarvel
