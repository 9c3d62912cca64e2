// The browse buttons: what each chooser offers, what a choice stores and shows (with the
// WinceWm companion and the AndroidQv8 Bui path), where the focus goes, and that a cancel
// changes nothing.
#include <QFileDialog>
#include <QTimer>

#include "tests/app/DialogFixture.h"

namespace quarvel::apptest {
namespace {

using C = ControlId;

// Checks that the box holds the focus with the caret after its last character and nothing
// selected.
void ExpectFocusAtEndOf(QWidget* box) {
  auto* edit = static_cast<QLineEdit*>(box);
  EXPECT_EQ(QApplication::focusWidget(), box);
  EXPECT_FALSE(edit->hasSelectedText());
  EXPECT_EQ(edit->cursorPosition(), edit->text().size());
}

struct BootChoiceCase {
  const char* name;
  C profile;
  const char* chosen;            // relative to the test folder
  const char* existing;          // another file or folder made beside it, or nullptr
  bool existingIsFolder;
  const char* expectedMBoot;     // relative, "" for none
  const char* expectedBui;       // relative, nullptr: the DataFolder default stays
  bool logoBoxShowsStoredLogo;
};

const BootChoiceCase kBootChoices[] = {
    {"WinceWm companion found", C::ProfileWinceWm, "img/eboot.nb0", "img/meboot.nb0", false,
     "img/meboot.nb0", nullptr, true},
    {"WinceWm companion is a folder", C::ProfileWinceWm, "img/eboot.nb0", "img/meboot.nb0", true,
     "img/meboot.nb0", nullptr, true},
    {"WinceWm companion missing", C::ProfileWinceWm, "img/eboot.nb0", "img/other.nb0", false, "",
     nullptr, true},
    {"WinceWm m-file looks for mm", C::ProfileWinceWm, "img/meboot.nb0", "img/mmeboot.nb0", false,
     "img/mmeboot.nb0", nullptr, true},
    {"AndroidQv8 Bui beside the boot file", C::ProfileAndroidQv8, "rel/boot.bin", nullptr, false,
     "old/mhand.nb0", "rel/boot_ui_logo.bin", true},
    {"AndroidQv3 Logo box emptied again", C::ProfileAndroidQv3, "rel/boot.bin", nullptr, false,
     "old/mhand.nb0", nullptr, false},
};

TEST_F(DialogTest, BootChoiceStoresShowsAndDerivesItsCompanion) {
  for (const BootChoiceCase& c : kBootChoices) {
    SCOPED_TRACE(c.name);
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    // An MBoot file chosen by hand first, which a WinceWm boot choice replaces.
    Click(C::ProfileWinceWm);
    Choose(C::MBootBrowse, (dir / "old/mhand.nb0").string());
    Click(c.profile);
    const std::string chosen = (dir / c.chosen).string();
    WriteFile(c.chosen, {0xB0});
    if (c.existing && c.existingIsFolder) std::filesystem::create_directories(dir / c.existing);
    if (c.existing && !c.existingIsFolder) WriteFile(c.existing, {0xB1});
    // Only the boot chooser opened next is counted and checked.
    prompts.choices.clear();

    Choose(C::BootBrowse, chosen);

    ASSERT_EQ(prompts.choices.size(), 1u);
    const bool wince = c.profile == C::ProfileWinceWm;
    EXPECT_EQ(prompts.choices[0].defaultSuffix, wince ? "nb0" : "bin");
    EXPECT_EQ(prompts.choices[0].nameFilters,
              wince ? QStringList({"Boot files(*.nb0) (*.nb0)", "All Files(*.*) (*)"})
                    : QStringList({"Boot files(*.bin) (*.bin)", "All Files(*.*) (*)"}));
    const std::string mboot = *c.expectedMBoot ? (dir / c.expectedMBoot).string() : "";
    EXPECT_EQ(Paths().boot, chosen);
    EXPECT_EQ(Paths().mboot, mboot);
    EXPECT_EQ(Paths().bui, c.expectedBui ? (dir / c.expectedBui).string()
                                         : dataFolder + "boot_ui_logo.bin");
    EXPECT_EQ(BoxText(C::BootPath).toStdString(), chosen);
    EXPECT_EQ(BoxText(C::MBootPath).toStdString(), mboot) << "disabled boxes are refreshed too";
    // Under AndroidQv3 the Logo box is blank even though the stored logo stays at the data-folder
    // default, as the next line checks.
    EXPECT_EQ(BoxText(C::LogoPath).toStdString(), c.logoBoxShowsStoredLogo ? Paths().logo : "");
    EXPECT_EQ(Paths().logo, dataFolder + "QV8_main_logo.bmp");
    ExpectFocusAtEndOf(W(C::BootPath));
    dialog.reset();
    // These folders are removed so that a later case cannot find a companion made by an earlier
    // one; without this, case three would see case one's meboot.nb0.
    std::filesystem::remove_all(dir / "img");
    std::filesystem::remove_all(dir / "rel");
  }
}

TEST_F(DialogTest, LogoAndSecondBootChoicesStoreShowAndFocusTheirBox) {
  Open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  // The chosen logo and MBoot files are never written, so these choices are stored without the
  // files existing.
  Choose(C::LogoBrowse, "/pics/logo.bmp");
  EXPECT_EQ(prompts.choices.back().defaultSuffix, "bmp");
  EXPECT_EQ(prompts.choices.back().nameFilters,
            QStringList({"Boot files(*.bmp) (*.bmp)", "All Files(*.*) (*)"}));
  EXPECT_EQ(Paths().logo, "/pics/logo.bmp");
  EXPECT_EQ(BoxText(C::LogoPath), "/pics/logo.bmp");
  ExpectFocusAtEndOf(W(C::LogoPath));

  Click(C::ProfileWinceWm);
  Choose(C::MBootBrowse, "/img/mboot.nb0");
  EXPECT_EQ(prompts.choices.back().defaultSuffix, "nb0");
  EXPECT_EQ(prompts.choices.back().nameFilters,
            QStringList({"mBoot files(m*.nb0) (m*.nb0)", "All Files(*.*) (*)"}));
  EXPECT_EQ(Paths().mboot, "/img/mboot.nb0");
  EXPECT_EQ(BoxText(C::MBootPath), "/img/mboot.nb0");
  // Choosing MBoot refreshes every box from the stored paths, so the earlier logo choice is still
  // shown.
  EXPECT_EQ(BoxText(C::LogoPath), "/pics/logo.bmp") << "the refresh shows every stored path";
  ExpectFocusAtEndOf(W(C::MBootPath));
}

// Cancelling any chooser leaves stored paths, box texts and focus as they were.
TEST_F(DialogTest, CancelledChoiceChangesNothing) {
  struct Case {
    C profile, button;
  };
  // Each browse button appears here under a profile that the next test's handlers serve.
  for (const Case& c : {Case{C::ProfileWinceWm, C::BootBrowse}, Case{C::ProfileWinceWm, C::MBootBrowse},
                        Case{C::ProfileAndroidQv8, C::BootBrowse},
                        Case{C::ProfileAndroidQv8, C::LogoBrowse},
                        Case{C::ProfileAndroidQv3, C::BootBrowse}}) {
    SCOPED_TRACE(static_cast<int>(c.button));
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    Click(c.profile);
    // Under WinceWm, mboot.nb0 beside the chosen boot.nb0 is taken as its companion, so MBoot
    // holds a path before the cancel.
    WriteFile("img/mboot.nb0", {1});
    Choose(C::BootBrowse, (dir / "img/boot.nb0").string());
    // Text typed into the Logo box is not stored, so the check below also shows that a cancel does
    // not refresh the boxes from the stored paths.
    static_cast<QLineEdit*>(W(C::LogoPath))->setText("typed logo");
    const StoredPaths before = Paths();
    const QString boot = BoxText(C::BootPath), logo = BoxText(C::LogoPath),
                  mboot = BoxText(C::MBootPath);

    prompts.answers.push_back(std::nullopt);
    Click(c.button);

    // The queue is empty only if a chooser opened and took the cancel.
    EXPECT_TRUE(prompts.answers.empty()) << "the chooser was opened";
    for (ImageRole role : {ImageRole::Boot, ImageRole::MBoot, ImageRole::Logo, ImageRole::Bui}) {
      EXPECT_EQ(Paths()[role], before[role]);
    }
    EXPECT_EQ(BoxText(C::BootPath), boot);
    EXPECT_EQ(BoxText(C::LogoPath), logo);
    EXPECT_EQ(BoxText(C::MBootPath), mboot);
    // The click gave the button the focus; no box takes it.
    EXPECT_EQ(QApplication::focusWidget(), W(c.button));
    dialog.reset();
  }
}

// The handlers of disabled buttons do nothing under profiles they do not serve.
TEST_F(DialogTest, BrowseHandlersOutsideTheirProfileOpenNoChooser) {
  Open();
  Click(C::ProfileAndroidQv3);
  // The handlers are called directly, since their buttons cannot be clicked under these profiles:
  // Logo under AndroidQv3 and WinceWm, MBoot under both Android profiles.
  dialog->Logic().OnBrowseLogo();
  dialog->Logic().OnBrowseMBoot();
  Click(C::ProfileAndroidQv8);
  dialog->Logic().OnBrowseMBoot();
  Click(C::ProfileWinceWm);
  dialog->Logic().OnBrowseLogo();
  EXPECT_TRUE(prompts.choices.empty());
}

// The Qt chooser itself: an open dialog for an existing file with the labels as written.
TEST_F(DialogTest, QtChooserOffersTheFiltersAndCancelsCleanly) {
  QtDialogPrompts qtPrompts;
  // The answer starts with a value, so has_value() being false proves that ChooseFile returned
  // nullopt.
  std::optional<QString> answer = QStringLiteral("unset");
  QStringList filters;
  QString suffix;
  // The mode starts at AnyFile, so seeing ExistingFile proves that the timer read the chooser's
  // mode.
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
  // A zero-delay timer fires once the modal chooser's own event loop is running; it reads the
  // chooser's settings and rejects it.
  QTimer::singleShot(0, [&] {
    auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(chooser, nullptr);
    filters = chooser->nameFilters();
    suffix = chooser->defaultSuffix();
    mode = chooser->fileMode();
    chooser->reject();
  });
  // Each pipe-separated label and pattern become one Qt filter, and *.* becomes *: "All
  // Files(*.*)|*.*" turns into "All Files(*.*) (*)". The leading "*.bin" gives the default suffix
  // "bin".
  answer = qtPrompts.ChooseFile(nullptr, FileChoiceOf("*.bin", "Boot files(*.bin)|*.bin|All Files(*.*)|*.*||"));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(filters, QStringList({"Boot files(*.bin) (*.bin)", "All Files(*.*) (*)"}));
  EXPECT_EQ(suffix, "bin");
  EXPECT_EQ(mode, QFileDialog::ExistingFile);
}

}  // namespace
}  // namespace quarvel::apptest
