#pragma once
// A block device's major:minor number, as sysfs `dev` files and mountinfo show it.

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace quarvel {

struct DevNumber {
  unsigned major = 0;
  unsigned minor = 0;
  friend bool operator==(const DevNumber&, const DevNumber&) = default;
};

// "8:17" (trailing white space allowed) -> {8, 17}; nothing for anything else.
std::optional<DevNumber> ParseDevNumber(std::string_view text);

DevNumber DevNumberOf(dev_t dev);

}  // namespace quarvel
