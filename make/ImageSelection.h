#pragma once
// How stored paths follow the operator's choices: a profile switch stores the profile's
// default files from the data folder; a chosen boot file brings its companions.

#include <filesystem>
#include <functional>
#include <string>

#include "make/BoardProfiles.h"
#include "make/StoredPaths.h"

namespace quarvel {

// The system's folder separator ('/', or '\\' on Windows, which also takes '/').
inline constexpr char kPathSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// Where the file name of a path begins (after its last separator; 0 when it has none).
std::size_t FileNameStart(const std::string& path);

// The folder the default images come from: the working directory followed by "/data/".
std::string DataFolderFor(const std::string& workingDirectory);

// Stores data folder + default file name for each default file of the profile, in order.
void StoreProfileDefaults(BoardProfile profile, const std::string& dataFolder, StoredPaths& paths);

// AndroidQv8: the Bui image beside the boot image (the part before the last separator, then
// a separator and "boot_ui_logo.bin"; a path without one gives "/boot_ui_logo.bin").
std::string BuiPathBeside(const std::string& bootPath);

// WinceWm: the boot file's folder, then "m", then the boot file's name.
std::string CompanionPathOf(const std::string& bootPath);

// Applies a boot file choice under a profile: stores it, and derives Bui (AndroidQv8) or the
// companion (WinceWm: stored when `exists` finds it, emptied otherwise).
void ChooseBootFile(BoardProfile profile, const std::string& bootPath, StoredPaths& paths,
                    const std::function<bool(const std::string&)>& exists);

}  // namespace quarvel
