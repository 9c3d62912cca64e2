/*
 * Reads small text files in bounded chunks and trims blank padding from their values; both helpers
 * are stateless.
 */
#include "storage/linux/TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {

std::optional<std::string> ReadTextFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool failed = false;
  while (text.size() < maxBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // The last 4096-byte read can pass maxBytes by up to 4095 bytes, so the text is cut back to the
  // limit. A read error after partial data returns nothing, not the partial text.
  if (text.size() > maxBytes) text.resize(maxBytes);
  return text;
}

std::string TrimWhitespace(const std::string& text) {
  const char* const blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace quarvel
