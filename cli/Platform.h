#pragma once
// What quarvel-cli needs of the operating system beyond the library: the storage layer, the
// kind of a card path, creating a card image, terminals and the program's arguments. One
// source file per system implements it (platform_linux.cpp, platform_windows.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/StorageLayer.h"

namespace quarvel::cli {

// Where the system's device tables are (Linux); tests point these at fixture trees.
struct PlatformOptions {
  std::string sysfsRoot = "/sys";
  std::string devRoot = "/dev";
  std::string procRoot = "/proc";
};

std::unique_ptr<StorageLayer> MakePlatformStorageLayer(const PlatformOptions& options);

enum class CardPathKind {
  Missing,    // nothing there; `error` says why
  ImageFile,  // a regular file: a virtual card
  Device,     // a block device (Linux) or a volume path "\\.\E:" (Windows)
  Other,      // anything else
};
CardPathKind ClassifyCardPath(const std::string& path, std::string& error);

// Whether a file or folder of that name exists.
bool PathExists(const std::string& path);

// Creates a sparse card image of `size` bytes; never replaces an existing file. Reports its
// own failures on standard error.
bool CreateCardImage(const std::string& path, std::uint64_t size);

bool StdinIsTerminal();
bool StderrIsTerminal();

// The program's arguments as UTF-8 texts, program name first.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace quarvel::cli
