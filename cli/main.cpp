// quarvel-cli: lists cards, makes boot cards and inspects them, for scripts, factory lines
// and machines without a desktop.

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "cli/Platform.h"

using namespace quarvel;
using namespace quarvel::cli;

int main(int argc, char** argv) {
  CLI::App app{"quarvel-cli: turn a memory card into a boot card for embedded boards"};
  app.name(kProgramName);
  // Exactly one of list, make or inspect must be given.
  app.require_subcommand(1);

  PlatformOptions layerOptions;
  // Where the system's device tables are; tests point these at fixture trees.
  app.add_option("--sysfs-root", layerOptions.sysfsRoot)->group("");
  app.add_option("--proc-root", layerOptions.procRoot)->group("");
  app.add_option("--dev-root", layerOptions.devRoot)->group("");

  ListOptions list;
  auto* listCmd = app.add_subcommand("list", "List the cards that \"Find SD\" would list");
  listCmd->add_flag("--json", list.json, "Print JSON");

  MakeOptions make;
  auto* makeCmd = app.add_subcommand("make", "Make a boot card (this erases the card)");
  makeCmd->add_option("--card", make.card, "Block device or card image file")->required();
  makeCmd->add_option("--profile", make.profile, "wince-wm, android-qv8 or android-qv3")
      ->required();
  makeCmd->add_option("--boot", make.boot, "Boot image")->required();
  // Each slot option writes into its own string in slotValues; std::map keeps those strings at
  // fixed addresses while CLI11 holds references to them.
  std::map<std::string, ImageRole> slotOptions{
      {"--mboot", ImageRole::MBoot},        {"--logo", ImageRole::Logo},
      {"--bl1", ImageRole::Bl1},            {"--bl2", ImageRole::Bl2},
      {"--tzsw", ImageRole::Tzsw},          {"--bui", ImageRole::Bui},
      {"--second-boot", ImageRole::SecondBoot}, {"--uboot-header", ImageRole::UbootHeader}};
  std::map<std::string, std::string> slotValues;
  for (const auto& [name, role] : slotOptions) {
    makeCmd->add_option(name, slotValues[name],
                        std::string(RoleName(role)) + " image (replaces the default)");
  }
  makeCmd->add_option("--data-dir", make.dataDir,
                      "Folder of the default images (default: ./data/)");
  makeCmd->add_option("--create", make.createSize,
                      "First create a sparse card image of this size (e.g. 1GiB, 300MiB)");
  makeCmd->add_flag("--no-verify", make.noVerify, "Do not read the images back");
  makeCmd->add_flag("--yes,-y", make.yes, "Do not ask before erasing a block device");
  makeCmd->add_flag("--force", make.force,
                    "Write a block device even when it does not qualify as a card");
  makeCmd->add_option("--volume-id", make.volumeId, "Fixed FAT32 volume ID (reproducible images)")
      ->group("");

  InspectOptions inspect;
  auto* inspectCmd = app.add_subcommand("inspect", "Show what is on a card");
  inspectCmd->add_option("--card", inspect.card, "Block device or card image file")->required();
  inspectCmd->add_option("--profile", inspect.profile, "Also check the images of this profile");
  inspectCmd->add_flag("--json", inspect.json, "Print JSON");

  // The UTF-8 arguments are kept alive in `arguments` while argumentPointers points into them
  // during parsing.
  std::vector<std::string> arguments = ProgramArguments(argc, argv);
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
  try {
    app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error; status 0, as for --help, maps to success and
    // any other status to the usage status 2.
    const int code = app.exit(e);
    return code == 0 ? kExitSuccess : kExitUsage;
  }

  const std::unique_ptr<StorageLayer> layer = MakePlatformStorageLayer(layerOptions);
  StorageLayer& storage = *layer;
  // One subcommand is required, so when neither list nor inspect ran, make is the one given.
  if (*listCmd) return RunList(storage, list);
  if (*inspectCmd) return RunInspect(storage, inspect);
  for (const auto& [name, role] : slotOptions) {
    // Only slot options actually given become overrides, so empty strings of absent options never
    // replace a profile's defaults.
    if (makeCmd->count(name) > 0) make.slotFiles[role] = slotValues[name];
  }
  return RunMake(storage, make);
}
