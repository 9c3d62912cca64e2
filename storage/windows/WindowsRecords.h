#pragma once
// The records the Windows storage requests pass and return, built and read as plain bytes so
// that what goes to the device can be checked without one. Layouts are the system headers'
// (winioctl.h): the builders fill the headers' own structures and hand back their bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/StorageRecords.h"

namespace quarvel::windows {

// The output buffer of IOCTL_STORAGE_QUERY_PROPERTY for the device descriptor: a fixed size
// whose Size field is preset before the request.
inline constexpr std::size_t kStorageDescriptorBytes = 551;
// The 12-byte STORAGE_PROPERTY_QUERY: StorageDeviceProperty, PropertyStandardQuery.
std::vector<std::uint8_t> StoragePropertyQueryBytes();
// A zeroed descriptor buffer with its Size field set to its own length.
std::vector<std::uint8_t> EmptyStorageDescriptor();
// Bus type, removable flag, vendor and product of a descriptor reply. Offsets that point
// outside the reply give empty texts; a reply too short for the fixed part gives false.
bool ParseStorageDescriptor(std::span<const std::uint8_t> reply, StorageDescriptor& out);

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: a reply with room for exactly one extent.
inline constexpr std::size_t kVolumeDiskExtentsBytes = 32;
bool ParseVolumeDiskExtents(std::span<const std::uint8_t> reply, DiskExtent& out);

// CREATE_DISK for an MBR disk (24 bytes).
std::vector<std::uint8_t> CreateDiskBytes(const CreateDiskMbr& disk);

// DRIVE_LAYOUT_INFORMATION_EX for an MBR layout. The buffer has room for four entries and is
// zeroed before it is filled; the request passes only `inputBytes` of it: the record with the
// layout's entries (192 bytes for one entry).
struct DriveLayoutRequest {
  std::vector<std::uint8_t> buffer;
  std::size_t inputBytes = 0;
};
inline constexpr std::size_t kDriveLayoutRoomEntries = 4;
// False for more entries than the buffer has room for.
bool BuildDriveLayoutRequest(const DriveLayout& layout, DriveLayoutRequest& out);

// DISK_GEOMETRY (24 bytes) and DISK_GEOMETRY_EX (its first 32 bytes: geometry and size).
bool ParseDiskGeometry(std::span<const std::uint8_t> reply, DiskGeometry& out);
bool ParseDiskGeometryEx(std::span<const std::uint8_t> reply, DiskGeometryEx& out);

}  // namespace quarvel::windows
