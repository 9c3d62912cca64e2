/*
 * Implements Platform.h for Linux. The storage layer is built on the given sysfs, dev and proc
 * roots. A card path is classified with stat: a regular file is an image and a block device is a
 * device. Card images are created exclusively and sized with ftruncate. Terminal checks use
 * isatty, and argv is returned unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/CliOutput.h"
#include "cli/Platform.h"
#include "storage/linux/LinuxStorageLayer.h"

namespace quarvel::cli {

std::unique_ptr<StorageLayer> MakePlatformStorageLayer(const PlatformOptions& options) {
  LinuxStorageOptions layer;
  layer.sysfsRoot = options.sysfsRoot;
  layer.devRoot = options.devRoot;
  layer.procRoot = options.procRoot;
  return std::make_unique<LinuxStorageLayer>(layer);
}

CardPathKind ClassifyCardPath(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Any stat failure counts as Missing, with the system's text for the error, not just a
    // nonexistent path.
    error = std::strerror(errno);
    return CardPathKind::Missing;
  }
  if (S_ISREG(st.st_mode)) return CardPathKind::ImageFile;
  if (S_ISBLK(st.st_mode)) return CardPathKind::Device;
  return CardPathKind::Other;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool CreateCardImage(const std::string& path, std::uint64_t size) {
  // O_EXCL makes the open fail on an existing file, which the EEXIST branch reports.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      PrintError(path + " already exists; --create never replaces a file (remove it or leave out --create)");
    } else {
      PrintError("cannot create " + path + ": " + std::strerror(errno));
    }
    return false;
  }
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // errno is saved before close can change it; ftruncate extends the file without writing data.
  const int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    PrintError("cannot size " + path + ": " + std::strerror(error));
  }
  return ok;
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quarvel::cli
