// The dialog as it opens: its template (controls, captions, geometry, tab order, window) and
// its state right after start; and the small pieces of text handling beneath it.
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>

#include "app/logic/DialogTemplate.h"
#include "app/logic/ImageChoosers.h"
#include "app/logic/QuarvelDialogLogic.h"
#include "make/ImageSelection.h"
#include "app/logic/StartupOptions.h"
#include "app/qt/CquarvelApp.h"
#include "app/qt/DialogUnits.h"
#include "tests/app/DialogFixture.h"

namespace quarvel::apptest {
namespace {

using C = ControlId;

// Each template entry is looked up by its identifier as the object name and must be the fixture's
// widget for its id. It must be visible, sit at the template's dialog-unit rectangle converted
// with the dialog's own font, carry the template caption if it is a button, and take tab focus
// exactly when marked a tab stop; those stops are kept in template order for the Tab walk below.
TEST_F(DialogTest, TemplateControlsHaveTheirNamesCaptionsPlacesAndTabOrder) {
  Open();
  const DialogUnits units(dialog->font());
  EXPECT_EQ(dialog->windowTitle(), "quarvel v1.15");
  // 320 by 204 dialog units converted with the dialog font; equal minimum and maximum sizes leave
  // no room to resize.
  EXPECT_EQ(dialog->size(), QSize(units.ToPixelsX(320), units.ToPixelsY(204)));
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "fixed size";
  const Qt::WindowFlags flags = dialog->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(dialog->windowIcon().isNull());

  std::vector<QWidget*> tabStops;
  for (const ControlTemplate& t : DialogTemplate()) {
    SCOPED_TRACE(std::string(t.identifier));
    QWidget* widget = dialog->findChild<QWidget*>(QString::fromUtf8(t.identifier.data(),
                                                                    qsizetype(t.identifier.size())));
    // ASSERT ends the whole test at the first entry without a matching widget, so no later line
    // dereferences a null pointer.
    ASSERT_EQ(widget, W(t.id));
    EXPECT_TRUE(widget->isVisible());
    const QRect expected = units.ToPixels(t.x, t.y, t.width, t.height);
    EXPECT_EQ(widget->pos(), expected.topLeft());
    if (t.kind == ControlKind::RadioButton) {
      // A radio button may be wider than its template rectangle but not narrower; every other kind
      // keeps the exact width.
      EXPECT_GE(widget->width(), expected.width()) << "widened to show its whole caption";
    } else {
      EXPECT_EQ(widget->width(), expected.width());
    }
    // The height of a drop-down list is not compared with the template's.
    if (t.kind != ControlKind::DropDownList) {
      EXPECT_EQ(widget->height(), expected.height());
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_EQ(button->text().toStdString(), t.caption);
    }
    // No push button is the default or becomes it on focus, so Enter is not routed to any of them.
    if (auto* push = qobject_cast<QPushButton*>(widget)) {
      EXPECT_FALSE(push->autoDefault());
      EXPECT_FALSE(push->isDefault());
    }
    EXPECT_EQ(bool(widget->focusPolicy() & Qt::TabFocus), t.tabStop);
    if (t.tabStop) tabStops.push_back(widget);
  }
  EXPECT_LE(W(C::ProfileAndroidQv8)->geometry().right(), W(C::ProfileAndroidQv3)->x())
      << "the two Android radio buttons share a row without overlapping";
  EXPECT_EQ(W(C::Exit)->objectName(), "IDCANCEL");
  EXPECT_EQ(static_cast<QRadioButton*>(W(C::ProfileWinceWm))->text(), "WinCE,WM - QV7, QV40, QV6");

  // Tab walks the tab stops in template order, from "Exit" round to "Exit".
  std::vector<QWidget*> walked{W(C::Exit)};
  // Only widgets Tab can land on are kept: tab-focusable, enabled, visible, without a focus proxy
  // and placed directly on the dialog; the loop stops once the chain returns to Exit.
  for (QWidget* w = W(C::Exit)->nextInFocusChain(); w != W(C::Exit); w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible() &&
        w->focusProxy() == nullptr && w->parentWidget() == dialog.get()) {
      walked.push_back(w);
    }
  }
  // Disabled stops, such as the mBoot box and button while AndroidQv8 is chosen, are left out of
  // the expected order because the walk above skips them.
  std::vector<QWidget*> enabledTabStops;
  for (QWidget* w : tabStops) {
    if (w->isEnabled()) enabledTabStops.push_back(w);
  }
  EXPECT_EQ(walked, enabledTabStops);
}

TEST_F(DialogTest, StartsAsAndroidQv8WithItsDefaultsStoredAndEmptyBoxes) {
  Open();
  // Waiting for the window to become active lets the application's focus widget, checked at the
  // end, be the dialog's.
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  EXPECT_EQ(dialog->Logic().DataFolder(), dataFolder);
  EXPECT_TRUE(Checked(C::ProfileAndroidQv8));
  EXPECT_FALSE(Checked(C::ProfileWinceWm));
  EXPECT_FALSE(Checked(C::ProfileAndroidQv3));
  for (C box : {C::BootPath, C::LogoPath, C::MBootPath}) EXPECT_EQ(BoxText(box), "");
  for (C on : {C::BootPath, C::BootBrowse, C::LogoPath, C::LogoBrowse, C::DriveCombo, C::FindSd,
               C::Make}) {
    EXPECT_TRUE(W(on)->isEnabled()) << static_cast<int>(on);
  }
  EXPECT_FALSE(W(C::MBootPath)->isEnabled());
  EXPECT_FALSE(W(C::MBootBrowse)->isEnabled());
  // The drive list starts empty and the progress bar at 0 of a maximum of 100.
  EXPECT_EQ(static_cast<QComboBox*>(W(C::DriveCombo))->count(), 0);
  EXPECT_EQ(static_cast<QProgressBar*>(W(C::Progress))->value(), 0);
  EXPECT_EQ(static_cast<QProgressBar*>(W(C::Progress))->maximum(), 100);
  EXPECT_EQ(QApplication::focusWidget(), W(C::Exit));

  // The logo default is stored although the Logo box stays empty until the next refresh.
  EXPECT_EQ(Paths().bl1, dataFolder + "E5260_nbl1_for_Espresso_board_140124.bin");
  EXPECT_EQ(Paths().bl2, dataFolder + "xyref5260-spl.bin");
  EXPECT_EQ(Paths().tzsw, dataFolder + "tzsw.bin");
  EXPECT_EQ(Paths().bui, dataFolder + "boot_ui_logo.bin");
  EXPECT_EQ(Paths().logo, dataFolder + "QV8_main_logo.bmp");
  EXPECT_EQ(Paths().boot, "");
  EXPECT_EQ(Paths().mboot, "");
  EXPECT_EQ(Paths().secondBoot, "");
}

// With an average width of 6 and a height of 13, x units scale by 6/4 and y units by 13/8, with
// halves rounding up: 255, 11, 58 and 24 give 382.5, 17.875, 87 and 39, so 383, 18, 87 and 39.
TEST(DialogUnitsTest, ConvertsLikeTheDialogManagerRoundingHalvesUp) {
  const DialogUnits units(6, 13);  // a common 8-point dialog font
  EXPECT_EQ(units.ToPixelsX(320), 480);
  EXPECT_EQ(units.ToPixelsX(15), 23);   // 22.5
  EXPECT_EQ(units.ToPixelsX(1), 2);     // 1.5
  EXPECT_EQ(units.ToPixelsY(204), 332);  // 331.5
  EXPECT_EQ(units.ToPixelsY(15), 24);    // 24.375
  EXPECT_EQ(units.ToPixels(255, 11, 58, 24), QRect(383, 18, 87, 39));

  QFont font = QApplication::font();
  const DialogUnits measured(font);
  const int alphabet = QFontMetrics(font).horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The expected width is the 52-letter advance divided by 26, plus one, halved in integer steps:
  // an advance of 312 gives 12, then (12+1)/2 = 6.
  EXPECT_EQ(measured.averageCharWidth(), (alphabet / 26 + 1) / 2);
  EXPECT_EQ(measured.charHeight(), QFontMetrics(font).height());
}

// Filter text is label|pattern pairs, and parsing ends at the first empty label, so only A
// survives the second case; a label with no pattern yields nothing. In Qt form the pattern is
// appended in parentheses and *.* becomes *.
TEST(DialogTextTest, ChooserFiltersBecomeQtFiltersWithEveryFileForStarDotStar) {
  EXPECT_EQ(ParseFilterText(kMBootChooser.filter),
            (std::vector<FilterEntry>{{"mBoot files(m*.nb0)", "m*.nb0"}, {"All Files(*.*)", "*.*"}}));
  EXPECT_EQ(ParseFilterText("A|*.a||B|*.b||"), (std::vector<FilterEntry>{{"A", "*.a"}}));
  EXPECT_TRUE(ParseFilterText("only a label|").empty());

  const FileChoice choice = FileChoiceOf(kMBootChooser.defaultExtension, kMBootChooser.filter);
  EXPECT_EQ(choice.defaultSuffix, "nb0");
  EXPECT_EQ(choice.nameFilters,
            QStringList({"mBoot files(m*.nb0) (m*.nb0)", "All Files(*.*) (*)"}));
}

// The companion path puts m before the file name in the same folder, so applying it twice gives
// mm; the Bui path and the data folder are joined with a slash even when the folder text is empty
// or already ends in one.
TEST(DialogTextTest, CompanionAndBuiPathsComeFromTheBootFilesFolder) {
  EXPECT_EQ(CompanionPathOf("/img/eboot.nb0"), "/img/meboot.nb0");
  EXPECT_EQ(CompanionPathOf("/img/meboot.nb0"), "/img/mmeboot.nb0");
  EXPECT_EQ(CompanionPathOf("eboot.nb0"), "meboot.nb0");
  EXPECT_EQ(BuiPathBeside("/rel/boot.bin"), "/rel/boot_ui_logo.bin");
  EXPECT_EQ(BuiPathBeside("boot.bin"), "/boot_ui_logo.bin");  // no folder: the empty text
  EXPECT_EQ(DataFolderFor("/home/op/tools"), "/home/op/tools/data/");
  EXPECT_EQ(DataFolderFor("/"), "//data/");
  EXPECT_EQ(DataFolderFor(""), "/data/");
}

// Both --card VALUE and --card=VALUE are collected in order, a final --card with no value adds
// nothing, and unknown words such as -x and stray are skipped; the application name drops both
// folder and extension.
TEST(DialogTextTest, StartupTakesEveryCardAndIgnoresTheRest) {
  const StartupOptions options =
      ParseStartupOptions({"-x", "--card", "a.img", "stray", "--card=b.img", "--screenshot",
                           "shot.png", "--card"});
  EXPECT_EQ(options.virtualCards, (std::vector<std::string>{"a.img", "b.img"}));
  EXPECT_EQ(options.screenshotPath, "shot.png");
  EXPECT_TRUE(ParseStartupOptions({}).virtualCards.empty());
  EXPECT_EQ(CquarvelApp::ApplicationNameOf("/usr/local/bin/quarvel"), "quarvel");
  EXPECT_EQ(CquarvelApp::ApplicationNameOf("C:/tools/quarvel.exe"), "quarvel");
}

}  // namespace
}  // namespace quarvel::apptest
