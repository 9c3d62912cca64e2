/*
 * Turns the browse buttons' bar-separated filter texts into label and pattern pairs.
 */
#include "app/logic/ImageChoosers.h"

namespace quarvel {

std::vector<FilterEntry> ParseFilterText(std::string_view filter) {
  std::vector<std::string_view> parts;
  while (!filter.empty()) {
    const std::size_t bar = filter.find('|');
    const std::string_view part = filter.substr(0, bar);
    // "Boot files(*.nb0)|*.nb0|All Files(*.*)|*.*||" yields four parts and then stops at the empty
    // part before the final bar, giving two entries.
    if (part.empty()) break;
    parts.push_back(part);
    if (bar == std::string_view::npos) break;
    filter.remove_prefix(bar + 1);
  }
  std::vector<FilterEntry> entries;
  // Parts pair up two by two; with an odd count, the last label is left out.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    entries.push_back({std::string(parts[i]), std::string(parts[i + 1])});
  }
  return entries;
}

}  // namespace quarvel
