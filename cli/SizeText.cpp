/*
 * Reads a size as a number with at most one dot, then a case-insensitive unit: nothing or B for
 * bytes, or K, M, G or T, alone or followed by B or IB. Each prefix step multiplies by 1024.
 */
#include "cli/SizeText.h"

#include <cctype>
#include <cmath>
#include <string>

namespace quarvel::cli {

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::size_t i = 0;
  std::string number;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
    number += text[i++];
  }
  if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
  std::string unit(text.substr(i));
  for (auto& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit.empty() || unit == "B") {
    shift = 0;
  } else {
    const std::string prefixes = "KMGT";
    const auto p = prefixes.find(unit[0]);
    const std::string rest = unit.substr(1);
    if (p == std::string::npos || !(rest.empty() || rest == "IB" || rest == "B")) return std::nullopt;
    // K gives shift 10 and T gives 40; "1.5gib" becomes 1.5 × 2^30 = 1,610,612,736 bytes,
    // fractions are truncated, and results below one byte or above 18e18 are rejected.
    shift = 10 * static_cast<int>(p + 1);
  }
  const double value = std::stod(number) * std::ldexp(1.0, shift);
  if (!(value >= 1.0) || value > 18e18) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace quarvel::cli
