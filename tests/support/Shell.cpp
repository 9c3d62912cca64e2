/*
 * Runs shell commands for tests with their output caught in temporary files, and wraps a temporary
 * directory and a losetup loop device as objects that clean up in their destructors.
 */
#include "tests/support/Shell.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace quarvel::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

CommandResult RunCommand(const std::string& commandLine) {
  TempDir dir;
  const std::string out = dir / "out", err = dir / "err";
  // The subshell makes the redirections apply to the whole command line, and /dev/null as input
  // keeps a command from waiting on the terminal.
  const std::string full = "( " + commandLine + " ) </dev/null >" + ShellQuote(out) + " 2>" + ShellQuote(err);
  const int status = std::system(full.c_str());
  CommandResult result;
  // A command ended by a signal gets -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  return result;
}

bool IsRoot() { return ::geteuid() == 0; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

LoopDevice::LoopDevice(const std::string& file, const std::string& options) {
  const CommandResult r = RunCommand("losetup -f --show " + options + " " + ShellQuote(file));
  // Only output beginning with /dev/loop is taken, up to its first newline; anything else is kept
  // as the error.
  if (r.exitCode == 0 && r.out.rfind("/dev/loop", 0) == 0) {
    path_ = r.out.substr(0, r.out.find('\n'));
  } else {
    error_ = r.output();
  }
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) (void)RunCommand("losetup -d " + ShellQuote(path_));
}

}  // namespace quarvel::testing
