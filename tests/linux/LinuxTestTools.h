#pragma once
// Temporary directories, shell commands and loop devices for the Linux storage tests.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarvel::linuxtest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-linux-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

inline bool HaveTool(const std::string& tool) {
  return RunCommand("command -v " + tool).status == 0;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loop device over a file, detached again when the object goes, whatever the test did.
class LoopDevice {
 public:
  LoopDevice(const std::string& file, unsigned sectorSize = 512, bool partitionScan = false) {
    std::string command = "losetup -f --show";
    if (sectorSize != 512) command += " -b " + std::to_string(sectorSize);
    if (partitionScan) command += " -P";
    const CommandResult result = RunCommand(command + " '" + file + "'");
    if (result.status == 0 && result.output.rfind("/dev/loop", 0) == 0) {
      path_ = result.output.substr(0, result.output.find('\n'));
    } else {
      error_ = result.output;
    }
  }
  ~LoopDevice() {
    if (!path_.empty()) RunCommand("losetup -d " + path_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }              // /dev/loopN
  std::string name() const { return path_.substr(5); }           // loopN
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

inline bool IsRoot() { return ::geteuid() == 0; }

}  // namespace quarvel::linuxtest
