/*
 * Reads the dialog's command-line options into StartupOptions.
 */
#include "app/logic/StartupOptions.h"

namespace quarvel {

StartupOptions ParseStartupOptions(const std::vector<std::string>& arguments) {
  StartupOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    // A value is simply the next argument: "--card --screenshot" takes "--screenshot" as a card. A
    // bare "--card=" is ignored, and a repeated --screenshot keeps the last one.
    if (argument == "--card" && hasValue) {
      options.virtualCards.push_back(arguments[++i]);
    } else if (argument.starts_with("--card=") && argument.size() > 7) {
      options.virtualCards.push_back(argument.substr(7));
    } else if (argument == "--screenshot" && hasValue) {
      options.screenshotPath = arguments[++i];
    }
  }
  return options;
}

}  // namespace quarvel
