#pragma once
// The main dialog's controls as the handlers see them. The handlers never touch a toolkit:
// the Qt dialog implements this interface, and a Windows dialog would be a second one.

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// The controls of the main dialog, numbered by their identifiers.
enum class ControlId : int {
  Exit = 2,  // IDCANCEL
  DriveCombo = 1000,
  FindSd = 1001,
  Make = 1002,
  Progress = 1003,
  BootPath = 1004,
  BootBrowse = 1005,
  LogoPath = 1006,
  LogoBrowse = 1007,
  ProfileWinceWm = 1008,
  ProfileAndroidQv8 = 1009,
  ProfileAndroidQv3 = 1010,
  MBootPath = 1011,
  MBootBrowse = 1012,
};

class DialogControls {
 public:
  virtual ~DialogControls() = default;

  // The text of a path box.
  virtual std::string Text(ControlId box) const = 0;
  virtual void SetText(ControlId box, const std::string& text) = 0;
  virtual void Enable(ControlId control, bool enabled) = 0;
  virtual bool IsEnabled(ControlId control) const = 0;
  // The check state of a radio button. Setting it touches no other button of the group.
  virtual void SetCheck(ControlId radio, bool checked) = 0;
  virtual bool IsChecked(ControlId radio) const = 0;
  // Keyboard focus to a box, no selection, caret at the end and scrolled into view.
  virtual void FocusAtEnd(ControlId box) = 0;
  // The drive list's edit field shows its selected entry, or the empty text when none is
  // selected.
  virtual void ShowDriveSelection() = 0;

  // An open-file chooser for an existing file. `defaultExtension` is a pattern such as
  // "*.nb0"; `filter` is label and pattern pairs, each part ended by a bar and the whole by a
  // second bar: "Boot files(*.nb0)|*.nb0|All Files(*.*)|*.*||". Returns the chosen file's
  // full path, or nothing when the operator cancelled.
  virtual std::optional<std::string> ChooseFile(std::string_view defaultExtension,
                                                std::string_view filter) = 0;

  virtual void SetProgress(int position) = 0;
  // Lets the window repaint while a long job runs on its thread, without taking input.
  virtual void KeepPainted() = 0;
};

}  // namespace quarvel
