/*
 * Builds the main dialog's fourteen controls once, in template and tab order, each with its
 * identifier, kind, caption, dialog-unit position and size and tab-stop flag; TemplateOf finds one
 * by its ControlId. The three radio buttons take their captions from the board profiles' info.
 */
#include "app/logic/DialogTemplate.h"

#include "make/BoardProfiles.h"

namespace quarvel {

const std::array<ControlTemplate, 14>& DialogTemplate() {
  using K = ControlKind;
  using C = ControlId;
  // A function-local static is built on the first call and shared by every later one, so callers
  // may keep the returned reference.
  static const std::array<ControlTemplate, 14> kControls{{
      {C::Exit, "IDCANCEL", K::PushButton, "Exit", 255, 11, 58, 24, true},
      {C::DriveCombo, "IDC_DRIVE_COMBO", K::DropDownList, "", 180, 142, 69, 30, true},
      {C::FindSd, "IDC_FIND_SD", K::PushButton, "Find SD", 255, 135, 58, 24, true},
      {C::Make, "IDC_MAKE", K::PushButton, "Make", 203, 168, 110, 29, true},
      {C::Progress, "IDC_PROGRESS", K::ProgressBar, "", 16, 169, 179, 28, false},
      {C::BootPath, "IDC_BOOT_PATH", K::EditBox, "", 15, 79, 234, 15, true},
      {C::BootBrowse, "IDC_BOOT_BROWSE", K::PushButton, "boot-1st", 255, 74, 58, 24, true},
      {C::LogoPath, "IDC_LOGO_PATH", K::EditBox, "", 15, 51, 234, 15, true},
      {C::LogoBrowse, "IDC_LOGO_BROWSE", K::PushButton, "logo", 255, 46, 58, 24, true},
      {C::ProfileWinceWm, "IDC_PROFILE_WINCE", K::RadioButton,
       InfoOf(BoardProfile::WinceWm).caption, 14, 7, 109, 18, false},
      {C::ProfileAndroidQv8, "IDC_PROFILE_ANDROID_QV8", K::RadioButton,
       InfoOf(BoardProfile::AndroidQv8).caption, 14, 26, 89, 17, false},
      {C::ProfileAndroidQv3, "IDC_PROFILE_ANDROID_QV3", K::RadioButton,
       InfoOf(BoardProfile::AndroidQv3).caption, 123, 26, 111, 18, false},
      {C::MBootPath, "IDC_MBOOT_PATH", K::EditBox, "", 15, 107, 234, 15, true},
      {C::MBootBrowse, "IDC_MBOOT_BROWSE", K::PushButton, "boot-2nd", 255, 102, 58, 24, true},
  }};
  return kControls;
}

const ControlTemplate& TemplateOf(ControlId id) {
  for (const ControlTemplate& control : DialogTemplate()) {
    if (control.id == id) return control;
  }
  // Every ControlId value has an entry, so this fallback to the first entry, Exit, is reached only
  // for a value outside the enumeration.
  return DialogTemplate()[0];
}

}  // namespace quarvel
