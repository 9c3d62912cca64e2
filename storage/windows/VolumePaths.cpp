/*
 * Builds and parses Windows volume and physical-drive paths, and converts text between UTF-8 and
 * UTF-16 with the Win32 conversion calls. Volume paths come from kVolumePathTemplate by changing
 * the character at kVolumePathLetterIndex.
 */
#include "storage/windows/VolumePaths.h"

#include "storage/windows/WindowsHeaders.h"

#include <climits>
#include <cwchar>

namespace quarvel::windows {

std::string VolumePathOfDrive(int driveIndex) {
  std::string path(kVolumePathTemplate);
  // Shifts the template's letter by driveIndex characters: index 0 keeps it, and each further
  // index moves it one code point on.
  path[kVolumePathLetterIndex] = static_cast<char>(path[kVolumePathLetterIndex] + driveIndex);
  return path;
}

std::optional<char> DriveLetterOf(std::string_view path) {
  // One trailing backslash is accepted and dropped before the comparison with the template.
  if (path.size() == kVolumePathTemplate.size() + 1 && path.back() == '\\') {
    path.remove_suffix(1);
  }
  // The text before the letter must match the template exactly and the last character must be ':'.
  // A lowercase letter is returned in uppercase.
  if (path.size() != kVolumePathTemplate.size() ||
      path.substr(0, kVolumePathLetterIndex) != kVolumePathTemplate.substr(0, kVolumePathLetterIndex) ||
      path.back() != ':') {
    return std::nullopt;
  }
  const char letter = path[kVolumePathLetterIndex];
  if (letter >= 'a' && letter <= 'z') return static_cast<char>(letter - 'a' + 'A');
  if (letter >= 'A' && letter <= 'Z') return letter;
  return std::nullopt;
}

bool SplitVolumePath(std::wstring_view path, std::wstring& withBackslash,
                     std::wstring& withoutBackslash) {
  if (path.empty()) return false;
  if (path.back() == L'\\') {
    withBackslash.assign(path);
    withoutBackslash.assign(path.substr(0, path.size() - 1));
  } else {
    withoutBackslash.assign(path);
    withBackslash.assign(path);
    withBackslash += L'\\';
  }
  return true;
}

std::wstring PhysicalDrivePath(std::uint32_t diskNumber) {
  return LR"(\\.\PhysicalDrive)" + std::to_wstring(diskNumber);
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int length = static_cast<int>(utf8.size());
  // Two passes: the first call, with no buffer, returns the needed length, and the second fills
  // the string. The explicit length means no terminating NUL is counted or written. Empty input,
  // input longer than INT_MAX and a failed size query all give an empty string.
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int length = static_cast<int>(utf16.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

}  // namespace quarvel::windows
