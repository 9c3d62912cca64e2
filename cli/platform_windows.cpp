/*
 * Windows side of the command line's platform hooks: it supplies the Windows storage layer and
 * sorts a card path into device, image file, missing or other. It also creates sized image files,
 * tells whether the standard streams are terminals and rebuilds the argument list from the wide
 * command line. Narrow path strings are widened with windows::Widen before each Win32 call, and
 * system error codes become text through the storage layer's lookup.
 */
#include "storage/windows/WindowsHeaders.h"

#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "cli/CliOutput.h"
#include "cli/Platform.h"
#include "storage/windows/VolumePaths.h"
#include "storage/windows/WindowsStorageLayer.h"

namespace quarvel::cli {
namespace {

// A throwaway layer is built only to reuse its error-text lookup for a raw system error code.
std::string SystemText(DWORD error) {
  WindowsStorageLayer layer;
  return layer.ErrorText(static_cast<int>(error));
}

}  // namespace

std::unique_ptr<StorageLayer> MakePlatformStorageLayer(const PlatformOptions&) {
  return std::make_unique<WindowsStorageLayer>();
}

CardPathKind ClassifyCardPath(const std::string& path, std::string& error) {
  // A drive-letter path counts as a device without asking the file system whether it exists.
  if (windows::DriveLetterOf(path)) return CardPathKind::Device;
  const DWORD attributes = ::GetFileAttributesW(windows::Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = SystemText(::GetLastError());
    return CardPathKind::Missing;
  }
  // Directories and device objects are neither a card nor an image file, so they are reported as
  // Other.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return CardPathKind::Other;
  }
  return CardPathKind::ImageFile;
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesW(windows::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CreateCardImage(const std::string& path, std::uint64_t size) {
  const std::wstring wide = windows::Widen(path);
  // CREATE_NEW fails when the file is already there, so an existing file is never truncated; share
  // mode 0 keeps other openers out while it is sized.
  const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      PrintError(path + " already exists; --create never replaces a file (remove it or leave out --create)");
    } else {
      PrintError("cannot create " + path + ": " + SystemText(error));
    }
    return false;
  }
  // Sparse where the file system allows it: the card takes only what is written.
  DWORD returned = 0;
  (void)::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  // Moving the pointer to `size` and setting the end of file there extends the new, empty file,
  // and a size of 0 leaves it empty. The error is read before CloseHandle can overwrite it.
  const bool ok = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::DeleteFileW(wide.c_str());
    PrintError("cannot size " + path + ": " + SystemText(error));
  }
  return ok;
}

bool StdinIsTerminal() { return ::_isatty(_fileno(stdin)) != 0; }
bool StderrIsTerminal() { return ::_isatty(_fileno(stderr)) != 0; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // The wide command line keeps names that the ANSI code page cannot spell.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // When the wide parse fails, the narrow argv is used exactly as given.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(windows::Narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace quarvel::cli
