#pragma once

#include <cstdint>
#include <string_view>

namespace quarvel {

// What the make job reports while it runs: the bar's position, and the bytes of each image
// as they are written and verified (a terminal shows speed; a window repaints).
class JobProgress {
 public:
  enum class Stage { Writing, Verifying };
  virtual ~JobProgress() = default;
  virtual void SetPosition(int position) = 0;
  virtual void OnStep(std::string_view /*description*/) {}
  virtual void OnBytes(Stage /*stage*/, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
};

}  // namespace quarvel
