#pragma once
// The main dialog on Win32: dialog template 102 run modally, a thin shell that hands every
// click to QuarvelDialogLogic and shows what it asks for: message boxes, the open-file
// chooser, the progress bar.

#include "storage/windows/WindowsHeaders.h"

#include <memory>
#include <string>
#include <vector>

#include "app/logic/DialogControls.h"
#include "app/logic/QuarvelDialogLogic.h"
#include "storage/DriveList.h"
#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

namespace quarvel {

class CquarvelDlg final : public DialogControls, public MessageSink {
 public:
  // `appName` captions the message boxes.
  CquarvelDlg(HINSTANCE instance, StorageLayer& storage, std::vector<std::string> virtualCards,
              std::wstring appName);
  ~CquarvelDlg() override;
  CquarvelDlg(const CquarvelDlg&) = delete;
  CquarvelDlg& operator=(const CquarvelDlg&) = delete;

  // Runs the dialog until it is closed; answers IDOK or IDCANCEL (-1 when it cannot start).
  INT_PTR DoModal();

  // DialogControls
  std::string Text(ControlId box) const override;
  void SetText(ControlId box, const std::string& text) override;
  void Enable(ControlId control, bool enabled) override;
  bool IsEnabled(ControlId control) const override;
  void SetCheck(ControlId radio, bool checked) override;
  bool IsChecked(ControlId radio) const override;
  void FocusAtEnd(ControlId box) override;
  void ShowDriveSelection() override;
  std::optional<std::string> ChooseFile(std::string_view defaultExtension,
                                        std::string_view filter) override;
  void SetProgress(int position) override;
  void KeepPainted() override;

  // MessageSink
  void ShowMessage(std::string_view text) override;
  void ShowDeviceError(std::string_view systemText) override;
  void ShowError(std::string_view systemText) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnPaint();
  void OnCommand(int id, int notification);
  void OnMake();
  HWND Item(ControlId id) const;

  HINSTANCE m_hInstance;
  StorageLayer& m_storage;
  std::vector<std::string> m_virtualCards;
  std::wstring m_appName;
  HICON m_hIcon = nullptr;
  HWND m_hWnd = nullptr;
  std::unique_ptr<DriveListControl> m_cbDrive;
  std::unique_ptr<EnableControl> m_btnMake;
  std::unique_ptr<QuarvelDialogLogic> m_logic;
};

// The open-file dialog's filter: the framework's bar-separated text with every bar turned
// into a NUL ("Boot files(*.bin)|*.bin|All Files(*.*)|*.*||" ends in two NULs).
std::wstring OpenFileFilter(std::string_view filter);

// Paths as the dialog logic keeps them: '/' between folders on every system.
std::string LogicPathOf(const std::wstring& systemPath);

}  // namespace quarvel
