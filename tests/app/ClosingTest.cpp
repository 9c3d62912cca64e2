// How the dialog ends: "Exit", Esc and the close box cancel it; Enter in a box or on a radio
// button is its OK; Enter on a push button presses that button.
#include <QComboBox>

#include "tests/app/DialogFixture.h"

namespace quarvel::apptest {
namespace {

using C = ControlId;

// The outcome checked after each key or click; StaysOpen means the dialog is still visible
// afterwards.
enum class Ends { Rejected, Accepted, StaysOpen };

struct CloseCase {
  const char* name;
  C focus;
  Qt::Key key;  // Qt::Key_unknown: click "Exit"; Qt::Key_Close: the close box
  Ends ends;
};

const CloseCase kCloseCases[] = {
    {"Exit clicked", C::Exit, Qt::Key_unknown, Ends::Rejected},
    {"close box", C::Exit, Qt::Key_Close, Ends::Rejected},
    {"Esc in the Boot box", C::BootPath, Qt::Key_Escape, Ends::Rejected},
    {"Esc on a radio button", C::ProfileAndroidQv8, Qt::Key_Escape, Ends::Rejected},
    {"Enter on Exit, as at start", C::Exit, Qt::Key_Return, Ends::Rejected},
    {"Enter in the Boot box", C::BootPath, Qt::Key_Return, Ends::Accepted},
    {"keypad Enter in the Logo box", C::LogoPath, Qt::Key_Enter, Ends::Accepted},
    {"Enter on a radio button", C::ProfileAndroidQv3, Qt::Key_Return, Ends::Accepted},
    {"Enter on Find SD presses it", C::FindSd, Qt::Key_Return, Ends::StaysOpen},
};

TEST_F(DialogTest, ExitEscCloseBoxAndEnterEndTheDialogTheirWay) {
  // The one fake card lets the StaysOpen case prove that Find SD ran, by counting one entry in the
  // drive combo.
  fake.AddCard("/dev/sdq", {});
  for (const CloseCase& c : kCloseCases) {
    SCOPED_TRACE(c.name);
    Open();
    // The window must be active so that the key events sent to the focused control are delivered.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QWidget* focus = W(c.focus);
    // The Qv3 radio button is clicked, and so checked, before it takes the focus; Enter is then
    // pressed on a checked radio button.
    if (c.focus == C::ProfileAndroidQv3) Click(C::ProfileAndroidQv3);
    focus->setFocus();
    if (c.key == Qt::Key_unknown) {
      Click(C::Exit);
    } else if (c.key == Qt::Key_Close) {
      // close() takes the close box's path, which QDialog treats as a reject.
      dialog->close();
    } else {
      // Key_Enter is the keypad's Enter, so it is sent with KeypadModifier as a real keypad press
      // would be; Key_Return goes without modifiers.
      const Qt::KeyboardModifiers modifiers =
          c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
      QTest::keyClick(focus, c.key, modifiers);
    }
    switch (c.ends) {
      case Ends::Rejected:
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        break;
      case Ends::Accepted:
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        break;
      case Ends::StaysOpen:
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(static_cast<QComboBox*>(W(C::DriveCombo))->count(), 1) << "Find SD ran";
        break;
    }
    // Each case destroys its dialog so the next Open starts with a fresh one; the fake card stays
    // for all cases.
    dialog.reset();
  }
}

}  // namespace
}  // namespace quarvel::apptest
