#include "make/ImageSelection.h"

namespace quarvel {

std::string DataFolderFor(const std::string& workingDirectory) {
  return workingDirectory + "/data/";
}

void StoreProfileDefaults(BoardProfile profile, const std::string& dataFolder, StoredPaths& paths) {
  for (const DefaultFile& file : InfoOf(profile).defaultFiles) {
    paths[file.role] = dataFolder + std::string(file.fileName);
  }
}

std::string BuiPathBeside(const std::string& bootPath) {
  const auto slash = bootPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : bootPath.substr(0, slash);
  return folder + "/" + std::string(kBuiFileName);
}

std::string CompanionPathOf(const std::string& bootPath) {
  const auto slash = bootPath.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return bootPath.substr(0, nameStart) + std::string(kCompanionPrefix) + bootPath.substr(nameStart);
}

void ChooseBootFile(BoardProfile profile, const std::string& bootPath, StoredPaths& paths,
                    const std::function<bool(const std::string&)>& exists) {
  paths.boot = bootPath;
  if (profile == BoardProfile::AndroidQv8) {
    paths.bui = BuiPathBeside(bootPath);
  } else if (profile == BoardProfile::WinceWm) {
    const std::string companion = CompanionPathOf(bootPath);
    paths.mboot = exists(companion) ? companion : std::string();
  }
}

}  // namespace quarvel
