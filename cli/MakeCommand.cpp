/*
 * Implements the make command. It checks the profile and each slot override, optionally creates a
 * sparse card image of the given size, then picks and confirms the card with ChooseCard. It fills
 * a MakeRequest with the profile's default paths, the chosen boot file and explicit slot files,
 * and runs OnMake on a one-entry drive list holding that card. Usage errors return status 2 before
 * anything is created or written. The card image is created before ChooseCard, so a new file is
 * classified as an image file.
 */
#include <filesystem>
#include <iostream>

#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "cli/Platform.h"
#include "cli/SizeText.h"
#include "make/ImageSelection.h"
#include "make/MakeJob.h"
#include "storage/CardDiscovery.h"
#include "storage/PartitionLayout.h"

namespace quarvel::cli {
namespace {

// Reads one line from standard input; only "y", "Y" or "yes" agree, and end of input or any other
// answer refuses.
bool Confirm(const CardInfo& card) {
  std::string model = card.descriptor.vendor;
  if (!model.empty() && !card.descriptor.model.empty()) model += ' ';
  model += card.descriptor.model;
  std::cerr << "This erases everything on " << card.path << " ("
            << HumanSize(card.identity.sizeBytes) << (model.empty() ? "" : ", " + model)
            << "). Continue? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// The card for the job: a virtual card as it is; a block device only when it qualifies as a
// card and does not hold the system (unless forced), and after the operator agreed.
std::optional<CardInfo> ChooseCard(StorageLayer& storage, CliMessages& sink,
                                   const MakeOptions& options) {
  std::string error;
  const CardPathKind kind = ClassifyCardPath(options.card, error);
  if (kind == CardPathKind::Missing) {
    PrintError("no card at " + options.card + ": " + error +
               " (give --create SIZE to make a new card image there)");
    return std::nullopt;
  }
  CardInfo card;
  if (kind == CardPathKind::ImageFile) {
    // An image file is probed and used at once, with no qualification check or confirmation.
    if (!ProbeVirtualCard(storage, sink, options.card, card)) return std::nullopt;
    return card;
  }
  if (kind != CardPathKind::Device) {
    PrintError(options.card + " is neither a block device nor a card image file");
    return std::nullopt;
  }
  if (!IsCardCandidate(storage, sink, options.card, card)) {
    if (!options.force) {
      PrintError(options.card +
                 " does not qualify as a card: it must be a removable drive not on SATA or a "
                 "fixed USB, SD or MMC drive, with a medium, and not hold the running system. "
                 "Run 'quarvel-cli list' to see the cards; --force writes it anyway");
      return std::nullopt;
    }
    // Under --force, a device that fails the card check is probed like a card image to fill its
    // info, then marked as not virtual.
    if (!ProbeVirtualCard(storage, sink, options.card, card)) return std::nullopt;
    card.isVirtual = false;
  }
  if (!options.yes) {
    // Without a terminal on standard input there is no one to ask, so the job refuses unless --yes
    // was given.
    if (!StdinIsTerminal()) {
      PrintError("refusing to erase " + options.card +
                 " without a terminal to ask; add --yes to confirm");
      return std::nullopt;
    }
    if (!Confirm(card)) {
      PrintError("nothing was written");
      return std::nullopt;
    }
  }
  return card;
}

}  // namespace

int RunMake(StorageLayer& storage, const MakeOptions& options) {
  const auto profile = ProfileFromCliName(options.profile);
  if (!profile) {
    PrintError("unknown profile '" + options.profile + "' (wince-wm, android-qv8 or android-qv3)");
    return kExitUsage;
  }
  for (const auto& [role, path] : options.slotFiles) {
    bool used = false;
    // Each override's role must appear among the profile's slots; otherwise the command stops with
    // a usage error.
    for (const ImageSlot& slot : InfoOf(*profile).slots) used = used || slot.role == role;
    if (!used) {
      PrintError("the " + std::string(RoleName(role)) + " image is not part of " + options.profile);
      return kExitUsage;
    }
  }

  if (options.createSize) {
    const auto size = ParseSize(*options.createSize);
    if (!size) {
      PrintError("--create " + *options.createSize + " is not a size (for example 1GiB or 300MiB)");
      return kExitUsage;
    }
    // The size is checked against the layout with 512-byte sectors before the file is made, so a
    // size too small never leaves a file behind.
    if (!CardCanTakeLayout(*size, 512)) {
      PrintError("--create " + *options.createSize +
                 " is too small for a boot area of 100 MiB and a FAT32 partition (try 300MiB)");
      return kExitUsage;
    }
    // CreateCardImage reports its own failure, so no message is printed here.
    if (!CreateCardImage(options.card, *size)) return kExitFailure;
  }

  CliMessages sink;
  const auto card = ChooseCard(storage, sink, options);
  if (!card) return kExitFailure;

  DriveListModel list;
  list.AddString(card->path);
  // The list and identities hold only the chosen card, selected at index 0, for OnMake to work on.
  list.SetCurSel(0);
  CardIdentities identities{{card->path, card->identity}};

  MakeRequest request;
  request.profile = *profile;
  request.verify = !options.noVerify;
  request.format.volumeId = options.volumeId;
  std::string dataFolder = DataFolderFor(std::filesystem::current_path().string());
  if (options.dataDir) {
    dataFolder = *options.dataDir;
    if (FileNameStart(dataFolder) != dataFolder.size()) dataFolder += kPathSeparator;
  }
  // Defaults are stored first, so the boot file choice and explicit slot files below replace them.
  StoreProfileDefaults(*profile, dataFolder, request.paths);
  // Full paths, as a file chooser gives them: companions are looked for beside the boot file.
  const auto fullPath = [](const std::string& path) {
    return path.empty() ? path
                        : std::filesystem::absolute(path).lexically_normal().string();
  };
  if (!options.boot.empty()) {
    ChooseBootFile(*profile, fullPath(options.boot), request.paths, PathExists);
  }
  // Explicit slot files come last and override any path set from defaults or the boot file.
  for (const auto& [role, path] : options.slotFiles) request.paths[role] = fullPath(path);

  TerminalProgress progress(StderrIsTerminal());
  CardHandles handles;
  const MakeOutcome outcome =
      OnMake(MakeContext{storage, sink, progress, list, identities, handles}, request);
  // The progress line is erased whatever the outcome.
  progress.Finish();
  return outcome == MakeOutcome::Succeeded ? kExitSuccess : kExitFailure;
}

}  // namespace quarvel::cli
