#pragma once
// quarvel.exe's start: the common controls, then the main dialog, run modally; the program
// ends when the dialog closes.

#include "storage/windows/WindowsHeaders.h"

#include <string>

namespace quarvel {

class CquarvelApp {
 public:
  explicit CquarvelApp(HINSTANCE instance);
  // Runs the dialog; the result is the program's exit status.
  int InitInstance();
  // The executable's file name without its extension: the caption of every message box.
  static std::wstring ApplicationNameOf(const std::wstring& modulePath);

 private:
  HINSTANCE m_hInstance;
};

}  // namespace quarvel
