#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarvel::cli {

// Parses a size such as "1GiB", "300MiB", "512KiB", "4096" (bytes), "2G" or "1.5GiB".
// Units are binary (K, M, G, T with or without "iB"). Nothing else is accepted.
std::optional<std::uint64_t> ParseSize(std::string_view text);

}  // namespace quarvel::cli
