/*
 * Carries the main dialog's behaviour without a toolkit: handlers read and set controls only
 * through DialogControls, keep the chosen image paths in m_paths and hand card discovery and
 * writing to the free functions OnFindSd and OnMake. OnInitDialog must run first, because it sets
 * DataFolder, which the profile switches use to store defaults. Each browse handler stores a path
 * and then calls Refresh, which copies m_paths into the boxes. Card identities and handles are
 * kept here between Find SD and Make. Guarded turns a std::exception from a handler into an error
 * box.
 */
#include "app/logic/QuarvelDialogLogic.h"

#include <filesystem>
#include <exception>
#include <system_error>
#include <utility>

#include "app/logic/ImageChoosers.h"
#include "make/ImageSelection.h"
#include "storage/CardDiscovery.h"

namespace quarvel {
namespace {

// The job's progress shown on the bar, with the window repainted between steps and chunks.
class DialogJobProgress final : public JobProgress {
 public:
  // Lets a running Make move the progress bar and repaint the window after every step and chunk,
  // so the dialog keeps drawing while the job runs on its thread.
  explicit DialogJobProgress(DialogControls& controls) : controls_(controls) {}
  void SetPosition(int position) override {
    controls_.SetProgress(position);
    controls_.KeepPainted();
  }
  void OnStep(std::string_view) override { controls_.KeepPainted(); }
  void OnBytes(Stage, std::uint64_t, std::uint64_t) override { controls_.KeepPainted(); }

 private:
  DialogControls& controls_;
};

// Any file or folder of that name counts, a dangling link too.
bool NameExists(const std::string& path) {
  // With the error_code overload, a status that cannot be read counts as no file rather than
  // throwing; symlink_status does not follow a link, so a dangling one still counts.
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

std::string CurrentWorkingDirectory() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  // Gives empty text instead of throwing, because OnInitDialog calls this outside Guarded.
  return error ? std::string() : path.string();
}

QuarvelDialogLogic::QuarvelDialogLogic(DialogWiring wiring, std::vector<std::string> virtualCards)
    : m_wiring(wiring), m_virtualCards(std::move(virtualCards)) {}

// A job gives the card back before it ends; this covers a dialog closed in between anyway.
QuarvelDialogLogic::~QuarvelDialogLogic() { ReleaseCardHandles(m_wiring.storage, m_handles); }

template <typename Handler>
void QuarvelDialogLogic::Guarded(Handler&& handler) {
  try {
    // Only std::exception and its subclasses are caught; whatever was stored before the throw,
    // such as a path, stays stored.
    handler();
  } catch (const std::exception& error) {
    m_wiring.sink.ShowError(error.what());
  }
}

void QuarvelDialogLogic::OnInitDialog() {
  Refresh();
  // DataFolder must be known before the profile switch below, which stores that profile's default
  // images from it.
  m_strDataFolder = DataFolderFor(CurrentWorkingDirectory());
  OnSelectAndroidQv8();
}

BoardProfile QuarvelDialogLogic::Profile() const {
  const DialogControls& c = m_wiring.controls;
  // Only the two Android buttons are read; the WinceWm button's own state does not enter the
  // choice.
  return SelectedProfile(c.IsChecked(ControlId::ProfileAndroidQv8),
                         c.IsChecked(ControlId::ProfileAndroidQv3));
}

void QuarvelDialogLogic::SetMakeOptions(bool verify, FormatOptions format) {
  m_verify = verify;
  m_format = std::move(format);
}

void QuarvelDialogLogic::StoreDefaults(BoardProfile profile) {
  StoreProfileDefaults(profile, m_strDataFolder, m_paths);
}

void QuarvelDialogLogic::OnSelectWinceWm() {
  DialogControls& c = m_wiring.controls;
  // The boxes are emptied, not refreshed: the defaults stored at the end appear only at the next
  // Refresh, which each successful browse runs.
  c.SetText(ControlId::BootPath, "");
  c.SetText(ControlId::MBootPath, "");
  c.Enable(ControlId::MBootPath, true);
  c.Enable(ControlId::MBootBrowse, true);
  c.SetText(ControlId::LogoPath, "");
  c.Enable(ControlId::LogoPath, false);
  c.Enable(ControlId::LogoBrowse, false);
  // SetCheck moves no other button of the group, so every switch sets all three explicitly.
  c.SetCheck(ControlId::ProfileAndroidQv8, false);
  c.SetCheck(ControlId::ProfileWinceWm, true);
  c.SetCheck(ControlId::ProfileAndroidQv3, false);
  StoreDefaults(BoardProfile::WinceWm);  // none: WinceWm has no fixed images
}

void QuarvelDialogLogic::OnSelectAndroidQv8() {
  DialogControls& c = m_wiring.controls;
  c.SetText(ControlId::BootPath, "");
  c.SetText(ControlId::MBootPath, "");
  c.Enable(ControlId::MBootPath, false);
  c.Enable(ControlId::MBootBrowse, false);
  c.SetText(ControlId::LogoPath, "");
  c.Enable(ControlId::LogoPath, true);
  c.Enable(ControlId::LogoBrowse, true);
  c.SetCheck(ControlId::ProfileAndroidQv8, true);
  c.SetCheck(ControlId::ProfileWinceWm, false);
  c.SetCheck(ControlId::ProfileAndroidQv3, false);
  StoreDefaults(BoardProfile::AndroidQv8);
}

void QuarvelDialogLogic::OnSelectAndroidQv3() {
  DialogControls& c = m_wiring.controls;
  c.SetText(ControlId::BootPath, "");
  c.SetText(ControlId::LogoPath, "");
  c.Enable(ControlId::LogoPath, false);
  c.SetText(ControlId::MBootPath, "");
  c.Enable(ControlId::MBootPath, false);
  c.Enable(ControlId::MBootBrowse, false);
  c.Enable(ControlId::LogoBrowse, false);
  c.SetCheck(ControlId::ProfileAndroidQv8, false);
  c.SetCheck(ControlId::ProfileWinceWm, false);
  c.SetCheck(ControlId::ProfileAndroidQv3, true);
  StoreDefaults(BoardProfile::AndroidQv3);
}

void QuarvelDialogLogic::Refresh() {
  DialogControls& c = m_wiring.controls;
  // These are pointers into m_paths, so each pass reads the values stored at that moment.
  const std::pair<ControlId, const std::string*> boxes[] = {
      {ControlId::BootPath, &m_paths.boot},
      {ControlId::LogoPath, &m_paths.logo},
      {ControlId::MBootPath, &m_paths.mboot},
  };
  for (const auto& [box, stored] : boxes) {
    // A box is written only when its text differs, so a box that already shows its stored path is
    // left untouched.
    if (c.Text(box) != *stored) c.SetText(box, *stored);
  }
  // The drive list keeps its selected entry, which Make uses; its edit field shows that
  // entry again.
  c.ShowDriveSelection();
}

void QuarvelDialogLogic::OnBrowseBoot() {
  Guarded([&] {
    // WinceWm takes .nb0 images with a companion second boot; both Android profiles share the .bin
    // chooser.
    if (Profile() == BoardProfile::WinceWm) {
      BrowseWinceWmBoot();
    } else {
      BrowseAndroidBoot();
    }
  });
}

void QuarvelDialogLogic::BrowseWinceWmBoot() {
  DialogControls& c = m_wiring.controls;
  std::optional<std::string> chosen =
      c.ChooseFile(kWinceWmBootChooser.defaultExtension, kWinceWmBootChooser.filter);
  // A cancelled chooser changes nothing, not even the second boot path.
  if (!chosen) return;
  m_paths.boot = *chosen;
  Refresh();
  c.FocusAtEnd(ControlId::BootPath);
  const std::string companion = CompanionPathOf(m_paths.boot);
  // The second boot path follows the first: it becomes the companion when a file of that name
  // exists, and is otherwise emptied, replacing any earlier choice. The first Refresh shows the
  // new boot path; this one shows the result.
  m_paths.mboot = NameExists(companion) ? companion : std::string();
  Refresh();
}

void QuarvelDialogLogic::BrowseAndroidBoot() {
  DialogControls& c = m_wiring.controls;
  std::optional<std::string> chosen =
      c.ChooseFile(kAndroidBootChooser.defaultExtension, kAndroidBootChooser.filter);
  if (!chosen) return;
  m_paths.boot = *chosen;
  // Only AndroidQv8 gets a bui path, placed beside the chosen boot image.
  if (c.IsChecked(ControlId::ProfileAndroidQv8)) m_paths.bui = BuiPathBeside(m_paths.boot);
  Refresh();
  // The refresh has just shown the stored logo, which AndroidQv3 does not use.
  if (c.IsChecked(ControlId::ProfileAndroidQv3)) c.SetText(ControlId::LogoPath, "");
  c.FocusAtEnd(ControlId::BootPath);
}

void QuarvelDialogLogic::OnBrowseLogo() {
  Guarded([&] {
    DialogControls& c = m_wiring.controls;
    // Only AndroidQv8 uses a logo; with any other profile the button does nothing.
    if (!c.IsChecked(ControlId::ProfileAndroidQv8)) return;
    std::optional<std::string> chosen =
        c.ChooseFile(kLogoChooser.defaultExtension, kLogoChooser.filter);
    if (!chosen) return;
    m_paths.logo = *chosen;
    Refresh();
    c.FocusAtEnd(ControlId::LogoPath);
  });
}

void QuarvelDialogLogic::OnBrowseMBoot() {
  Guarded([&] {
    DialogControls& c = m_wiring.controls;
    // The second boot belongs to WinceWm alone; with either Android profile checked, the button
    // does nothing.
    if (c.IsChecked(ControlId::ProfileAndroidQv8) || c.IsChecked(ControlId::ProfileAndroidQv3)) {
      return;
    }
    std::optional<std::string> chosen =
        c.ChooseFile(kMBootChooser.defaultExtension, kMBootChooser.filter);
    if (!chosen) return;
    m_paths.mboot = *chosen;
    Refresh();
    c.FocusAtEnd(ControlId::MBootPath);
  });
}

void QuarvelDialogLogic::OnFindSd() {
  // The discovery's result is not used here; m_identities, filled in this call, is later handed to
  // every Make.
  Guarded([&] {
    (void)quarvel::OnFindSd(m_wiring.storage, m_wiring.sink, m_wiring.driveList,
                            m_wiring.makeButton, m_virtualCards, m_identities);
  });
}

MakeOutcome QuarvelDialogLogic::OnMake() {
  // It stays Raised when the job throws, because Guarded then returns before the assignment below.
  MakeOutcome outcome = MakeOutcome::Raised;
  Guarded([&] {
    // It exists only for this job and refers to the controls, not to this object.
    DialogJobProgress progress(m_wiring.controls);
    const MakeContext context{m_wiring.storage, m_wiring.sink,  progress,
                              m_wiring.driveList, m_identities, m_handles};
    MakeRequest request;
    request.profile = Profile();
    // The request holds a copy, so the job uses the paths stored when it started.
    request.paths = m_paths;
    request.verify = m_verify;
    request.format = m_format;
    outcome = quarvel::OnMake(context, request);
  });
  return outcome;
}

}  // namespace quarvel
