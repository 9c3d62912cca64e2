/*
 * Builds the input records of the Windows storage requests as byte vectors and reads their replies
 * back into the library's own records, without touching a device. Builders fill the system
 * headers' structures, which start zeroed, and copy their bytes out. Parsers first check that the
 * reply is long enough for the fixed part they read. They then copy that many bytes over a zeroed
 * structure and move its fields into the library's types. The static assertions pin the sizes and
 * offsets that the header's byte counts and the layout arithmetic depend on, so headers with other
 * layouts fail to build.
 */
#include "storage/windows/WindowsRecords.h"

#include "storage/windows/WindowsHeaders.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace quarvel::windows {
namespace {

// These are the sizes the header names: 12 and 24 bytes, a 48-byte head and 144-byte entries,
// which make the 192 bytes of a one-entry layout.
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(sizeof(CREATE_DISK) == 24);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY_EX, Data) == 32);
// ParseVolumeDiskExtents needs a reply of the full structure with its one built-in extent, so the
// buffer size must match the structure exactly.
static_assert(sizeof(VOLUME_DISK_EXTENTS) == kVolumeDiskExtentsBytes);
// The descriptor buffer must hold at least the fixed head that ParseStorageDescriptor copies.
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) <= kStorageDescriptorBytes);

// Copies the whole structure, padding included. Callers start from a record initialized with {} so
// that fields they leave unset go out as zero.
template <typename Record>
std::vector<std::uint8_t> BytesOf(const Record& record) {
  std::vector<std::uint8_t> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

// Copies only `size` bytes, which may be fewer than sizeof(Record); the rest stays zero from the
// reset. A reply shorter than `size` gives false and leaves `out` untouched.
template <typename Record>
bool RecordFrom(std::span<const std::uint8_t> reply, std::size_t size, Record& out) {
  if (reply.size() < size) return false;
  out = Record{};
  std::memcpy(&out, reply.data(), size);
  return true;
}

// A NUL-ended text at `offset` of the reply; empty for offset 0 or one outside the reply.
std::string TextAt(std::span<const std::uint8_t> reply, DWORD offset) {
  // An offset of 0 means the device gave no such text. The text runs to the first NUL, or to the
  // end of the reply when it has none.
  if (offset == 0 || offset >= reply.size()) return {};
  std::string text;
  for (std::size_t i = offset; i < reply.size() && reply[i] != 0; ++i) {
    text += static_cast<char>(reply[i]);
  }
  // Devices pad their names with spaces.
  const std::size_t end = text.find_last_not_of(' ');
  // Trims both ends: "  ACME   " becomes "ACME", and a text of only spaces becomes empty.
  text.erase(end == std::string::npos ? 0 : end + 1);
  const std::size_t begin = text.find_first_not_of(' ');
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

}  // namespace

std::vector<std::uint8_t> StoragePropertyQueryBytes() {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  return BytesOf(query);
}

std::vector<std::uint8_t> EmptyStorageDescriptor() {
  std::vector<std::uint8_t> buffer(kStorageDescriptorBytes, 0);
  const auto size = static_cast<DWORD>(kStorageDescriptorBytes);
  std::memcpy(buffer.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, Size), &size, sizeof size);
  return buffer;
}

// Only the fixed head is copied into `head`; the vendor and product offsets are then resolved
// against the whole reply, not the head.
bool ParseStorageDescriptor(std::span<const std::uint8_t> reply, StorageDescriptor& out) {
  STORAGE_DEVICE_DESCRIPTOR head;
  if (!RecordFrom(reply, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), head)) {
    return false;
  }
  out = StorageDescriptor{};
  out.busType = static_cast<BusType>(head.BusType);
  out.removableMedia = head.RemovableMedia != 0;
  out.vendor = TextAt(reply, head.VendorIdOffset);
  out.model = TextAt(reply, head.ProductIdOffset);
  return true;
}

bool ParseVolumeDiskExtents(std::span<const std::uint8_t> reply, DiskExtent& out) {
  VOLUME_DISK_EXTENTS extents;
  // A reply with no extents is refused; of several extents only the first is kept.
  if (!RecordFrom(reply, sizeof extents, extents) || extents.NumberOfDiskExtents < 1) return false;
  out.diskNumber = extents.Extents[0].DiskNumber;
  out.startingOffset = extents.Extents[0].StartingOffset.QuadPart;
  out.extentLength = extents.Extents[0].ExtentLength.QuadPart;
  return true;
}

std::vector<std::uint8_t> CreateDiskBytes(const CreateDiskMbr& disk) {
  CREATE_DISK record{};
  record.PartitionStyle = PARTITION_STYLE_MBR;
  record.Mbr.Signature = disk.signature;
  return BytesOf(record);
}

bool BuildDriveLayoutRequest(const DriveLayout& layout, DriveLayoutRequest& out) {
  // Checked before anything is written, so a refused layout leaves `out` as it was.
  if (layout.entries.size() > kDriveLayoutRoomEntries) return false;
  constexpr std::size_t kHeadBytes = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  constexpr std::size_t kEntryBytes = sizeof(PARTITION_INFORMATION_EX);
  // The buffer is always four entries long and zeroed. For two entries it is 48 + 4 × 144 = 624
  // bytes, of which inputBytes = 48 + 2 × 144 = 336 go to the device.
  out.buffer.assign(kHeadBytes + kDriveLayoutRoomEntries * kEntryBytes, 0);
  out.inputBytes = kHeadBytes + layout.entries.size() * kEntryBytes;

  DRIVE_LAYOUT_INFORMATION_EX head{};
  head.PartitionStyle = PARTITION_STYLE_MBR;
  head.PartitionCount = static_cast<DWORD>(layout.entries.size());
  head.Mbr.Signature = layout.signature;
  // Only the head is copied: the structure's built-in first entry would overwrite nothing useful,
  // and the entries are written one by one below.
  std::memcpy(out.buffer.data(), &head, kHeadBytes);

  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const PartitionEntry& from = layout.entries[i];
    PARTITION_INFORMATION_EX entry{};
    entry.PartitionStyle = PARTITION_STYLE_MBR;
    entry.StartingOffset.QuadPart = from.startingOffset;
    entry.PartitionLength.QuadPart = from.partitionLength;
    entry.PartitionNumber = from.partitionNumber;
    entry.RewritePartition = from.rewritePartition ? TRUE : FALSE;
    entry.Mbr.PartitionType = from.partitionType;
    entry.Mbr.BootIndicator = from.bootIndicator ? TRUE : FALSE;
    entry.Mbr.RecognizedPartition = from.recognizedPartition ? TRUE : FALSE;
    entry.Mbr.HiddenSectors = from.hiddenSectors;
    std::memcpy(out.buffer.data() + kHeadBytes + i * kEntryBytes, &entry, kEntryBytes);
  }
  return true;
}

bool ParseDiskGeometry(std::span<const std::uint8_t> reply, DiskGeometry& out) {
  DISK_GEOMETRY g;
  if (!RecordFrom(reply, sizeof g, g)) return false;
  out.cylinders = g.Cylinders.QuadPart;
  out.mediaType = static_cast<std::uint32_t>(g.MediaType);
  out.tracksPerCylinder = g.TracksPerCylinder;
  out.sectorsPerTrack = g.SectorsPerTrack;
  out.bytesPerSector = g.BytesPerSector;
  return true;
}

bool ParseDiskGeometryEx(std::span<const std::uint8_t> reply, DiskGeometryEx& out) {
  // The fixed part is geometry plus disk size, 32 bytes; the partition and detection data that
  // follow are never read.
  constexpr std::size_t kFixedBytes = offsetof(DISK_GEOMETRY_EX, Data);
  DISK_GEOMETRY_EX g;
  if (!RecordFrom(reply, kFixedBytes, g)) return false;
  // first(24) stays inside the reply because the check above already required 32 bytes. The
  // geometry fields are therefore read the same way as by ParseDiskGeometry.
  if (!ParseDiskGeometry(reply.first(sizeof(DISK_GEOMETRY)), out.geometry)) return false;
  out.diskSize = g.DiskSize.QuadPart;
  return true;
}

}  // namespace quarvel::windows
