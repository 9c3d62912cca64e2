#pragma once
// Names on Windows: volume paths ("\\.\E:"), the drive roots and physical-drive paths made
// from them, and the conversion between the library's UTF-8 texts and the system's UTF-16.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::windows {

// The template of a volume path; its fifth character is the drive's letter.
inline constexpr std::string_view kVolumePathTemplate = R"(\\.\A:)";
inline constexpr std::size_t kVolumePathLetterIndex = 4;

// "\\.\A:" with the drive of index 0 (A) to 25 (Z) in place of A.
std::string VolumePathOfDrive(int driveIndex);
// The letter of a volume path, or nothing when the path is no "\\.\X:" (with or without a
// closing backslash). Anything else names an image file: a virtual card.
std::optional<char> DriveLetterOf(std::string_view path);

// The two forms of a volume path: with a closing backslash (for GetDriveTypeW) and without
// (for CreateFileW). False for an empty path.
bool SplitVolumePath(std::wstring_view path, std::wstring& withBackslash,
                     std::wstring& withoutBackslash);

// "\\.\PhysicalDrive<n>", decimal without leading zeros.
std::wstring PhysicalDrivePath(std::uint32_t diskNumber);

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace quarvel::windows
