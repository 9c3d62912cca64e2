#pragma once
// What is mounted and what swaps, from the text of /proc/self/mountinfo and /proc/swaps,
// and which of it lives on a given disk. Pure functions on text: any input is accepted,
// lines that do not parse are skipped.

#include <string>
#include <string_view>
#include <vector>

#include "storage/linux/DevNumber.h"

namespace quarvel {

struct MountEntry {
  DevNumber device;        // 0:NN for file systems without a single block device (btrfs...)
  std::string mountPoint;  // escapes decoded
  std::string fsType;
  std::string source;  // escapes decoded; "/dev/sdb1", "tmpfs", ...
};

std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The swap areas in use (file or device paths, escapes decoded).
std::vector<std::string> ParseSwaps(std::string_view text);

// Mountinfo escapes white space and backslashes as \ooo octal sequences.
std::string DecodeMountEscapes(std::string_view text);

// True for the mount points that make a disk the running system's: /, /boot, /boot/efi,
// /usr, /var and /home (exact, no sub-directories).
bool IsSystemMountPoint(std::string_view mountPoint);

// A whole disk and its partitions, by device number and by kernel name ("sdb", "sdb1").
struct DiskMembers {
  std::vector<DevNumber> numbers;
  std::vector<std::string> names;
};

// True when `path` names one of the members exactly: "/dev/<name>" or "<devRoot>/<name>".
// "/dev/sda" is not "/dev/sdaa1", "loop1" is not "loop10".
bool PathNamesMember(std::string_view path, const DiskMembers& members, std::string_view devRoot);

// The mounts whose device number or source is a member, deepest mount point first (so that
// unmounting them in this order never meets a mount point with mounts below it).
std::vector<MountEntry> MountsOnDisk(const std::vector<MountEntry>& mounts,
                                     const DiskMembers& members, std::string_view devRoot);

}  // namespace quarvel
