/*
 * Runs the Win32 main dialog from its resource template and adapts its controls to the
 * DialogControls and MessageSink interfaces that QuarvelDialogLogic drives. DialogProc stores the
 * object pointer at WM_INITDIALOG and routes later messages to OnMessage. OnInitDialog builds the
 * drive-list and Make-button wrappers and the logic, which is destroyed again at WM_DESTROY, so
 * commands reach the logic only in between. While Make runs, KeepPainted lets only paint messages
 * through, and OnMake then discards the input that queued up. Every control is found by its
 * ControlId number through Item.
 */
#include "app/win32/CquarvelDlg.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>

#include "app/win32/resource.h"
#include "storage/windows/VolumePaths.h"

namespace quarvel {
namespace {

using windows::Narrow;
using windows::Widen;

// The message boxes of the handlers: OK only, the exclamation icon.
constexpr UINT kMessageStyle = MB_OK | MB_ICONEXCLAMATION;
// The open-file dialog's name buffer: 260 characters with the terminator.
constexpr DWORD kFileNameChars = MAX_PATH;

// The drive list: combo box 1000, an editable, sorted drop-down list.
class ComboDriveList final : public DriveListControl {
 public:
  // Wraps the combo box's handle; every call is one combo message.
  explicit ComboDriveList(HWND combo) : combo_(combo) {}
  void ResetContent() override { ::SendMessageW(combo_, CB_RESETCONTENT, 0, 0); }
  void AddString(const std::string& text) override {
    const std::wstring wide = Widen(text);
    (void)::SendMessageW(combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
  }
  int GetCount() const override {
    return static_cast<int>(::SendMessageW(combo_, CB_GETCOUNT, 0, 0));
  }
  void SetCurSel(int index) override {
    ::SendMessageW(combo_, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  }
  int GetCurSel() const override {
    const LRESULT selected = ::SendMessageW(combo_, CB_GETCURSEL, 0, 0);
    // No selection (CB_ERR) is reported as -1.
    return selected == CB_ERR ? -1 : static_cast<int>(selected);
  }
  std::string GetItemText(int index) const override {
    // Asks for the length first, then copies into a buffer one longer for the terminator; either
    // call failing gives an empty string.
    const LRESULT length = ::SendMessageW(combo_, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR || length < 0) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT copied = ::SendMessageW(combo_, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                          reinterpret_cast<LPARAM>(text.data()));
    if (copied == CB_ERR || copied < 0) return {};
    // Cuts the buffer to the copied count, dropping the terminator.
    text.resize(static_cast<std::size_t>(copied));
    return Narrow(text);
  }
  void Enable(bool enabled) override { ::EnableWindow(combo_, enabled ? TRUE : FALSE); }

 private:
  HWND combo_;
};

// Enables or disables one window; used for the Make button.
class WindowEnable final : public EnableControl {
 public:
  explicit WindowEnable(HWND window) : window_(window) {}
  void Enable(bool enabled) override { ::EnableWindow(window_, enabled ? TRUE : FALSE); }

 private:
  HWND window_;
};

// Empty on zero length or failure; the copy is cut to the count actually copied, clamped at zero.
std::wstring WindowText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

}  // namespace

// Widens first, then swaps bars for NULs: "Any(*.*)|*.*" becomes "Any(*.*)", NUL, "*.*" and the
// two NULs added below.
std::wstring OpenFileFilter(std::string_view filter) {
  std::wstring text = Widen(filter);
  std::replace(text.begin(), text.end(), L'|', L'\0');
  // Two NULs end the list even when the text lacks its closing bars.
  text.push_back(L'\0');
  text.push_back(L'\0');
  return text;
}

// The logic is not built here: it needs control handles that exist only once the window is
// created.
CquarvelDlg::CquarvelDlg(HINSTANCE instance, StorageLayer& storage,
                         std::vector<std::string> virtualCards, std::wstring appName)
    : m_hInstance(instance),
      m_storage(storage),
      m_virtualCards(std::move(virtualCards)),
      m_appName(std::move(appName)),
      m_hIcon(::LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

CquarvelDlg::~CquarvelDlg() = default;

// `this` travels as the init parameter and DialogProc picks it up at WM_INITDIALOG; the dialog has
// no owner window.
INT_PTR CquarvelDlg::DoModal() {
  return ::DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(IDD_QUARVEL_DIALOG), nullptr,
                           &CquarvelDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CquarvelDlg::DialogProc(HWND window, UINT message, WPARAM wParam,
                                         LPARAM lParam) {
  // Messages that arrive before WM_INITDIALOG find no pointer stored and are answered FALSE.
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CquarvelDlg*>(lParam);
    ::SetWindowLongPtrW(window, DWLP_USER, lParam);
    self->m_hWnd = window;
    // TRUE lets the dialog manager set the default focus.
    return self->OnInitDialog();
  }
  auto* self = reinterpret_cast<CquarvelDlg*>(::GetWindowLongPtrW(window, DWLP_USER));
  return self == nullptr ? FALSE : self->OnMessage(message, wParam, lParam);
}

INT_PTR CquarvelDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_PAINT:
      // Only a minimised dialog paints itself; otherwise FALSE leaves painting to the dialog
      // manager.
      if (!::IsIconic(m_hWnd)) return FALSE;  // the dialog manager paints the controls
      OnPaint();
      return TRUE;
    case WM_QUERYDRAGICON:
      // The icon shown while a minimised window is dragged.
      return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_DESTROY:
      // Dropping the logic here makes OnCommand ignore any command that still arrives.
      m_logic.reset();
      return FALSE;
    default:
      return FALSE;
  }
}

BOOL CquarvelDlg::OnInitDialog() {
  // The wrappers keep child window handles, so they can only be made once the dialog window
  // exists.
  m_cbDrive = std::make_unique<ComboDriveList>(Item(ControlId::DriveCombo));
  m_btnMake = std::make_unique<WindowEnable>(Item(ControlId::Make));
  // The dialog itself serves both as the controls and as the message sink.
  m_logic = std::make_unique<QuarvelDialogLogic>(
      DialogWiring{m_storage, *this, *this, *m_cbDrive, *m_btnMake}, m_virtualCards);
  ::SendMessageW(Item(ControlId::Progress), PBM_SETRANGE32, 0, 100);
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  // Runs after the wrappers, progress range and icons are set, so the logic's first calls find
  // them.
  m_logic->OnInitDialog();
  return TRUE;  // the dialog manager gives the focus to the first tab stop, "Exit"
}

// Draws the icon over an erased background while the dialog is minimised.
void CquarvelDlg::OnPaint() {
  // Minimised: the icon, centred in the client area.
  PAINTSTRUCT paint{};
  const HDC dc = ::BeginPaint(m_hWnd, &paint);
  ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const int iconWidth = ::GetSystemMetrics(SM_CXICON);
  const int iconHeight = ::GetSystemMetrics(SM_CYICON);
  RECT client{};
  ::GetClientRect(m_hWnd, &client);
  // Centres the icon, rounding half up: a client area 37 wide and a 32-pixel icon give (37 - 32 +
  // 1) / 2 = 3.
  const int x = (client.right - client.left - iconWidth + 1) / 2;
  const int y = (client.bottom - client.top - iconHeight + 1) / 2;
  ::DrawIcon(dc, x, y, m_hIcon);
  ::EndPaint(m_hWnd, &paint);
}

void CquarvelDlg::OnCommand(int id, int notification) {
  // Enter and Esc arrive as IDOK and IDCANCEL; the id becomes DoModal's result.
  if (id == IDOK || id == IDCANCEL) {
    ::EndDialog(m_hWnd, id);
    return;
  }
  // Only button clicks count, and only while the logic exists.
  if (notification != BN_CLICKED || !m_logic) return;
  switch (static_cast<ControlId>(id)) {
    case ControlId::FindSd: m_logic->OnFindSd(); break;
    case ControlId::BootBrowse: m_logic->OnBrowseBoot(); break;
    case ControlId::Make: OnMake(); break;
    case ControlId::LogoBrowse: m_logic->OnBrowseLogo(); break;
    case ControlId::ProfileWinceWm: m_logic->OnSelectWinceWm(); break;
    case ControlId::ProfileAndroidQv8: m_logic->OnSelectAndroidQv8(); break;
    case ControlId::ProfileAndroidQv3: m_logic->OnSelectAndroidQv3(); break;
    case ControlId::MBootBrowse: m_logic->OnBrowseMBoot(); break;
    default: break;
  }
}

// The result of OnMake is not used here.
void CquarvelDlg::OnMake() {
  (void)m_logic->OnMake();
  // The dialog took no input while the job ran: clicks and keys that queued up meanwhile are
  // dropped, not replayed onto the dialog.
  MSG dropped;
  // Keyboard messages are removed first, then mouse messages, without dispatching either.
  while (::PeekMessageW(&dropped, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
  }
  while (::PeekMessageW(&dropped, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
  }
}

// Control ids are the template's numbers; an unknown id gives a null handle.
HWND CquarvelDlg::Item(ControlId id) const { return ::GetDlgItem(m_hWnd, static_cast<int>(id)); }

// --- DialogControls --------------------------------------------------------------------------

std::string CquarvelDlg::Text(ControlId box) const { return Narrow(WindowText(Item(box))); }

void CquarvelDlg::SetText(ControlId box, const std::string& text) {
  ::SetWindowTextW(Item(box), Widen(text).c_str());
}

void CquarvelDlg::Enable(ControlId control, bool enabled) {
  ::EnableWindow(Item(control), enabled ? TRUE : FALSE);
}

// Reports the window's own enabled state, not whether its parent is enabled.
bool CquarvelDlg::IsEnabled(ControlId control) const {
  return ::IsWindowEnabled(Item(control)) != FALSE;
}

void CquarvelDlg::SetCheck(ControlId radio, bool checked) {
  ::SendMessageW(Item(radio), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool CquarvelDlg::IsChecked(ControlId radio) const {
  // The indeterminate state counts as unchecked.
  return ::SendMessageW(Item(radio), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// WM_NEXTDLGCTL with TRUE moves the focus through the dialog manager to that handle, then the
// caret goes after the last character and is scrolled into view.
void CquarvelDlg::FocusAtEnd(ControlId box) {
  const HWND edit = Item(box);
  ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit), TRUE);
  // Start and end both equal the length, so nothing is selected: with 12 characters the caret sits
  // at 12.
  const int length = ::GetWindowTextLengthW(edit);
  ::SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(length), length);
  ::SendMessageW(edit, EM_SCROLLCARET, 0, 0);
}

// Reselects the current item so the edit part shows its text again; with no selection, any typed
// text is cleared.
void CquarvelDlg::ShowDriveSelection() {
  const HWND combo = Item(ControlId::DriveCombo);
  const LRESULT selected = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (selected != CB_ERR) {
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
  } else if (::GetWindowTextLengthW(combo) > 0) {
    ::SetWindowTextW(combo, L"");
  }
}

// Opens the system open-file dialog with the first filter pair preselected; cancel or failure
// gives nothing, otherwise the chosen full path as UTF-8.
std::optional<std::string> CquarvelDlg::ChooseFile(std::string_view defaultExtension,
                                                   std::string_view filter) {
  const std::wstring filterText = OpenFileFilter(filter);
  const std::wstring extension = Widen(defaultExtension);
  // A zero-filled buffer, so the dialog starts with no file name.
  std::wstring name(kFileNameChars, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = m_hWnd;
  dialog.lpstrFilter = filterText.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = kFileNameChars;
  dialog.lpstrDefExt = extension.c_str();
  // The read-only box is hidden, and both the folder and the file must already exist.
  dialog.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_EXPLORER;
  if (!::GetOpenFileNameW(&dialog)) return std::nullopt;
  // Cuts the name at its first NUL.
  name.resize(std::wcslen(name.c_str()));
  return Narrow(name);
}

void CquarvelDlg::SetProgress(int position) {
  ::SendMessageW(Item(ControlId::Progress), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

// Dispatches only WM_PAINT messages, so the window repaints while keys and clicks stay queued.
void CquarvelDlg::KeepPainted() {
  // Paint only: input waits until the job is over.
  MSG message;
  while (::PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) {
    ::DispatchMessageW(&message);
  }
}

// --- MessageSink -----------------------------------------------------------------------------

void CquarvelDlg::ShowMessage(std::string_view text) {
  ::MessageBoxW(m_hWnd, Widen(text).c_str(), m_appName.c_str(), kMessageStyle);
}

// No icon flag, unlike the handler boxes.
void CquarvelDlg::ShowDeviceError(std::string_view systemText) {
  // The system's text for a failed device request, in a box of its own with no owner.
  ::MessageBoxW(nullptr, Widen(systemText).c_str(), m_appName.c_str(), MB_OK);
}

// Same style and owner as ShowMessage.
void CquarvelDlg::ShowError(std::string_view systemText) {
  ::MessageBoxW(m_hWnd, Widen(systemText).c_str(), m_appName.c_str(), kMessageStyle);
}

}  // namespace quarvel
