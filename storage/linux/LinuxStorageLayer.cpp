/*
 * Carries out the storage requests on Linux by opening block devices and regular image files,
 * keeping each open file as a Handle in a mutex-guarded map under a numeric DeviceHandle. Queries
 * are answered from sysfs attributes, the /proc mount and swap tables, and block-device ioctls.
 * Most requests copy the Handle out with Snapshot and work outside the lock; those that change a
 * Handle (locks, written extent) work on the map entry under mutex_. GetVolumeDiskExtents
 * registers each disk path in a list whose 1-based position is the disk number OpenPhysicalDrive
 * takes, so extents must be asked for before the physical drive can be opened. Locking a mounted
 * disk defers the exclusive open until DismountVolume has removed its mounts.
 */
#include "storage/linux/LinuxStorageLayer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "storage/MbrWriter.h"
#include "storage/linux/MountTable.h"
#include "storage/linux/TextFile.h"

namespace quarvel {
namespace {

// sysfs counts sizes and partition starts in 512-byte units whatever the sector size.
constexpr std::uint64_t kSysfsSectorBytes = 512;
// A virtual card has 512-byte sectors.
constexpr std::uint32_t kImageFileSectorBytes = 512;
// Zeros go out in writes of this size when the device cannot zero a range itself.
constexpr std::size_t kZeroWriteBytes = 1 << 20;
// Largest single pread/pwrite; the kernel transfers at most about 2 GiB per call anyway.
constexpr std::size_t kMaxTransferBytes = 1 << 30;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
IoStatus LastError() { return IoStatus::Failure(errno); }

// Resolves symlinks and relative parts; nullopt when the path cannot be resolved. The buffer
// realpath allocates is freed here.
std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

// True when offset + length stays within off_t, tested without the sum overflowing: with kMax as
// the off_t maximum, offset kMax and length 1 fails, while offset kMax and length 0 passes.
bool OffsetFits(std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= kMax && length <= kMax - offset;
}

// Writes all size bytes at offset in pieces of at most kMaxTransferBytes, retrying on EINTR and
// carrying on after short writes; written holds how much went out, also when it fails partway.
IoStatus PwriteAll(int fd, std::uint64_t offset, const void* data, std::size_t size,
                   std::size_t& written) {
  written = 0;
  if (!OffsetFits(offset, size)) return IoStatus::Failure(EINVAL);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (written < size) {
    const std::size_t chunk = std::min(size - written, kMaxTransferBytes);
    const ssize_t n = ::pwrite(fd, bytes + written, chunk, static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // A write of zero bytes would make the loop spin forever; it is taken as a full device.
    if (n == 0) return IoStatus::Failure(ENOSPC);
    written += static_cast<std::size_t>(n);
  }
  return IoStatus::Success();
}

// Fallback zeroing with plain writes through one buffer of min(length, 1 MiB): zeroing 2.5 MiB
// issues writes of 1 MiB, 1 MiB and 0.5 MiB, and a 4 KiB range allocates only 4 KiB.
IoStatus WriteZeros(int fd, std::uint64_t offset, std::uint64_t length) {
  const std::vector<unsigned char> zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeroWriteBytes)), 0);
  while (length > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    std::size_t written = 0;
    const IoStatus status = PwriteAll(fd, offset, zeros.data(), chunk, written);
    if (!status) return status;
    offset += chunk;
    length -= chunk;
  }
  return IoStatus::Success();
}

// Picks the text out of either flavour of strerror_r.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  // The XSI form returns 0 and fills buffer; any other result means there is no text.
  return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which may or may not point into buffer.
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) { return result; }

}  // namespace

LinuxStorageLayer::LinuxStorageLayer(LinuxStorageOptions options) : options_(std::move(options)) {}

// Closes the descriptors of handles never passed to Close, the lock descriptor first as in Close.
LinuxStorageLayer::~LinuxStorageLayer() {
  for (auto& [id, handle] : handles_) {
    if (handle.lockFd >= 0) ::close(handle.lockFd);
    if (handle.fd >= 0) ::close(handle.fd);
  }
}

// --- Names --------------------------------------------------------------------------------

std::optional<BlockDeviceName> LinuxStorageLayer::DeviceOfPath(const std::string& path) const {
  // Only a path strictly longer than devRoot + "/" counts, so the bare directory is rejected; the
  // rest, such as sdb1, is looked up by name in sysfs.
  auto nameUnderDevRoot = [&](const std::string& candidate) -> std::optional<BlockDeviceName> {
    const std::string prefix = options_.devRoot + "/";
    if (candidate.size() <= prefix.size() || candidate.compare(0, prefix.size(), prefix) != 0) {
      return std::nullopt;
    }
    return FindBlockDeviceByName(options_.sysfsRoot, candidate.substr(prefix.size()));
  };
  // Three tries in turn: the path as given, the path with symlinks resolved, then the device
  // number of whatever block special file the path names.
  if (auto device = nameUnderDevRoot(path)) return device;
  if (const auto resolved = RealPath(path)) {
    if (auto device = nameUnderDevRoot(*resolved)) return device;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    return FindBlockDeviceByNumber(options_.sysfsRoot, DevNumberOf(st.st_rdev));
  }
  return std::nullopt;
}

// --- The drives present --------------------------------------------------------------------

std::vector<std::string> LinuxStorageLayer::ListVolumes() {
  std::vector<std::string> volumes;
  // Each whole disk becomes a path under devRoot, such as sdb becoming /dev/sdb when devRoot is
  // /dev.
  for (const auto& disk : ListWholeDisks(options_.sysfsRoot)) {
    volumes.push_back(options_.devRoot + "/" + disk);
  }
  return volumes;
}

DriveType LinuxStorageLayer::GetDriveType(const std::string& volumePath) {
  const auto device = DeviceOfPath(volumePath);
  // Names that IsNeverACardName rules out, whether of the partition or of its disk, give Other
  // before the removable flag is read.
  if (!device || IsNeverACardName(device->name) || IsNeverACardName(device->disk)) {
    return DriveType::Other;
  }
  // The flag is read from the whole disk, passed as both name and disk, so a partition answers
  // with its disk's flag; any other answer, an unreadable attribute included, gives Other.
  const auto removable =
      ReadDeviceAttribute(options_.sysfsRoot, {device->disk, device->disk}, "removable");
  if (removable == "1") return DriveType::Removable;
  if (removable == "0") return DriveType::Fixed;
  return DriveType::Other;
}

// True when a member of the disk, as CollectDiskMembers gathers them, backs a system mount point
// or a swap area; a path that names no known device gives false.
bool LinuxStorageLayer::HoldsSystemFiles(const std::string& volumePath) {
  const auto device = DeviceOfPath(volumePath);
  if (!device) return false;
  const DiskMembers members = CollectDiskMembers(options_.sysfsRoot, device->disk);
  // Matches by name first, then, for absolute paths only, after resolving symlinks; sources that
  // are not paths fail the slash test and are never resolved.
  auto isMember = [&](const std::string& path) {
    if (PathNamesMember(path, members, options_.devRoot)) return true;
    if (path.empty() || path[0] != '/') return false;
    const auto resolved = RealPath(path);
    return resolved && PathNamesMember(*resolved, members, options_.devRoot);
  };

  const auto mountInfo = ReadTextFile(options_.procRoot + "/self/mountinfo");
  // Without the mount table nothing shows the disk is free: treat it as the system's.
  if (!mountInfo) return true;
  for (const auto& mount : ParseMountInfo(*mountInfo)) {
    if (!IsSystemMountPoint(mount.mountPoint)) continue;
    // A mount matches by its major:minor number or by its source naming a member; either is
    // enough.
    const bool byNumber = std::find(members.numbers.begin(), members.numbers.end(),
                                    mount.device) != members.numbers.end();
    if (byNumber || isMember(mount.source)) return true;
  }

  // A missing swaps file reads as empty, meaning no swap areas rather than an error.
  for (const auto& swap : ParseSwaps(ReadTextFile(options_.procRoot + "/swaps").value_or(""))) {
    if (isMember(swap)) return true;
    // A swap entry naming a block device by some other path still matches through its device
    // number.
    struct stat st {};
    if (::stat(swap.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        std::find(members.numbers.begin(), members.numbers.end(), DevNumberOf(st.st_rdev)) !=
            members.numbers.end()) {
      return true;
    }
  }
  return false;
}

// --- Opens ---------------------------------------------------------------------------------

IoStatus LinuxStorageLayer::OpenPath(const std::string& path, int flags, DeviceHandle& out) {
  // out stays kNoHandle on every failure below; only block devices and regular files are ever
  // opened.
  out = kNoHandle;
  // Check the kind before opening: an open without O_NONBLOCK would hang on a FIFO.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return LastError();
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return IoStatus::Failure(ENOTBLK);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastError();
  int error = 0;
  // fstat on the open descriptor is what decides the kind, closing the gap between stat and open.
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    error = ENOTBLK;  // replaced between the check and the open
  }
  if (error != 0) {
    ::close(fd);
    return IoStatus::Failure(error);
  }
  Handle handle;
  handle.fd = fd;
  handle.path = path;
  handle.kind = S_ISBLK(st.st_mode) ? Kind::BlockDevice : Kind::RegularFile;
  if (handle.kind == Kind::BlockDevice) {
    // The device number is tried first, so a node with an unusual name is still found; the path
    // lookup is the fallback. With neither, deviceKnown stays false and the requests that need
    // sysfs fail or skip those reads.
    auto device = FindBlockDeviceByNumber(options_.sysfsRoot, DevNumberOf(st.st_rdev));
    if (!device) device = DeviceOfPath(path);
    if (device) {
      handle.device = *device;
      handle.deviceKnown = true;
    }
  }
  out = Insert(std::move(handle));
  return IoStatus::Success();
}

IoStatus LinuxStorageLayer::OpenVolumeForQuery(const std::string& volumePath, DeviceHandle& out) {
  // Non-blocking: a card reader without a card still opens.
  return OpenPath(volumePath, O_RDONLY | O_NONBLOCK, out);
}

IoStatus LinuxStorageLayer::OpenVolumeForRead(const std::string& volumePath, DeviceHandle& out) {
  // Blocking open: the driver checks for a medium (ENOMEDIUM without a card).
  return OpenPath(volumePath, O_RDONLY, out);
}

// Same flags as OpenVolumeForQuery.
IoStatus LinuxStorageLayer::OpenVolume(const std::string& volumePath, DeviceHandle& out) {
  return OpenPath(volumePath, O_RDONLY | O_NONBLOCK, out);
}

// diskNumber is the 1-based number GetVolumeDiskExtents handed out; 0 or one never registered
// gives ENOENT. The path is copied under the lock and opened outside it, read-write.
IoStatus LinuxStorageLayer::OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) {
  out = kNoHandle;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (diskNumber == 0 || diskNumber > disks_.size()) return IoStatus::Failure(ENOENT);
    path = disks_[diskNumber - 1];
  }
  return OpenPath(path, O_RDWR, out);
}

IoStatus LinuxStorageLayer::OpenImageFile(const std::string& path, DeviceHandle& out) {
  out = kNoHandle;
  // Linux has no share modes: nothing keeps another program from writing the file while it
  // is open; it is only ever read here. O_NONBLOCK keeps a FIFO from hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return LastError();
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return IoStatus::Failure(error);
  }
  Handle handle;
  handle.fd = fd;
  handle.path = path;
  handle.kind = Kind::RegularFile;
  out = Insert(std::move(handle));
  return IoStatus::Success();
}

// The entry leaves the map under the lock and its descriptors are closed outside it, so the id is
// invalid as soon as Close starts. EINTR from close is not reported as a failure.
IoStatus LinuxStorageLayer::Close(DeviceHandle handle) {
  Handle closing;
  {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return IoStatus::Failure(EBADF);
    closing = it->second;
    handles_.erase(it);
  }
  if (closing.lockFd >= 0) ::close(closing.lockFd);
  if (::close(closing.fd) != 0 && errno != EINTR) return LastError();
  return IoStatus::Success();
}

// Ids come from nextHandle_ in increasing order, each used once per call.
DeviceHandle LinuxStorageLayer::Insert(Handle handle) {
  std::lock_guard lock(mutex_);
  const DeviceHandle id = nextHandle_++;
  handles_.emplace(id, std::move(handle));
  return id;
}

// Caller must hold mutex_; the pointer stays valid only while it does, because Close erases
// entries.
LinuxStorageLayer::Handle* LinuxStorageLayer::Find(DeviceHandle handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// Returns a copy taken under the lock so callers can do slow I/O without holding mutex_; changes
// to the copy never reach the map.
std::optional<LinuxStorageLayer::Handle> LinuxStorageLayer::Snapshot(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  const Handle* found = Find(handle);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// --- Storage and volume requests ------------------------------------------------------------

IoStatus LinuxStorageLayer::QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);
  out = StorageDescriptor{};
  // An image file reports the file-backed virtual bus with no vendor, model or removable flag.
  if (handle->kind == Kind::RegularFile) {
    out.busType = BusType::FileBackedVirtual;
    return IoStatus::Success();
  }
  // A block device sysfs could not name gives ENODEV.
  if (!handle->deviceKnown) return IoStatus::Failure(ENODEV);
  out = DescribeDisk(options_.sysfsRoot, handle->device.disk);
  return IoStatus::Success();
}

IoStatus LinuxStorageLayer::GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);
  // For a block device the number is its own (st_rdev); for an image file it is that of the file
  // system holding it (st_dev). Major and minor go into deviceType and deviceNumber.
  struct stat st {};
  if (::fstat(handle->fd, &st) != 0) return LastError();
  const DevNumber number =
      DevNumberOf(handle->kind == Kind::BlockDevice ? st.st_rdev : st.st_dev);
  out = DeviceNumber{number.major, number.minor, 0};
  // Only a partition gets a partition number, read from sysfs; a whole disk or a missing attribute
  // leaves 0.
  if (handle->kind == Kind::BlockDevice && handle->deviceKnown && handle->device.isPartition()) {
    const auto partition =
        ReadDeviceNumberAttribute(options_.sysfsRoot, handle->device, "partition");
    out.partitionNumber = static_cast<std::uint32_t>(partition.value_or(0));
  }
  return IoStatus::Success();
}

// Succeeds when any size is found: SizeOf first, then, for a block device sysfs knows, its size
// attribute. Errors from SizeOf are not returned; only a size of 0 fails, with ENOMEDIUM.
IoStatus LinuxStorageLayer::CheckVerify2(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);
  std::uint64_t bytes = 0;
  if (!SizeOf(*handle, bytes) && handle->kind == Kind::BlockDevice && handle->deviceKnown) {
    bytes = ReadDeviceNumberAttribute(options_.sysfsRoot, handle->device, "size").value_or(0);
  }
  return bytes > 0 ? IoStatus::Success() : IoStatus::Failure(ENOMEDIUM);
}

// Unlike CheckVerify2, an error from SizeOf is passed back unchanged; a size of 0 means no medium.
IoStatus LinuxStorageLayer::CheckVerify(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);
  std::uint64_t bytes = 0;
  const IoStatus status = SizeOf(*handle, bytes);
  if (!status) return status;
  return bytes > 0 ? IoStatus::Success() : IoStatus::Failure(ENOMEDIUM);
}

// Caller holds mutex_. The lock is a second descriptor in lockFd: closing it, in UnlockVolume,
// Close or the destructor, releases it. A second call while it is held does nothing.
IoStatus LinuxStorageLayer::TakeLock(Handle& handle) {
  if (handle.lockFd >= 0) return IoStatus::Success();
  // DiskPath maps a partition to its whole disk, so locking a partition locks the disk.
  const std::string path = DiskPath(handle);
  if (handle.kind == Kind::RegularFile) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return LastError();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK from the non-blocking flock means another holder; it is reported as EBUSY so
      // LockVolume defers the lock as it does for a busy device.
      const int error = errno == EWOULDBLOCK ? EBUSY : errno;
      ::close(fd);
      return IoStatus::Failure(error);
    }
    handle.lockFd = fd;
  } else {
    // An exclusive open of the whole disk: while it is held, no file system on the disk or
    // on any of its partitions can be mounted, and nobody else can open it exclusively.
    const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
    // EBUSY here means mounted or held exclusively elsewhere.
    if (fd < 0) return LastError();
    handle.lockFd = fd;
  }
  // Held now, so DismountVolume has no deferred lock left to take.
  handle.lockWanted = false;
  return IoStatus::Success();
}

IoStatus LinuxStorageLayer::LockVolume(DeviceHandle volume) {
  std::lock_guard lock(mutex_);
  Handle* handle = Find(volume);
  if (handle == nullptr) return IoStatus::Failure(EBADF);
  // Runs under mutex_ because TakeLock changes the map entry in place.
  const IoStatus status = TakeLock(*handle);
  // Busy: mounted (or held by another program). DismountVolume takes the lock once the
  // mounts are gone.
  if (status.error == EBUSY) handle->lockWanted = true;
  return status;
}

// For a block device, unmounts every mount on the disk's members, then takes a lock LockVolume
// deferred; an image file goes straight to the lock step.
IoStatus LinuxStorageLayer::DismountVolume(DeviceHandle volume) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);

  if (handle->kind == Kind::BlockDevice) {
    DiskMembers members;
    // Without a sysfs name only the handle's own device number can be matched.
    if (handle->deviceKnown) {
      members = CollectDiskMembers(options_.sysfsRoot, handle->device.disk);
    } else {
      struct stat st {};
      if (::fstat(handle->fd, &st) != 0) return LastError();
      members.numbers.push_back(DevNumberOf(st.st_rdev));
    }
    const std::string mountInfoPath = options_.procRoot + "/self/mountinfo";
    const auto before = ReadTextFile(mountInfoPath);
    // An unreadable mount table fails with EIO rather than assuming the disk is free.
    if (!before) return IoStatus::Failure(EIO);
    int firstError = 0;
    for (const auto& mount : MountsOnDisk(ParseMountInfo(*before), members, options_.devRoot)) {
      // No lazy detach: a file system still in use must not see its disk rewritten.
      if (::umount2(mount.mountPoint.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT &&
          firstError == 0) {
        // Only the first error other than EINVAL (not a mount point) and ENOENT (path gone) is
        // kept; those two mean the mount had already gone.
        firstError = errno;
      }
    }
    // Success is judged by reading the table again, not by the umount results: any mount still
    // listed fails the call with the first umount error, or EBUSY when there was none.
    const auto after = ReadTextFile(mountInfoPath);
    if (!after) return IoStatus::Failure(EIO);
    if (!MountsOnDisk(ParseMountInfo(*after), members, options_.devRoot).empty()) {
      return IoStatus::Failure(firstError != 0 ? firstError : EBUSY);
    }
  }

  // The handle is looked up again under the lock; a Close since the snapshot gives EBADF.
  std::lock_guard lock(mutex_);
  Handle* current = Find(volume);
  if (current == nullptr) return IoStatus::Failure(EBADF);
  if (current->lockWanted) return TakeLock(*current);
  return IoStatus::Success();
}

// Also cancels a lock still waiting on DismountVolume; unlocking a handle that holds no lock
// succeeds.
IoStatus LinuxStorageLayer::UnlockVolume(DeviceHandle volume) {
  std::lock_guard lock(mutex_);
  Handle* handle = Find(volume);
  if (handle == nullptr) return IoStatus::Failure(EBADF);
  handle->lockWanted = false;
  if (handle->lockFd >= 0) {
    ::close(handle->lockFd);
    handle->lockFd = -1;
  }
  return IoStatus::Success();
}

// For a partition the extent is its sysfs start and size, both in 512-byte units: start 2048 gives
// startingOffset 1048576. A whole disk or an image file starts at 0 and spans its whole size.
IoStatus LinuxStorageLayer::GetVolumeDiskExtents(DeviceHandle volume, DiskExtent& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  if (handle->kind == Kind::BlockDevice && handle->deviceKnown && handle->device.isPartition()) {
    const auto startSectors =
        ReadDeviceNumberAttribute(options_.sysfsRoot, handle->device, "start");
    const auto sizeSectors = ReadDeviceNumberAttribute(options_.sysfsRoot, handle->device, "size");
    if (!startSectors || !sizeSectors) return IoStatus::Failure(ENODEV);
    start = *startSectors * kSysfsSectorBytes;
    length = *sizeSectors * kSysfsSectorBytes;
  } else {
    const IoStatus status = SizeOf(*handle, length);
    if (!status) return status;
  }
  // Worked out before taking mutex_, since it calls realpath; RegisterDisk then needs the lock for
  // disks_.
  const std::string diskPath = DiskPath(*handle);
  std::lock_guard lock(mutex_);
  // The same resolved path gets the same number every time, so two partitions of one disk report
  // one disk number.
  out.diskNumber = RegisterDisk(diskPath);
  out.startingOffset = static_cast<std::int64_t>(start);
  out.extentLength = static_cast<std::int64_t>(length);
  return IoStatus::Success();
}

IoStatus LinuxStorageLayer::GetCardIdentity(DeviceHandle volume, CardIdentity& out) {
  const auto handle = Snapshot(volume);
  if (!handle) return IoStatus::Failure(EBADF);
  struct stat st {};
  if (::fstat(handle->fd, &st) != 0) return LastError();
  CardIdentity identity;
  if (handle->kind == Kind::RegularFile) {
    // An image file is named by its file system's device number shifted into the upper 32 bits,
    // XORed with its inode, so files on one file system differ by inode; its diskSequence stays 0.
    identity.deviceNumber = (static_cast<std::uint64_t>(st.st_dev) << 32) ^
                            static_cast<std::uint64_t>(st.st_ino);
    identity.sizeBytes = static_cast<std::uint64_t>(st.st_size);
  } else {
    identity.deviceNumber = static_cast<std::uint64_t>(st.st_rdev);
    std::uint64_t sequence = 0;
    // The ioctl first, then the whole disk's sysfs diskseq when it fails; with neither the
    // sequence stays 0.
    if (::ioctl(handle->fd, BLKGETDISKSEQ, &sequence) == 0) {
      identity.diskSequence = sequence;
    } else if (handle->deviceKnown) {
      identity.diskSequence = ReadDeviceNumberAttribute(
          options_.sysfsRoot, {handle->device.disk, handle->device.disk}, "diskseq").value_or(0);
    }
    const IoStatus status = SizeOf(*handle, identity.sizeBytes);
    if (!status) return status;
  }
  // out is written only once every part is known, so a failure leaves it as it was.
  out = identity;
  return IoStatus::Success();
}

// --- Disk requests --------------------------------------------------------------------------

IoStatus LinuxStorageLayer::GetDriveGeometry(DeviceHandle drive, DiskGeometry& out) {
  // Drops the disk size from the extended answer; out is untouched on failure.
  DiskGeometryEx ex;
  const IoStatus status = GetDriveGeometryEx(drive, ex);
  if (status) out = ex.geometry;
  return status;
}

IoStatus LinuxStorageLayer::GetDriveGeometryEx(DeviceHandle drive, DiskGeometryEx& out) {
  const auto handle = Snapshot(drive);
  if (!handle) return IoStatus::Failure(EBADF);
  std::uint32_t sectorBytes = 0;
  std::uint64_t bytes = 0;
  // An image file reports 512-byte sectors, a block device its logical sector size.
  IoStatus status = SectorSizeOf(*handle, sectorBytes);
  if (status) status = SizeOf(*handle, bytes);
  if (!status) return status;
  bool removable = false;
  if (handle->kind == Kind::BlockDevice && handle->deviceKnown) {
    // The media type follows the disk's removable flag; an image file or a device sysfs cannot
    // name counts as fixed.
    removable = ReadDeviceAttribute(options_.sysfsRoot, {handle->device.disk, handle->device.disk},
                                    "removable") == "1";
  }
  out.geometry =
      FlashGeometry(bytes, sectorBytes, removable ? kMediaTypeRemovable : kMediaTypeFixed);
  out.diskSize = static_cast<std::int64_t>(bytes);
  return IoStatus::Success();
}

// Writes the given bytes at offset 0, then fsyncs so the new table is on the medium when this
// succeeds; a failed write skips the fsync.
IoStatus LinuxStorageLayer::WriteSectorZero(DeviceHandle drive,
                                            const std::vector<std::uint8_t>& sector) {
  const int fd = DataFd(drive);
  if (fd < 0) return IoStatus::Failure(EBADF);
  std::size_t written = 0;
  IoStatus status = PwriteAll(fd, 0, sector.data(), sector.size(), written);
  if (status && ::fsync(fd) != 0) status = LastError();
  return status;
}

IoStatus LinuxStorageLayer::CreateDisk(DeviceHandle drive, const CreateDiskMbr& disk) {
  const auto handle = Snapshot(drive);
  if (!handle) return IoStatus::Failure(EBADF);
  std::uint32_t sectorBytes = 0;
  const IoStatus status = SectorSizeOf(*handle, sectorBytes);
  if (!status) return status;
  const auto sector = BuildEmptyMbr(disk, sectorBytes);
  // BuildEmptyMbr must give exactly one sector; anything else is refused before the disk is
  // touched.
  if (sector.size() != sectorBytes) return IoStatus::Failure(EINVAL);
  return WriteSectorZero(drive, sector);
}

IoStatus LinuxStorageLayer::SetDriveLayout(DeviceHandle drive, const DriveLayout& layout) {
  const auto handle = Snapshot(drive);
  if (!handle) return IoStatus::Failure(EBADF);
  std::uint32_t sectorBytes = 0;
  std::uint64_t diskBytes = 0;
  IoStatus status = SectorSizeOf(*handle, sectorBytes);
  if (status) status = SizeOf(*handle, diskBytes);
  if (!status) return status;
  // ValidateLayout returns an errno value, 0 meaning the layout fits this sector size and disk
  // size; a refusal writes nothing.
  if (const int refused = ValidateLayout(layout, sectorBytes, diskBytes); refused != 0) {
    return IoStatus::Failure(refused);
  }
  const auto sector = BuildMbr(layout, sectorBytes);
  if (sector.size() != sectorBytes) return IoStatus::Failure(EINVAL);
  return WriteSectorZero(drive, sector);
}

// Asks the kernel to re-read a block device's partition table; an image file has nothing to
// re-read.
IoStatus LinuxStorageLayer::UpdateProperties(DeviceHandle drive) {
  std::lock_guard lock(mutex_);
  const Handle* handle = Find(drive);
  if (handle == nullptr) return IoStatus::Failure(EBADF);
  if (handle->kind == Kind::RegularFile) return IoStatus::Success();
  struct stat st {};
  if (::fstat(handle->fd, &st) != 0) return LastError();
  // While a descriptor holds the disk exclusively, the kernel refuses a re-read from any
  // other descriptor (EBUSY); so ask through our own exclusive descriptor when we hold one.
  int fd = handle->fd;
  // Every open handle is searched, not only this one, for an exclusive descriptor on the same
  // device number; mutex_ is held throughout so none can close meanwhile.
  for (const auto& [id, other] : handles_) {
    struct stat lockSt {};
    if (other.kind == Kind::BlockDevice && other.lockFd >= 0 &&
        ::fstat(other.lockFd, &lockSt) == 0 && lockSt.st_rdev == st.st_rdev) {
      fd = other.lockFd;
      break;
    }
  }
  if (::ioctl(fd, BLKRRPART) != 0) {
    // EINVAL: a device without partitions (a loop device without partition scanning).
    if (errno == EINVAL) return IoStatus::Success();
    return LastError();
  }
  return IoStatus::Success();
}

// --- Data -----------------------------------------------------------------------------------

int LinuxStorageLayer::DataFd(DeviceHandle handle, Kind* kind) {
  std::lock_guard lock(mutex_);
  const Handle* found = Find(handle);
  if (found == nullptr) return -1;
  if (kind != nullptr) *kind = found->kind;
  return found->fd;
}

IoStatus LinuxStorageLayer::Write(DeviceHandle handle, std::uint64_t offset, const void* data,
                                  std::size_t size, std::size_t& written) {
  written = 0;
  const int fd = DataFd(handle);
  if (fd < 0) return IoStatus::Failure(EBADF);
  const IoStatus status = PwriteAll(fd, offset, data, size, written);
  // Noted even after a partial failure, so Flush checks every byte that reached the device.
  NoteWritten(handle, offset + written);
  return status;
}

// writtenEnd only grows: a 512-byte write at offset 0 after one ending at 1048576 leaves it at
// 1048576.
void LinuxStorageLayer::NoteWritten(DeviceHandle handle, std::uint64_t end) {
  std::lock_guard lock(mutex_);
  if (Handle* found = Find(handle)) found->writtenEnd = std::max(found->writtenEnd, end);
}

// Reads until size bytes or end of data: a read of 0 bytes ends the loop with success, so got
// below size means the file or device ended, not an error.
IoStatus LinuxStorageLayer::Read(DeviceHandle handle, std::uint64_t offset, void* data,
                                 std::size_t size, std::size_t& got) {
  got = 0;
  const int fd = DataFd(handle);
  if (fd < 0) return IoStatus::Failure(EBADF);
  if (!OffsetFits(offset, size)) return IoStatus::Failure(EINVAL);
  auto* bytes = static_cast<unsigned char*>(data);
  while (got < size) {
    const std::size_t chunk = std::min(size - got, kMaxTransferBytes);
    const ssize_t n = ::pread(fd, bytes + got, chunk, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return IoStatus::Success();
}

IoStatus LinuxStorageLayer::ZeroRange(DeviceHandle handle, std::uint64_t offset,
                                      std::uint64_t length) {
  Kind kind = Kind::RegularFile;
  const int fd = DataFd(handle, &kind);
  if (fd < 0) return IoStatus::Failure(EBADF);
  // Zero length succeeds without touching the file, before the offset check.
  if (length == 0) return IoStatus::Success();
  if (!OffsetFits(offset, length)) return IoStatus::Failure(EINVAL);
  const auto start = static_cast<off_t>(offset);
  const auto count = static_cast<off_t>(length);
  // For a file, a hole punch is tried first, then an in-place zero range for file systems that
  // refuse holes.
  if (kind == Kind::RegularFile) {
    // A hole reads as zeros and takes no space; the file keeps its size.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, count) == 0 ||
        ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, start, count) == 0) {
      return IoStatus::Success();
    }
  } else {
    // BLKZEROOUT writes zeros (or has the device do it) without unmapping: a discard could
    // leave erased flash reading 0xFF.
    std::uint64_t range[2] = {offset, length};
    // The ioctl takes byte offset and byte length.
    if (::ioctl(fd, BLKZEROOUT, range) == 0) return IoStatus::Success();
  }
  // Every refusal of the fast paths lands here, and the whole range is written out in 1 MiB
  // pieces.
  return WriteZeros(fd, offset, length);
}

IoStatus LinuxStorageLayer::Flush(DeviceHandle handle) {
  const auto open = Snapshot(handle);
  if (!open) return IoStatus::Failure(EBADF);
  if (::fsync(open->fd) != 0) return LastError();
  // A device that lost its medium (a card pulled, size now 0) drops the cached data past its
  // new end and still answers fsync with success: what was written must still be on it.
  if (open->kind == Kind::BlockDevice) {
    std::uint64_t size = 0;
    if (IoStatus s = SizeOf(*open, size); !s) return s;
    // For example, 4 MiB written to a card that now reports 0 bytes fails with ENOMEDIUM although
    // fsync succeeded.
    if (size < open->writtenEnd) return IoStatus::Failure(ENOMEDIUM);
  }
  return IoStatus::Success();
}

IoStatus LinuxStorageLayer::DropCachedData(DeviceHandle handle) {
  Kind kind = Kind::RegularFile;
  const int fd = DataFd(handle, &kind);
  if (fd < 0) return IoStatus::Failure(EBADF);
  // For a block device BLKFLSBUF flushes and drops its buffer cache in one step; when it is
  // refused, or for a file, pages are synced then dropped. EINVAL from fdatasync does not stop the
  // drop.
  if (kind == Kind::BlockDevice && ::ioctl(fd, BLKFLSBUF, 0) == 0) return IoStatus::Success();
  // Dirty pages are not dropped: write them out first.
  if (::fdatasync(fd) != 0 && errno != EINVAL) return LastError();
  // Offset 0 with length 0 covers the whole file; posix_fadvise returns its error rather than
  // setting errno.
  const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return error == 0 ? IoStatus::Success() : IoStatus::Failure(error);
}

IoStatus LinuxStorageLayer::GetFileSize(DeviceHandle file, std::uint64_t& size) {
  const auto handle = Snapshot(file);
  if (!handle) return IoStatus::Failure(EBADF);
  return SizeOf(*handle, size);
}

// Works with either strerror_r the C library declares, the ErrorTextOf overloads picking the text
// from its return type; empty or missing text becomes "Unknown error N".
std::string LinuxStorageLayer::ErrorText(int error) {
  char buffer[256] = {};
  const char* text = ErrorTextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(error);
  return text;
}

// --- Helpers --------------------------------------------------------------------------------

std::string LinuxStorageLayer::DiskPath(const Handle& handle) const {
  std::string path = handle.path;
  if (handle.kind == Kind::BlockDevice && handle.deviceKnown && handle.device.isPartition()) {
    path = options_.devRoot + "/" + handle.device.disk;
  }
  return RealPath(path).value_or(path);
}

// Caller holds mutex_. Numbers are 1-based list positions that never change: the first disk
// registered is 1, the next new one 2, and a repeat returns its old number.
std::uint32_t LinuxStorageLayer::RegisterDisk(const std::string& path) {
  const auto it = std::find(disks_.begin(), disks_.end(), path);
  if (it != disks_.end()) return static_cast<std::uint32_t>(it - disks_.begin()) + 1;
  disks_.push_back(path);
  return static_cast<std::uint32_t>(disks_.size());
}

// Block devices answer in bytes through BLKGETSIZE64, regular files with the size fstat reports;
// bytes is 0 on failure.
IoStatus LinuxStorageLayer::SizeOf(const Handle& handle, std::uint64_t& bytes) const {
  bytes = 0;
  if (handle.kind == Kind::BlockDevice) {
    return ::ioctl(handle.fd, BLKGETSIZE64, &bytes) == 0 ? IoStatus::Success() : LastError();
  }
  struct stat st {};
  if (::fstat(handle.fd, &st) != 0) return LastError();
  bytes = static_cast<std::uint64_t>(st.st_size);
  return IoStatus::Success();
}

// A non-positive BLKSSZGET answer is reported as EIO; bytes keeps 512 on any failure.
IoStatus LinuxStorageLayer::SectorSizeOf(const Handle& handle, std::uint32_t& bytes) const {
  bytes = kImageFileSectorBytes;
  if (handle.kind == Kind::RegularFile) return IoStatus::Success();
  int sectorBytes = 0;
  if (::ioctl(handle.fd, BLKSSZGET, &sectorBytes) != 0) return LastError();
  if (sectorBytes <= 0) return IoStatus::Failure(EIO);
  bytes = static_cast<std::uint32_t>(sectorBytes);
  return IoStatus::Success();
}

}  // namespace quarvel
