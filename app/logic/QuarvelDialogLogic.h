#pragma once
// Everything the main dialog does, without a toolkit: its state (the stored image paths,
// DataFolder, the listed cards and the card handles) and its handlers. The window is reached
// only through DialogControls, MessageSink, DriveListControl and the Make button.

#include <string>
#include <vector>

#include "app/logic/DialogControls.h"
#include "make/BoardProfiles.h"
#include "make/MakeJob.h"
#include "make/StoredPaths.h"
#include "storage/CardHandles.h"
#include "storage/DriveList.h"
#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

namespace quarvel {

struct DialogWiring {
  StorageLayer& storage;
  DialogControls& controls;
  MessageSink& sink;
  DriveListControl& driveList;
  EnableControl& makeButton;
};

class QuarvelDialogLogic {
 public:
  QuarvelDialogLogic(DialogWiring wiring, std::vector<std::string> virtualCards);
  ~QuarvelDialogLogic();
  QuarvelDialogLogic(const QuarvelDialogLogic&) = delete;
  QuarvelDialogLogic& operator=(const QuarvelDialogLogic&) = delete;

  // Shows the empty stored paths, reads the working directory into DataFolder and selects
  // AndroidQv8.
  void OnInitDialog();

  // Profile switches: empty the three boxes, enable the profile's controls, check its radio
  // button and store the profile's default images from DataFolder.
  void OnSelectWinceWm();
  void OnSelectAndroidQv8();
  void OnSelectAndroidQv3();

  // Image choices: store the chosen path (and its companion), then show the stored paths.
  void OnBrowseBoot();
  void OnBrowseLogo();
  void OnBrowseMBoot();

  void OnFindSd();
  MakeOutcome OnMake();

  // Writes the stored Boot, Logo and MBoot paths into their boxes, disabled ones included.
  void Refresh();

  BoardProfile Profile() const;
  const StoredPaths& Paths() const { return m_paths; }
  const std::string& DataFolder() const { return m_strDataFolder; }
  const CardHandles& Handles() const { return m_handles; }
  // How the next Make checks what it wrote and formats the card (tests fix the volume ID).
  void SetMakeOptions(bool verify, FormatOptions format);

 private:
  void StoreDefaults(BoardProfile profile);
  void BrowseWinceWmBoot();
  void BrowseAndroidBoot();
  // Runs a handler; an error raised inside it ends the handler and shows the error box.
  template <typename Handler>
  void Guarded(Handler&& handler);

  DialogWiring m_wiring;
  std::vector<std::string> m_virtualCards;
  StoredPaths m_paths;
  std::string m_strDataFolder;
  CardIdentities m_identities;
  CardHandles m_handles;
  bool m_verify = true;
  FormatOptions m_format;
};

// The working directory, or the empty text when it cannot be read (DataFolder is then "/data/").
std::string CurrentWorkingDirectory();

}  // namespace quarvel
