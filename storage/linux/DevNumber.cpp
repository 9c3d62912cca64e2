/*
 * Turns the major:minor text of sysfs `dev` files into a DevNumber, and splits a kernel dev_t into
 * the same pair, so numbers read from text and from stat can be compared. ParseDevNumber strips
 * trailing white space, then needs digits, one colon and digits, with nothing left over.
 */
#include "storage/linux/DevNumber.h"

#include <sys/sysmacros.h>

namespace quarvel {
namespace {

// Reads decimal digits at `pos` into `value`; false when there are none or they overflow.
bool ReadNumber(std::string_view text, std::size_t& pos, unsigned& value) {
  const std::size_t start = pos;
  unsigned long long v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + static_cast<unsigned>(text[pos] - '0');
    // Checked after each digit, so a value past 32 bits fails at once: "4294967296" fails on its
    // last digit.
    if (v > 0xFFFFFFFFull) return false;
    ++pos;
  }
  value = static_cast<unsigned>(v);
  return pos > start;
}

}  // namespace

std::optional<DevNumber> ParseDevNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  DevNumber n;
  std::size_t pos = 0;
  if (!ReadNumber(text, pos, n.major)) return std::nullopt;
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  if (!ReadNumber(text, pos, n.minor)) return std::nullopt;
  // Rejects leftovers such as "8:17x" or "8:17 9".
  if (pos != text.size()) return std::nullopt;
  return n;
}

DevNumber DevNumberOf(dev_t dev) { return DevNumber{::major(dev), ::minor(dev)}; }

}  // namespace quarvel
