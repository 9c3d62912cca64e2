/*
 * Starts the Win32 program: registers the common control classes, reads virtual cards from the
 * command line and runs the main dialog modally over a WindowsStorageLayer. Message boxes are
 * captioned with the executable's file name without its extension. The exit status is 1 when the
 * dialog cannot be created and 0 otherwise.
 */
#include "app/win32/CquarvelApp.h"

#include <commctrl.h>
#include <shellapi.h>

#include <vector>

#include "app/logic/StartupOptions.h"
#include "app/win32/CquarvelDlg.h"
#include "storage/windows/VolumePaths.h"
#include "storage/windows/WindowsStorageLayer.h"

namespace quarvel {
namespace {

// Doubles the buffer until GetModuleFileNameW returns a length below the buffer size; a length
// equal to the size means the path was cut short.
std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The arguments after the program's name, as UTF-8.
std::vector<std::string> Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  // The first element is the program itself, so the loop starts at 1; a null result leaves the
  // list empty.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(windows::Narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace

CquarvelApp::CquarvelApp(HINSTANCE instance) : m_hInstance(instance) {}

std::wstring CquarvelApp::ApplicationNameOf(const std::wstring& modulePath) {
  const std::size_t slash = modulePath.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? modulePath : modulePath.substr(slash + 1);
  const std::size_t dot = name.rfind(L'.');
  // dot > 0 keeps a name that starts with a dot whole; "C:\x\quarvel.exe" gives "quarvel", and a
  // dot in a folder name is already cut off with the folder.
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return name;
}

int CquarvelApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  // Virtual cards (--card FILE) join every "Find SD" result: demos and building card images.
  const StartupOptions options = ParseStartupOptions(Arguments());
  WindowsStorageLayer storage;
  CquarvelDlg dialog(m_hInstance, storage, options.virtualCards, ApplicationNameOf(ModulePath()));
  // DoModal answers -1 only when the dialog cannot be created.
  return dialog.DoModal() == -1 ? 1 : 0;
}

}  // namespace quarvel
