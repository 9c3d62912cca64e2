#pragma once
// The main dialog's template: its size, caption and its controls in template order, which is
// also the tab order. Positions and sizes are in dialog units.

#include <array>
#include <string_view>

#include "app/logic/DialogControls.h"

namespace quarvel {

enum class ControlKind { PushButton, DropDownList, ProgressBar, EditBox, RadioButton };

struct ControlTemplate {
  ControlId id;
  std::string_view identifier;  // the control's name, IDC_... (IDCANCEL for "Exit")
  ControlKind kind;
  std::string_view caption;
  int x, y, width, height;
  bool tabStop;
};

inline constexpr std::string_view kDialogCaption = "quarvel v1.15";
inline constexpr int kDialogWidthUnits = 320;
inline constexpr int kDialogHeightUnits = 204;
inline constexpr int kProgressMinimum = 0;
inline constexpr int kProgressMaximum = 100;

const std::array<ControlTemplate, 14>& DialogTemplate();
const ControlTemplate& TemplateOf(ControlId id);

}  // namespace quarvel
