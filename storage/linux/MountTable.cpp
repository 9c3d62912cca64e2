/*
 * Parses the kernel's mount and swap tables from text and picks out the mounts that belong to one
 * disk. ParseMountInfo and ParseSwaps cut the text into lines with ForEachLine and into fields
 * with SplitFields, decoding octal escapes only in the fields they keep. MountsOnDisk then matches
 * each entry against a DiskMembers set, by device number or by source path, and orders the matches
 * for unmounting. Nothing here keeps state or touches the file system.
 */
#include "storage/linux/MountTable.h"

#include <algorithm>
#include <cstddef>

namespace quarvel {
namespace {

// Splits on runs of spaces and tabs, so leading, trailing and repeated blanks yield no empty
// fields; "a  b\t" gives {"a", "b"}.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

// Calls visit once per newline-terminated piece; text ending in '\n' produces no empty last line,
// while a final line without '\n' is still visited.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Used only to order mount points: "/" counts 1, "/boot" 2, "/boot/efi" 3, so each extra component
// adds one.
std::size_t Depth(std::string_view mountPoint) {
  return static_cast<std::size_t>(std::count(mountPoint.begin(), mountPoint.end(), '/')) +
         (mountPoint == "/" ? 0 : 1);
}

}  // namespace

std::string DecodeMountEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) &&
        IsOctal(text[i + 2]) && IsOctal(text[i + 3])) {
      // Reads three octal digits as a number: "\040" gives 32, a space. Values above 255 keep only
      // their low byte.
      const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out.push_back(static_cast<char>(value & 0xFF));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = SplitFields(line);
    // id parent major:minor root mount-point options [optional...] - fstype source superoptions
    if (fields.size() < 9) return;
    // Optional fields start at index 6 and the "-" separator ends them; with no optional fields
    // the separator is field 6 itself, making fstype field 7 and source field 8.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Skips lines whose separator is missing or is not followed by both fstype and source.
    if (separator + 2 >= fields.size()) return;
    const auto device = ParseDevNumber(fields[2]);
    if (!device) return;
    MountEntry entry;
    entry.device = *device;
    entry.mountPoint = DecodeMountEscapes(fields[4]);
    entry.fsType = DecodeMountEscapes(fields[separator + 1]);
    entry.source = DecodeMountEscapes(fields[separator + 2]);
    mounts.push_back(std::move(entry));
  });
  return mounts;
}

std::vector<std::string> ParseSwaps(std::string_view text) {
  std::vector<std::string> swaps;
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = SplitFields(line);
    // Only the first line may be the column header; a "Filename" entry further down is kept as a
    // swap path.
    const bool header = first && !fields.empty() && fields[0] == "Filename";
    first = false;
    if (header || fields.empty()) return;
    swaps.push_back(DecodeMountEscapes(fields[0]));
  });
  return swaps;
}

bool IsSystemMountPoint(std::string_view mountPoint) {
  static constexpr std::string_view kSystemMountPoints[] = {"/",    "/boot", "/boot/efi",
                                                            "/usr", "/var",  "/home"};
  return std::find(std::begin(kSystemMountPoints), std::end(kSystemMountPoints), mountPoint) !=
         std::end(kSystemMountPoints);
}

bool PathNamesMember(std::string_view path, const DiskMembers& members, std::string_view devRoot) {
  auto nameUnder = [&](std::string_view root, std::string_view& name) {
    // Requires at least one character after "<root>/", so "/dev/" alone names nothing.
    if (root.empty() || path.size() <= root.size() + 1) return false;
    if (path.substr(0, root.size()) != root || path[root.size()] != '/') return false;
    name = path.substr(root.size() + 1);
    return true;
  };
  std::string_view name;
  // The name is everything after the root, so "/dev/disk/by-id/x" gives "disk/by-id/x", which
  // matches no kernel name.
  if (!nameUnder("/dev", name) && !nameUnder(devRoot, name)) return false;
  return std::find(members.names.begin(), members.names.end(), name) != members.names.end();
}

std::vector<MountEntry> MountsOnDisk(const std::vector<MountEntry>& mounts,
                                     const DiskMembers& members, std::string_view devRoot) {
  std::vector<MountEntry> found;
  for (const auto& mount : mounts) {
    const bool byNumber = std::find(members.numbers.begin(), members.numbers.end(),
                                    mount.device) != members.numbers.end();
    if (byNumber || PathNamesMember(mount.source, members, devRoot)) found.push_back(mount);
  }
  // Later mounts may sit on earlier ones at the same depth; keep them first too.
  std::reverse(found.begin(), found.end());
  // Sorts by descending depth, so /boot/efi (3) comes before /boot (2), which comes before / (1).
  // Because the list was reversed first and the sort is stable, two mounts on /mnt/a come out
  // last-listed first.
  std::stable_sort(found.begin(), found.end(), [](const MountEntry& a, const MountEntry& b) {
    return Depth(a.mountPoint) > Depth(b.mountPoint);
  });
  return found;
}

}  // namespace quarvel
