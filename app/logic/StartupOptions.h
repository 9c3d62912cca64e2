#pragma once
// What the dialog's command line may carry. The dialog needs none of it: virtual cards are
// disk-image files added to every "Find SD" result (demos, tests, building card images).

#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct StartupOptions {
  std::vector<std::string> virtualCards;      // --card FILE, repeatable, in the order given
  std::optional<std::string> screenshotPath;  // --screenshot FILE: save the window, then end
};

// Reads the arguments after the program name. Anything it does not know is ignored, as is an
// option without its value.
StartupOptions ParseStartupOptions(const std::vector<std::string>& arguments);

}  // namespace quarvel
