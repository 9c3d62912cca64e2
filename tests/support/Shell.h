#pragma once
// Running the tools that serve as oracles, and the programs under test, from tests.

#include <string>

namespace quarvel::testing {

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string output() const { return out + err; }
};

// Runs a shell command line; captures standard output and standard error apart.
CommandResult RunCommand(const std::string& commandLine);

// Quotes a word for the shell.
std::string ShellQuote(const std::string& word);

bool IsRoot();

// A fresh directory under the system's temp folder, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loop device over a file (losetup), detached by the destructor. Only as root.
class LoopDevice {
 public:
  // Extra losetup options, e.g. "-b 4096" or "-o 104889856 --sizelimit 1000".
  LoopDevice(const std::string& file, const std::string& options = "");
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }       // /dev/loopN
  std::string name() const { return path_.substr(5); }    // loopN
  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }     // what losetup said when it failed

 private:
  std::string path_;
  std::string error_;
};

}  // namespace quarvel::testing
