/*
 * Carries out the storage layer's operations with Win32 calls on three kinds of open object.
 * Volumes and physical drives are reached through DeviceIoControl requests; image files are opened
 * for reading only; "virtual card" files stand in for both a volume and its disk. Each open gets a
 * handle number that maps, under mutex_, to a Handle record. Operations take a Snapshot copy of
 * that record, work on it outside the lock, and go back to the map only to change shared state:
 * the card lock, the partition wait and the held volumes. A virtual card answers each request from
 * the file itself: its size, its identity or its sector 0. GetVolumeDiskExtents registers the
 * card's path in virtualDisks_ under a number at or above kVirtualDiskBase, and OpenPhysicalDrive
 * maps that number back to the file. After SetDriveLayout on a real disk, the first write that
 * reaches the new partition locks and dismounts its volume until Flush, Close or destruction
 * releases it.
 */
#include "storage/windows/WindowsStorageLayer.h"

#include "storage/windows/WindowsHeaders.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "storage/MbrWriter.h"
#include "storage/windows/VolumePaths.h"
#include "storage/windows/WindowsRecords.h"

namespace quarvel {
namespace {

using windows::Narrow;
using windows::Widen;

// A virtual card has 512-byte sectors.
constexpr std::uint32_t kImageFileSectorBytes = 512;
// Largest single ReadFile/WriteFile; a whole number of 4 KiB sectors.
constexpr std::size_t kMaxTransferBytes = 1u << 30;
// Zeros go out in writes of this size where the system cannot zero a range itself.
constexpr std::size_t kZeroWriteBytes = 1u << 20;
// How long a new partition's volume may take to arrive after the layout was set.
constexpr auto kVolumeArrivalWait = std::chrono::seconds(5);
// The volume list is scanned again at this interval, so the wait makes at most about 5 s / 250 ms
// = 20 scans before it gives up.
constexpr auto kVolumeArrivalPoll = std::chrono::milliseconds(250);
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// GetLastError must be read straight after the failing call, before any other call can change it.
IoStatus LastError() { return IoStatus::Failure(static_cast<int>(::GetLastError())); }
IoStatus Failure(DWORD code) { return IoStatus::Failure(static_cast<int>(code)); }
IoStatus BadHandle() { return Failure(ERROR_INVALID_HANDLE); }

// Handle records keep native handles untyped; this turns them back into HANDLE.
HANDLE NativeOf(void* handle) { return static_cast<HANDLE>(handle); }

// DeviceIoControl takes its input as a non-const pointer, hence the const_cast. The returned byte
// count is not passed on: callers parse their whole zero-filled output buffer.
IoStatus Ioctl(HANDLE handle, DWORD code, const void* in = nullptr, DWORD inBytes = 0,
               void* out = nullptr, DWORD outBytes = 0) {
  DWORD returned = 0;
  if (!::DeviceIoControl(handle, code, const_cast<void*>(in), inBytes, out, outBytes, &returned,
                         nullptr)) {
    return LastError();
  }
  return IoStatus::Success();
}

// Device namespaces: never opened as a virtual card or an image file.
bool IsDeviceNamespacePath(std::wstring_view path) {
  return path.starts_with(LR"(\\.\)") || path.starts_with(LR"(\\?\GLOBALROOT)") ||
         path.starts_with(LR"(\\?\Volume)");
}

// Only a plain file on a file system may be a virtual card or an image.
IoStatus CheckRegularFile(HANDLE handle) {
  // FILE_TYPE_DISK rules out pipes and character devices such as consoles. The attribute check
  // then rules out directories and device objects that still report as disk files.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Failure(ERROR_INVALID_FUNCTION);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return LastError();
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return Failure(ERROR_DIRECTORY);
  }
  return IoStatus::Success();
}

// `written` counts the bytes already done, even when a later chunk fails.
IoStatus WriteAll(HANDLE handle, std::uint64_t offset, const void* data, std::size_t size,
                  std::size_t& written) {
  written = 0;
  // Offset and size must both fit the signed 64-bit range the system's file offsets use, together
  // as well as alone. An offset of INT64_MAX − 10 with a size of 11 is refused before anything is
  // written.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - offset) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (written < size) {
    // Each chunk fits a DWORD; 3 GiB goes out as three 1 GiB writes.
    const auto chunk = static_cast<DWORD>(std::min(size - written, kMaxTransferBytes));
    const std::uint64_t at = offset + written;
    OVERLAPPED position{};
    // The handle is synchronous, so OVERLAPPED serves only to carry the position. For example,
    // 0x1_0000_0200 splits into Offset 0x200 and OffsetHigh 1.
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    if (!::WriteFile(handle, bytes + written, chunk, &done, &position)) return LastError();
    // A write that succeeds with 0 bytes would loop forever, so it is reported as a full disk.
    if (done == 0) return Failure(ERROR_DISK_FULL);
    written += done;
  }
  return IoStatus::Success();
}

// A single zero buffer of at most 1 MiB is reused for every chunk. For example, 2.5 MiB goes out
// as 1 MiB, 1 MiB and 0.5 MiB; a length of 0 allocates nothing and succeeds.
IoStatus WriteZeros(HANDLE handle, std::uint64_t offset, std::uint64_t length) {
  const std::vector<std::uint8_t> zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeroWriteBytes)), 0);
  while (length > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    std::size_t written = 0;
    const IoStatus status = WriteAll(handle, offset, zeros.data(), chunk, written);
    if (!status) return status;
    offset += chunk;
    length -= chunk;
  }
  return IoStatus::Success();
}

// Any failure gives nothing, and the error code is dropped.
std::optional<DeviceNumber> DeviceNumberOf(HANDLE handle) {
  STORAGE_DEVICE_NUMBER number{};
  if (!Ioctl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number)) {
    return std::nullopt;
  }
  return DeviceNumber{static_cast<std::uint32_t>(number.DeviceType), number.DeviceNumber,
                      number.PartitionNumber};
}

// The volume is opened for this one request and closed again.
std::optional<DeviceNumber> DeviceNumberOfVolume(const std::wstring& volume) {
  const HANDLE handle = ::CreateFileW(volume.c_str(), FILE_READ_ATTRIBUTES, kShareReadWrite,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto number = DeviceNumberOf(handle);
  ::CloseHandle(handle);
  return number;
}

IoStatus FileIdentity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  if (!::GetFileInformationByHandle(handle, &info)) return LastError();
  return IoStatus::Success();
}

}  // namespace

WindowsStorageLayer::WindowsStorageLayer() = default;

// Every handle still open gives up its held volumes and card lock before its own handle is closed.
// No lock is taken here.
WindowsStorageLayer::~WindowsStorageLayer() {
  for (auto& [id, handle] : handles_) {
    ReleasePartitionVolumes(handle);
    if (handle.cardLock != nullptr) ::CloseHandle(NativeOf(handle.cardLock));
    ::CloseHandle(NativeOf(handle.native));
  }
}

// --- The drives present --------------------------------------------------------------------

std::vector<std::string> WindowsStorageLayer::ListVolumes() {
  std::vector<std::string> volumes;
  DWORD mask = ::GetLogicalDrives();
  // Bit i of the mask is drive A + i, and the loop stops once no bits remain. A mask of 0b10100
  // gives \\.\C: and \\.\E:.
  for (int index = 0; mask != 0; ++index, mask >>= 1) {
    if ((mask & 1u) != 0) volumes.push_back(windows::VolumePathOfDrive(index));
  }
  return volumes;
}

DriveType WindowsStorageLayer::GetDriveType(const std::string& volumePath) {
  // A path without a drive letter is a virtual card file and counts as Other. GetDriveTypeW wants
  // the root form with the closing backslash.
  if (!windows::DriveLetterOf(volumePath)) return DriveType::Other;
  std::wstring withBackslash;
  std::wstring withoutBackslash;
  if (!windows::SplitVolumePath(Widen(volumePath), withBackslash, withoutBackslash)) {
    return DriveType::Other;
  }
  switch (::GetDriveTypeW(withBackslash.c_str())) {
    case DRIVE_REMOVABLE: return DriveType::Removable;
    case DRIVE_FIXED: return DriveType::Fixed;
    default: return DriveType::Other;
  }
}

bool WindowsStorageLayer::HoldsSystemFiles(const std::string& volumePath) {
  if (!windows::DriveLetterOf(volumePath)) return false;
  wchar_t windowsDirectory[MAX_PATH + 1] = {};
  // The buffer is one character longer than the size passed. A result above MAX_PATH is the size
  // the call would have needed, so it is refused, as is a directory that is not "X:…", such as a
  // UNC path.
  const UINT length = ::GetSystemWindowsDirectoryW(windowsDirectory, MAX_PATH);
  if (length < 2 || length > MAX_PATH || windowsDirectory[1] != L':') return false;
  // "C:\Windows" gives drive index 'C' − 'A' = 2, which is \\.\C:.
  const std::wstring systemVolume =
      Widen(windows::VolumePathOfDrive(static_cast<int>(::towupper(windowsDirectory[0]) - L'A')));
  std::wstring withBackslash;
  std::wstring volume;
  if (!windows::SplitVolumePath(Widen(volumePath), withBackslash, volume)) return false;
  const auto system = DeviceNumberOfVolume(systemVolume);
  const auto candidate = DeviceNumberOfVolume(volume);
  // The comparison is of whole disks, not volumes: any volume on the disk that holds the Windows
  // directory counts. If either device number cannot be read, the answer is false.
  return system && candidate && system->deviceType == candidate->deviceType &&
         system->deviceNumber == candidate->deviceNumber;
}

// --- Opens ---------------------------------------------------------------------------------

IoStatus WindowsStorageLayer::OpenNative(const std::wstring& path, Kind kind,
                                         unsigned long access, unsigned long flags,
                                         DeviceHandle& out, std::uint32_t diskNumber) {
  // `out` is reset first so that every failure leaves kNoHandle. The handle number is only
  // assigned after the open and the file checks succeed.
  out = kNoHandle;
  if (path.empty()) return Failure(ERROR_INVALID_NAME);
  const bool plainFile = kind == Kind::CardFile || kind == Kind::ImageFile;
  if (plainFile && IsDeviceNamespacePath(path)) return Failure(ERROR_INVALID_NAME);
  // An image file shares only reads, so no other handle may open it for writing while it is open.
  // Every other kind shares both reads and writes.
  const DWORD share = kind == Kind::ImageFile ? FILE_SHARE_READ : kShareReadWrite;
  const HANDLE native =
      ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (native == INVALID_HANDLE_VALUE) return LastError();
  if (plainFile) {
    if (const IoStatus status = CheckRegularFile(native); !status) {
      ::CloseHandle(native);
      return status;
    }
  }
  Handle handle;
  handle.native = native;
  handle.kind = kind;
  handle.path = path;
  // diskNumber is kept so that HoldPartitionVolumes can match volume extents against this drive.
  handle.diskNumber = diskNumber;
  std::lock_guard lock(mutex_);
  out = nextHandle_++;
  handles_.emplace(out, std::move(handle));
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::OpenVolumeWith(const std::string& volumePath, unsigned long access,
                                             unsigned long flags, DeviceHandle& out) {
  out = kNoHandle;
  // The caller's access and flags are ignored for a card file: it is always opened for reading
  // only.
  if (!windows::DriveLetterOf(volumePath)) {
    // A virtual card: the image file, readable; writes go through its "physical drive".
    return OpenNative(Widen(volumePath), Kind::CardFile, GENERIC_READ, 0, out);
  }
  std::wstring withBackslash;
  std::wstring withoutBackslash;
  if (!windows::SplitVolumePath(Widen(volumePath), withBackslash, withoutBackslash)) {
    return Failure(ERROR_INVALID_NAME);
  }
  // The form without the backslash is used because with it CreateFileW would open the volume's
  // root directory instead of the volume.
  return OpenNative(withoutBackslash, Kind::Volume, access, flags, out);
}

IoStatus WindowsStorageLayer::OpenVolumeForQuery(const std::string& volumePath,
                                                 DeviceHandle& out) {
  return OpenVolumeWith(volumePath, FILE_READ_ATTRIBUTES, 0, out);
}

IoStatus WindowsStorageLayer::OpenVolumeForRead(const std::string& volumePath,
                                                DeviceHandle& out) {
  return OpenVolumeWith(volumePath, FILE_READ_DATA, 0, out);
}

IoStatus WindowsStorageLayer::OpenVolume(const std::string& volumePath, DeviceHandle& out) {
  // Access 0 asks for neither read nor write rights on the volume.
  return OpenVolumeWith(volumePath, 0, FILE_ATTRIBUTE_NORMAL, out);
}

IoStatus WindowsStorageLayer::OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) {
  out = kNoHandle;
  // Numbers from kVirtualDiskBase on are indexes into virtualDisks_, which GetVolumeDiskExtents
  // fills: kVirtualDiskBase + 1 is the second file registered.
  if (diskNumber >= kVirtualDiskBase) {
    std::wstring path;
    {
      std::lock_guard lock(mutex_);
      const std::size_t index = diskNumber - kVirtualDiskBase;
      if (index >= virtualDisks_.size()) return Failure(ERROR_FILE_NOT_FOUND);
      // The path is copied under the lock and opened after it is released, because OpenNative
      // takes mutex_ itself.
      path = virtualDisks_[index];
    }
    // Unlike the card's volume open, this opens the card file for reading and writing; this is how
    // card writes reach the file.
    return OpenNative(path, Kind::CardFile, GENERIC_READ | GENERIC_WRITE, 0, out, diskNumber);
  }
  return OpenNative(windows::PhysicalDrivePath(diskNumber), Kind::PhysicalDrive,
                    GENERIC_READ | GENERIC_WRITE, 0, out, diskNumber);
}

IoStatus WindowsStorageLayer::OpenImageFile(const std::string& path, DeviceHandle& out) {
  return OpenNative(Widen(path), Kind::ImageFile, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, out);
}

// The record leaves the map under the lock, and its native handles are closed outside it. The
// result reflects only the main handle's close.
IoStatus WindowsStorageLayer::Close(DeviceHandle handle) {
  Handle closing;
  {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return BadHandle();
    closing = std::move(it->second);
    handles_.erase(it);
  }
  ReleasePartitionVolumes(closing);
  if (closing.cardLock != nullptr) ::CloseHandle(NativeOf(closing.cardLock));
  return ::CloseHandle(NativeOf(closing.native)) ? IoStatus::Success() : LastError();
}

// cardLock and heldVolumes are not copied, so a snapshot never owns them. Callers that change
// those fields look the record up again under the lock.
std::optional<WindowsStorageLayer::Handle> WindowsStorageLayer::Snapshot(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  Handle copy;
  copy.native = it->second.native;
  copy.kind = it->second.kind;
  copy.path = it->second.path;
  copy.diskNumber = it->second.diskNumber;
  copy.partitionStart = it->second.partitionStart;
  copy.partitionWaitDone = it->second.partitionWaitDone;
  return copy;
}

// --- Storage and volume requests ------------------------------------------------------------

IoStatus WindowsStorageLayer::QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  out = StorageDescriptor{};
  // A card reports only its bus type; vendor and model stay empty.
  if (handle->kind == Kind::CardFile) {
    out.busType = BusType::FileBackedVirtual;
    return IoStatus::Success();
  }
  const std::vector<std::uint8_t> query = windows::StoragePropertyQueryBytes();
  std::vector<std::uint8_t> descriptor = windows::EmptyStorageDescriptor();
  const IoStatus status =
      Ioctl(NativeOf(handle->native), IOCTL_STORAGE_QUERY_PROPERTY, query.data(),
            static_cast<DWORD>(query.size()), descriptor.data(),
            static_cast<DWORD>(descriptor.size()));
  if (!status) return status;
  // A reply too short for the descriptor's fixed part is reported as invalid data.
  if (!windows::ParseStorageDescriptor(descriptor, out)) return Failure(ERROR_INVALID_DATA);
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (const IoStatus status = FileIdentity(NativeOf(handle->native), info); !status) {
      return status;
    }
    // For a card file, the device number is the serial number of the file system volume that holds
    // the file, with partition 0.
    out = DeviceNumber{FILE_DEVICE_DISK, info.dwVolumeSerialNumber, 0};
    return IoStatus::Success();
  }
  STORAGE_DEVICE_NUMBER number{};
  const IoStatus status = Ioctl(NativeOf(handle->native), IOCTL_STORAGE_GET_DEVICE_NUMBER,
                                nullptr, 0, &number, sizeof number);
  if (status) {
    out = DeviceNumber{static_cast<std::uint32_t>(number.DeviceType), number.DeviceNumber,
                       number.PartitionNumber};
  }
  return status;
}

IoStatus WindowsStorageLayer::CheckVerify2(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  // A card is ready when its file is not empty. An empty file gives ERROR_NOT_READY.
  if (handle->kind == Kind::CardFile) {
    std::uint64_t bytes = 0;
    const IoStatus status = SizeOf(*handle, bytes);
    if (!status) return status;
    return bytes > 0 ? IoStatus::Success() : Failure(ERROR_NOT_READY);
  }
  return Ioctl(NativeOf(handle->native), IOCTL_STORAGE_CHECK_VERIFY2);
}

IoStatus WindowsStorageLayer::CheckVerify(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) return CheckVerify2(volume);
  return Ioctl(NativeOf(handle->native), IOCTL_STORAGE_CHECK_VERIFY);
}

IoStatus WindowsStorageLayer::LockVolume(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  if (handle->kind != Kind::CardFile) {
    return Ioctl(NativeOf(handle->native), FSCTL_LOCK_VOLUME);
  }
  // A virtual card: one quarvel at a time per file, named after the file's identity.
  BY_HANDLE_FILE_INFORMATION info{};
  if (const IoStatus status = FileIdentity(NativeOf(handle->native), info); !status) {
    return status;
  }
  // The volume serial and file index identify the file whatever path reached it. The "Local\"
  // prefix limits the name to the current session.
  const std::wstring name = L"Local\\quarvel-card-" + std::to_wstring(info.dwVolumeSerialNumber) +
                            L"-" + std::to_wstring(info.nFileIndexHigh) + L"-" +
                            std::to_wstring(info.nFileIndexLow);
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(volume);
  if (it == handles_.end()) return BadHandle();
  // The record is looked up again because the handle may have been closed since the snapshot. A
  // card that is already locked through this handle stays locked and succeeds.
  if (it->second.cardLock != nullptr) return IoStatus::Success();
  // The mutex is never owned or waited on; its existence alone is the lock. GetLastError is read
  // straight after creation.
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return LastError();
  // The name already exists when another handle, in this process or another in the session, holds
  // the card. The extra handle is closed and the lock is refused.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return Failure(ERROR_LOCK_VIOLATION);
  }
  it->second.cardLock = mutex;
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::DismountVolume(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) return IoStatus::Success();  // nothing mounts a file
  return Ioctl(NativeOf(handle->native), FSCTL_DISMOUNT_VOLUME);
}

IoStatus WindowsStorageLayer::UnlockVolume(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  if (handle->kind != Kind::CardFile) {
    return Ioctl(NativeOf(handle->native), FSCTL_UNLOCK_VOLUME);
  }
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(volume);
  if (it == handles_.end()) return BadHandle();
  // Closing the mutex frees the name once no other handle keeps it. Unlocking a card that is not
  // locked succeeds.
  if (it->second.cardLock != nullptr) ::CloseHandle(NativeOf(it->second.cardLock));
  it->second.cardLock = nullptr;
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::GetVolumeDiskExtents(DeviceHandle volume, DiskExtent& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) {
    std::uint64_t bytes = 0;
    if (const IoStatus status = SizeOf(*handle, bytes); !status) return status;
    wchar_t full[MAX_PATH * 4] = {};
    const DWORD length =
        ::GetFullPathNameW(handle->path.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    // A result of at least the buffer's size is the size the call would have needed, so it counts
    // as a failure.
    if (length == 0 || length >= std::size(full)) return LastError();
    std::lock_guard lock(mutex_);
    auto it = std::find(virtualDisks_.begin(), virtualDisks_.end(), std::wstring(full, length));
    // Each full path is registered once and added at the end. Earlier indexes therefore never
    // move, and the numbers OpenPhysicalDrive turns back into paths stay valid. The same file
    // reached by different relative paths gets one number.
    if (it == virtualDisks_.end()) it = virtualDisks_.insert(virtualDisks_.end(), std::wstring(full, length));
    out.diskNumber = kVirtualDiskBase + static_cast<std::uint32_t>(it - virtualDisks_.begin());
    out.startingOffset = 0;
    out.extentLength = static_cast<std::int64_t>(bytes);
    return IoStatus::Success();
  }
  // Room for one extent only: a volume that spans disks answers ERROR_MORE_DATA and has no
  // one disk to open.
  std::vector<std::uint8_t> reply(windows::kVolumeDiskExtentsBytes, 0);
  const IoStatus status = Ioctl(NativeOf(handle->native), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
                                nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()));
  if (!status) return status;
  if (!windows::ParseVolumeDiskExtents(reply, out)) return Failure(ERROR_INVALID_DATA);
  // A real disk whose number falls in the card range is refused, so it cannot be mistaken for a
  // card.
  if (out.diskNumber >= kVirtualDiskBase) return Failure(ERROR_INVALID_DATA);
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::GetCardIdentity(DeviceHandle volume, CardIdentity& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return BadHandle();
  CardIdentity identity;
  if (handle->kind == Kind::CardFile) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (const IoStatus status = FileIdentity(NativeOf(handle->native), info); !status) {
      return status;
    }
    // The serial and the high index are XORed into the upper 32 bits, and the low index fills the
    // lower 32. For example, serial 0x1234, high 0x1 and low 0x50 give 0x00001235_00000050.
    identity.deviceNumber = (std::uint64_t{info.dwVolumeSerialNumber} << 32) ^
                            (std::uint64_t{info.nFileIndexHigh} << 32) ^ info.nFileIndexLow;
    identity.sizeBytes = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  } else {
    DeviceNumber number;
    if (const IoStatus status = GetDeviceNumber(volume, number); !status) return status;
    identity.deviceNumber = (std::uint64_t{number.deviceType} << 32) | number.deviceNumber;
    if (const IoStatus status = SizeOf(*handle, identity.sizeBytes); !status) return status;
  }
  // `out` is only set once every step has succeeded, so a failure leaves it untouched.
  out = identity;
  return IoStatus::Success();
}

// --- Disk requests --------------------------------------------------------------------------

IoStatus WindowsStorageLayer::GetDriveGeometry(DeviceHandle drive, DiskGeometry& out) {
  const auto handle = Snapshot(drive);
  if (!handle) return BadHandle();
  // The card's geometry comes from the same size-based answer as GetDriveGeometryEx.
  if (handle->kind == Kind::CardFile) {
    DiskGeometryEx ex;
    const IoStatus status = GetDriveGeometryEx(drive, ex);
    if (status) out = ex.geometry;
    return status;
  }
  std::vector<std::uint8_t> reply(sizeof(DISK_GEOMETRY), 0);
  const IoStatus status = Ioctl(NativeOf(handle->native), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr,
                                0, reply.data(), static_cast<DWORD>(reply.size()));
  if (!status) return status;
  return windows::ParseDiskGeometry(reply, out) ? IoStatus::Success()
                                                : Failure(ERROR_INVALID_DATA);
}

IoStatus WindowsStorageLayer::GetDriveGeometryEx(DeviceHandle drive, DiskGeometryEx& out) {
  const auto handle = Snapshot(drive);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) {
    std::uint64_t bytes = 0;
    if (const IoStatus status = SizeOf(*handle, bytes); !status) return status;
    // The geometry is built from the file size with 512-byte sectors and kMediaTypeRemovable; the
    // size is the file's length.
    out.geometry = FlashGeometry(bytes, kImageFileSectorBytes, kMediaTypeRemovable);
    out.diskSize = static_cast<std::int64_t>(bytes);
    return IoStatus::Success();
  }
  // DISK_GEOMETRY_EX: geometry, size, then partition and detection data of its own length.
  std::vector<std::uint8_t> reply(sizeof(DISK_GEOMETRY_EX), 0);
  const IoStatus status = Ioctl(NativeOf(handle->native), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                                nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()));
  if (!status) return status;
  return windows::ParseDiskGeometryEx(reply, out) ? IoStatus::Success()
                                                  : Failure(ERROR_INVALID_DATA);
}

// The sector goes to offset 0 and is then flushed, so the new MBR is on the file before success is
// returned. A failed write skips the flush.
IoStatus WindowsStorageLayer::WriteSectorZero(const Handle& handle,
                                              const std::vector<std::uint8_t>& sector) {
  std::size_t written = 0;
  IoStatus status = WriteAll(NativeOf(handle.native), 0, sector.data(), sector.size(), written);
  if (status && !::FlushFileBuffers(NativeOf(handle.native))) status = LastError();
  return status;
}

IoStatus WindowsStorageLayer::CreateDisk(DeviceHandle drive, const CreateDiskMbr& disk) {
  const auto handle = Snapshot(drive);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) {
    // The card gets an empty MBR written directly to sector 0 instead of the disk request.
    return WriteSectorZero(*handle, BuildEmptyMbr(disk, kImageFileSectorBytes));
  }
  const std::vector<std::uint8_t> record = windows::CreateDiskBytes(disk);
  return Ioctl(NativeOf(handle->native), IOCTL_DISK_CREATE_DISK, record.data(),
               static_cast<DWORD>(record.size()));
}

IoStatus WindowsStorageLayer::SetDriveLayout(DeviceHandle drive, const DriveLayout& layout) {
  const auto handle = Snapshot(drive);
  if (!handle) return BadHandle();
  if (handle->kind == Kind::CardFile) {
    std::uint64_t bytes = 0;
    if (const IoStatus status = SizeOf(*handle, bytes); !status) return status;
    // The layout must fit the file; any nonzero answer from ValidateLayout is refused before
    // anything is written.
    if (ValidateLayout(layout, kImageFileSectorBytes, bytes) != 0) {
      return Failure(ERROR_INVALID_PARAMETER);
    }
    return WriteSectorZero(*handle, BuildMbr(layout, kImageFileSectorBytes));
  }
  windows::DriveLayoutRequest request;
  if (!windows::BuildDriveLayoutRequest(layout, request)) return Failure(ERROR_INVALID_PARAMETER);
  const IoStatus status = Ioctl(NativeOf(handle->native), IOCTL_DISK_SET_DRIVE_LAYOUT_EX,
                                request.buffer.data(), static_cast<DWORD>(request.inputBytes));
  // The first entry's start is recorded and the wait is cleared, so the next write that reaches
  // that offset first waits for the new volume. An empty layout, a failed request and a card keep
  // the previous state.
  if (status && !layout.entries.empty()) {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(drive);
    if (it != handles_.end()) {
      it->second.partitionStart = layout.entries.front().startingOffset;
      it->second.partitionWaitDone = false;
    }
  }
  return status;
}

IoStatus WindowsStorageLayer::UpdateProperties(DeviceHandle drive) {
  const auto handle = Snapshot(drive);
  if (!handle) return BadHandle();
  // A card file has no cached disk properties to refresh, so it succeeds at once.
  if (handle->kind == Kind::CardFile) return IoStatus::Success();
  return Ioctl(NativeOf(handle->native), IOCTL_DISK_UPDATE_PROPERTIES);
}

// --- The new partition's volume -------------------------------------------------------------

void WindowsStorageLayer::HoldPartitionVolumes(DeviceHandle drive, std::uint64_t offset,
                                               std::uint64_t length) {
  const auto handle = Snapshot(drive);
  // The scan runs only for a physical drive with a recorded start, once per layout, and only for a
  // write that reaches the start. With a start of 1048576, a 512-byte write at offset 0 ends at
  // 512 ≤ 1048576 and is skipped; a write at 1048576 triggers the scan.
  if (!handle || handle->kind != Kind::PhysicalDrive || handle->partitionStart < 0 ||
      handle->partitionWaitDone ||
      offset + length <= static_cast<std::uint64_t>(handle->partitionStart)) {
    return;
  }
  // Windows makes a volume for the new partition a moment after the layout was set; find the
  // volumes whose first extent lies on this disk at the partition's start.
  std::vector<NativeHandle> held;
  const auto deadline = std::chrono::steady_clock::now() + kVolumeArrivalWait;
  // Every volume is checked on each pass. All volumes that match are held, and the passes end at
  // the first that holds any or at the deadline.
  while (held.empty()) {
    wchar_t name[MAX_PATH] = {};
    const HANDLE find = ::FindFirstVolumeW(name, MAX_PATH);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring volume(name);
        // Volume names end in a backslash; it is stripped so that CreateFileW opens the volume,
        // not its root directory.
        if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
        const HANDLE native = ::CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE,
                                            kShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr);
        if (native == INVALID_HANDLE_VALUE) continue;
        std::vector<std::uint8_t> reply(windows::kVolumeDiskExtentsBytes, 0);
        DiskExtent extent;
        const bool ours =
            Ioctl(native, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, reply.data(),
                  static_cast<DWORD>(reply.size())) &&
            windows::ParseVolumeDiskExtents(reply, extent) &&
            extent.diskNumber == handle->diskNumber &&
            extent.startingOffset == handle->partitionStart;
        if (!ours) {
          ::CloseHandle(native);
          continue;
        }
        // Either request may be refused (our own card volume handle may already hold the
        // lock); the write's own answer tells whether the sectors can be written.
        (void)Ioctl(native, FSCTL_LOCK_VOLUME);
        (void)Ioctl(native, FSCTL_DISMOUNT_VOLUME);
        held.push_back(native);
      } while (::FindNextVolumeW(find, name, MAX_PATH));
      ::FindVolumeClose(find);
    }
    if (!held.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kVolumeArrivalPoll);
  }

  std::lock_guard lock(mutex_);
  const auto it = handles_.find(drive);
  if (it == handles_.end()) {
    // The drive was closed during the scan, so nobody would release these handles; they are closed
    // here.
    for (NativeHandle volume : held) ::CloseHandle(NativeOf(volume));
    return;
  }
  // The wait is marked done even when nothing was found, so later writes never wait again for this
  // layout. The write goes ahead either way.
  it->second.partitionWaitDone = true;
  it->second.heldVolumes.insert(it->second.heldVolumes.end(), held.begin(), held.end());
}

void WindowsStorageLayer::ReleasePartitionVolumes(Handle& handle) {
  // Each held volume is unlocked and then closed, and the answers are ignored. Clearing the list
  // makes a second release do nothing.
  for (NativeHandle volume : handle.heldVolumes) {
    (void)Ioctl(NativeOf(volume), FSCTL_UNLOCK_VOLUME);
    ::CloseHandle(NativeOf(volume));
  }
  handle.heldVolumes.clear();
}

// --- Data -----------------------------------------------------------------------------------

IoStatus WindowsStorageLayer::Write(DeviceHandle handle, std::uint64_t offset, const void* data,
                                    std::size_t size, std::size_t& written) {
  written = 0;
  // Held before the snapshot, so the write to the partition's sectors goes out while its volume is
  // locked and dismounted.
  HoldPartitionVolumes(handle, offset, size);
  const auto found = Snapshot(handle);
  if (!found) return BadHandle();
  return WriteAll(NativeOf(found->native), offset, data, size, written);
}

IoStatus WindowsStorageLayer::Read(DeviceHandle handle, std::uint64_t offset, void* data,
                                   std::size_t size, std::size_t& got) {
  got = 0;
  const auto found = Snapshot(handle);
  if (!found) return BadHandle();
  auto* bytes = static_cast<std::uint8_t*>(data);
  // A short file ends the loop with success. With 4096 bytes asked for at offset 0 of a 1000-byte
  // file, got is 1000 and the next read hits end of file, so callers must check `got`.
  while (got < size) {
    const auto chunk = static_cast<DWORD>(std::min(size - got, kMaxTransferBytes));
    const std::uint64_t at = offset + got;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    if (!::ReadFile(NativeOf(found->native), bytes + got, chunk, &done, &position)) {
      // On a synchronous handle, reading at or past the end fails with ERROR_HANDLE_EOF; this is
      // treated as the end, not as an error.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return LastError();
    }
    if (done == 0) break;
    got += done;
  }
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::ZeroRange(DeviceHandle handle, std::uint64_t offset,
                                        std::uint64_t length) {
  HoldPartitionVolumes(handle, offset, length);
  const auto found = Snapshot(handle);
  if (!found) return BadHandle();
  if (length == 0) return IoStatus::Success();
  // This is the same range rule as WriteAll, checked before any zeroing.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - offset) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  if (found->kind == Kind::CardFile) {
    // The file system zeros the range itself (and frees it in a sparse file), never past the
    // end of the file.
    std::uint64_t bytes = 0;
    // The system zeroing is tried only when the range lies inside the file. Otherwise, or when the
    // request is refused, zeros are written, which can lengthen the file: zeroing 7–9 MiB of an 8
    // MiB file grows it to 9 MiB.
    if (SizeOf(*found, bytes) && offset + length <= bytes) {
      FILE_ZERO_DATA_INFORMATION range{};
      range.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
      range.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
      if (Ioctl(NativeOf(found->native), FSCTL_SET_ZERO_DATA, &range, sizeof range)) {
        return IoStatus::Success();
      }
    }
  }
  return WriteZeros(NativeOf(found->native), offset, length);
}

IoStatus WindowsStorageLayer::Flush(DeviceHandle handle) {
  const auto found = Snapshot(handle);
  if (!found) return BadHandle();
  // A failed flush keeps the held volumes locked.
  if (!::FlushFileBuffers(NativeOf(found->native))) return LastError();
  // Everything written is on the card: let Windows mount the new partition's file system.
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(handle);
  // Held volumes are released only after the flush has succeeded; ReleasePartitionVolumes touches
  // only this record.
  if (it != handles_.end()) ReleasePartitionVolumes(it->second);
  return IoStatus::Success();
}

IoStatus WindowsStorageLayer::DropCachedData(DeviceHandle handle) {
  // Raw disk reads bypass the system cache; for a file, written data is flushed so the
  // reads that follow see what the disk holds.
  const auto found = Snapshot(handle);
  if (!found) return BadHandle();
  // An image file is opened only for reading and has nothing written to flush.
  if (found->kind == Kind::ImageFile) return IoStatus::Success();
  return ::FlushFileBuffers(NativeOf(found->native)) ? IoStatus::Success() : LastError();
}

IoStatus WindowsStorageLayer::GetFileSize(DeviceHandle file, std::uint64_t& size) {
  const auto found = Snapshot(file);
  if (!found) return BadHandle();
  return SizeOf(*found, size);
}

IoStatus WindowsStorageLayer::SizeOf(const Handle& handle, std::uint64_t& bytes) {
  bytes = 0;
  // A file's size is its length. A disk or volume's size comes from the extended geometry, and a
  // negative size is refused.
  if (handle.kind == Kind::CardFile || handle.kind == Kind::ImageFile) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(NativeOf(handle.native), &size)) return LastError();
    bytes = static_cast<std::uint64_t>(size.QuadPart);
    return IoStatus::Success();
  }
  std::vector<std::uint8_t> reply(sizeof(DISK_GEOMETRY_EX), 0);
  const IoStatus status = Ioctl(NativeOf(handle.native), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                                nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()));
  if (!status) return status;
  DiskGeometryEx geometry;
  if (!windows::ParseDiskGeometryEx(reply, geometry) || geometry.diskSize < 0) {
    return Failure(ERROR_INVALID_DATA);
  }
  bytes = static_cast<std::uint64_t>(geometry.diskSize);
  return IoStatus::Success();
}

// This is the Windows code the shared code uses to report a bad argument.
int WindowsStorageLayer::InvalidArgumentError() const { return ERROR_INVALID_PARAMETER; }

std::string WindowsStorageLayer::ErrorText(int error) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the text and store its pointer in
  // `buffer`, hence the cast. The text is freed with LocalFree.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in "\r\n", which is trimmed together with trailing spaces.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code with no message gets a fallback text. The code is shown as a DWORD, so −1 reads
  // "Unknown error 4294967295".
  if (text.empty()) text = "Unknown error " + std::to_string(static_cast<DWORD>(error));
  return text;
}

}  // namespace quarvel
