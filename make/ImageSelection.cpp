/*
 * Derives stored image paths from the operator's choices by string work alone; the file system is
 * touched only through the caller's `exists` test.
 */
#include "make/ImageSelection.h"

namespace quarvel {

std::size_t FileNameStart(const std::string& path) {
  // On Windows both separators end a folder, so "C:\img\boot.nb0" gives 7.
  const auto separator = path.find_last_of(kPathSeparator == '/' ? "/" : "/\\");
  return separator == std::string::npos ? 0 : separator + 1;
}

std::string DataFolderFor(const std::string& workingDirectory) {
  return workingDirectory + kPathSeparator + "data" + kPathSeparator;
}

void StoreProfileDefaults(BoardProfile profile, const std::string& dataFolder, StoredPaths& paths) {
  for (const DefaultFile& file : InfoOf(profile).defaultFiles) {
    paths[file.role] = dataFolder + std::string(file.fileName);
  }
}

std::string BuiPathBeside(const std::string& bootPath) {
  const std::size_t nameStart = FileNameStart(bootPath);
  // With no separator the folder is empty, so "boot.img" gives just the separator followed by the
  // Bui file name.
  const std::string folder = nameStart == 0 ? std::string() : bootPath.substr(0, nameStart - 1);
  return folder + kPathSeparator + std::string(kBuiFileName);
}

std::string CompanionPathOf(const std::string& bootPath) {
  const std::size_t nameStart = FileNameStart(bootPath);
  // "C:\img\boot.nb0" becomes "C:\img\mboot.nb0".
  return bootPath.substr(0, nameStart) + std::string(kCompanionPrefix) + bootPath.substr(nameStart);
}

void ChooseBootFile(BoardProfile profile, const std::string& bootPath, StoredPaths& paths,
                    const std::function<bool(const std::string&)>& exists) {
  paths.boot = bootPath;
  if (profile == BoardProfile::AndroidQv8) {
    paths.bui = BuiPathBeside(bootPath);
  } else if (profile == BoardProfile::WinceWm) {
    const std::string companion = CompanionPathOf(bootPath);
    // Clearing a missing companion keeps an earlier choice's MBoot path from being written with
    // this boot file. AndroidQv3 stores only the boot path.
    paths.mboot = exists(companion) ? companion : std::string();
  }
}

}  // namespace quarvel
