#pragma once
// Temporary directories, shell commands and loop devices for the Linux storage tests.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Shell.h"

namespace quarvel::linuxtest {

using testing::CommandResult;
using testing::IsRoot;
using testing::LoopDevice;
using testing::RunCommand;
using testing::TempDir;

// losetup options for a loop device with these logical sectors, scanning partitions or not.
inline std::string LoopOptions(unsigned sectorSize, bool partitionScan = false) {
  std::string options;
  if (sectorSize != 512) options += " -b " + std::to_string(sectorSize);
  if (partitionScan) options += " -P";
  return options;
}

inline bool HaveTool(const std::string& tool) {
  return RunCommand("command -v " + tool).exitCode == 0;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quarvel::linuxtest
