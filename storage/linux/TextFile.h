#pragma once
// Reading the small text files that sysfs and procfs expose.

#include <cstddef>
#include <optional>
#include <string>

namespace quarvel {

// The contents of the file at `path`, at most `maxBytes` bytes of it; nothing when it cannot
// be opened or read. Never blocks on a FIFO.
std::optional<std::string> ReadTextFile(const std::string& path, std::size_t maxBytes = 1 << 20);

// `text` without leading and trailing white space (sysfs values end in a newline, SCSI
// vendor and model strings are padded with blanks).
std::string TrimWhitespace(const std::string& text);

}  // namespace quarvel
