#pragma once
// The file choosers of the browse buttons: the default extension and the filter of each, in
// the framework's form (label and pattern pairs, each part ended by a bar, the whole by a
// second bar).

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

struct ImageChooser {
  std::string_view defaultExtension;
  std::string_view filter;
};

inline constexpr ImageChooser kWinceWmBootChooser{
    "*.nb0", "Boot files(*.nb0)|*.nb0|All Files(*.*)|*.*||"};
inline constexpr ImageChooser kAndroidBootChooser{
    "*.bin", "Boot files(*.bin)|*.bin|All Files(*.*)|*.*||"};
inline constexpr ImageChooser kLogoChooser{
    "*.bmp", "Boot files(*.bmp)|*.bmp|All Files(*.*)|*.*||"};
inline constexpr ImageChooser kMBootChooser{
    "m*.nb0", "mBoot files(m*.nb0)|m*.nb0|All Files(*.*)|*.*||"};

struct FilterEntry {
  std::string label;
  std::string pattern;  // as written; "*.*" is the framework's "every file"
  friend bool operator==(const FilterEntry&, const FilterEntry&) = default;
};

// Splits a filter text into its label and pattern pairs, in order. Parsing stops at the
// terminating empty part; a label without its pattern is dropped.
std::vector<FilterEntry> ParseFilterText(std::string_view filter);

}  // namespace quarvel
