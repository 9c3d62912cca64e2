// "Find SD" and "Make" from the window: the stored paths, never the boxes, go to the job; a
// whole Make onto a virtual card through clicks; the window kept painted but deaf while the
// job runs; and the message boxes of every kind.
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "storage/linux/LinuxStorageLayer.h"
#include "tests/app/DialogFixture.h"

namespace quarvel::apptest {
namespace {

using C = ControlId;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

std::vector<std::uint8_t> ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

void TypeInto(QWidget* box, const QString& text) {
  static_cast<QLineEdit*>(box)->clear();
  QTest::keyClicks(box, text);
}

TEST_F(DialogTest, MakeUsesTheStoredBootPathNotTheTypedText) {
  fake.AddCard("/dev/sdq", {});
  fake.AddFile("/img/boot.bin", {1, 2, 3});
  fake.AddFile("/img/typed.bin", {4, 5, 6});
  Open();
  Click(C::FindSd);
  ASSERT_TRUE(W(C::Make)->isEnabled());

  TypeInto(W(C::BootPath), "/img/typed.bin");
  Click(C::Make);
  EXPECT_EQ(prompts.Texts(), std::vector<QString>{"Select File !!!!"});
  EXPECT_EQ(Paths().boot, "");

  Choose(C::BootBrowse, "/img/boot.bin");
  TypeInto(W(C::BootPath), "/img/typed.bin");
  Click(C::Make);
  // The boot file opens; the default logo is not in the data folder.
  EXPECT_EQ(prompts.Texts().back(), "Logo File Open Fail !!!!");
  std::vector<std::string> opened;
  for (const auto& r : fake.Requests()) {
    if (r.op == "OpenImageFile") opened.push_back(r.path);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"/img/boot.bin", dataFolder + "QV8_main_logo.bmp"}));
  EXPECT_EQ(BoxText(C::BootPath), "/img/typed.bin") << "Make does not refresh";
}

// The whole road through clicks: Find SD lists the virtual card, Make partitions, formats and
// writes it, the bar ends at 100 under "Make Success!!!!", and the images are on the card.
TEST_F(DialogTest, FindSdThenMakeWritesAVirtualCard) {
  const std::string card = (dir / "card.img").string();
  {
    const int fd = ::open(card.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 300LL << 20), 0);
    ::close(fd);
  }
  const auto bl1 = Pattern(8 << 10, 1), bl2 = Pattern(16 << 10, 2), boot = Pattern(300 << 10, 3),
             tzsw = Pattern(200 << 10, 4), logo = Pattern(1536 << 10, 5), bui = Pattern(100 << 10, 6);
  WriteFile("data/E5260_nbl1_for_Espresso_board_140124.bin", bl1);
  WriteFile("data/xyref5260-spl.bin", bl2);
  WriteFile("data/tzsw.bin", tzsw);
  WriteFile("data/QV8_main_logo.bmp", logo);
  WriteFile("images/boot.bin", boot);
  WriteFile("images/boot_ui_logo.bin", bui);

  LinuxStorageLayer storage;
  Open({card}, &storage);
  Click(C::FindSd);
  auto* combo = static_cast<QComboBox*>(W(C::DriveCombo));
  ASSERT_EQ(combo->count(), 1) << (prompts.messages.empty() ? "" : prompts.Texts()[0].toStdString());
  EXPECT_EQ(combo->currentText().toStdString(), card);
  EXPECT_TRUE(W(C::Make)->isEnabled());

  Choose(C::BootBrowse, (dir / "images/boot.bin").string());
  int barAtSuccess = -1;
  prompts.onMessage = [&](const ShownMessage&) {
    barAtSuccess = static_cast<QProgressBar*>(W(C::Progress))->value();
  };
  Click(C::Make);

  ASSERT_EQ(prompts.Texts(), std::vector<QString>{"Make Success!!!!"});
  EXPECT_EQ(prompts.messages[0].kind, MessageKind::Job);
  EXPECT_EQ(prompts.messages[0].caption, kTestAppName);
  EXPECT_EQ(barAtSuccess, 100);
  EXPECT_FALSE(dialog->Logic().Handles().IsOpen()) << "the card is given back";

  const auto mbr = ReadAt(card, 0, 512);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  EXPECT_EQ(mbr[446 + 4], 0x0B);
  EXPECT_EQ(ReadAt(card, 63 * 512, boot.size()), boot);
  EXPECT_EQ(ReadAt(card, 1265 * 512, logo.size()), logo);
  EXPECT_EQ(ReadAt(card, 7409 * 512, bui.size()), bui) << "Bui from beside the boot file";
}

// While Make runs the window keeps turning its event loop (timers, painting) but drops the
// operator's clicks and keys: no profile switch, no second job, no closing.
TEST_F(DialogTest, WhileMakeRunsTheWindowRepaintsButTakesNoInput) {
  fake.AddCard("/dev/sdq", {});
  Open();
  Click(C::FindSd);
  Choose(C::BootBrowse, "/img/boot.bin");
  fake.AddFile("/img/boot.bin", Pattern(4096, 7));
  fake.AddFile("/img/boot_ui_logo.bin", Pattern(512, 8));
  for (const char* name : {"E5260_nbl1_for_Espresso_board_140124.bin", "xyref5260-spl.bin",
                           "tzsw.bin", "QV8_main_logo.bmp"}) {
    fake.AddFile(dataFolder + name, Pattern(1024, 9));
  }
  bool ranDuringJob = false;
  QTimer::singleShot(0, dialog.get(), [&] {
    ranDuringJob = dialog->IsBusy();
    Click(C::ProfileWinceWm);
    Click(C::Make);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    W(C::Exit)->setFocus();
    QTest::keyClick(W(C::Exit), Qt::Key_Return);
    dialog->close();
  });
  Click(C::Make);
  QCoreApplication::processEvents();  // whatever input was held back arrives now

  EXPECT_TRUE(ranDuringJob) << "the event loop turned between the job's steps";
  EXPECT_EQ(prompts.Texts(), std::vector<QString>{"Make Success!!!!"});
  EXPECT_TRUE(Checked(C::ProfileAndroidQv8));
  EXPECT_FALSE(Checked(C::ProfileWinceWm));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->IsBusy());
  Click(C::ProfileWinceWm);
  EXPECT_TRUE(Checked(C::ProfileWinceWm)) << "input is taken again after the job";
}

TEST_F(DialogTest, DeviceAndRaisedErrorsGetTheirOwnBoxes) {
  testing::FakeCard denied;
  denied.openFails = true;
  fake.AddCard("/dev/sdr", denied);
  Open();
  Click(C::FindSd);
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_EQ(prompts.messages[0].kind, MessageKind::DeviceError);
  EXPECT_EQ(prompts.messages[0].text, QString::fromUtf8(std::strerror(EACCES)));
  EXPECT_FALSE(W(C::Make)->isEnabled());

  // A listed card with no entry selected: opening the card raises, the job shows the error.
  fake.Card("/dev/sdr").openFails = false;
  Click(C::FindSd);
  fake.AddFile("/img/boot.bin", Pattern(4096, 7));
  fake.AddFile("/img/boot_ui_logo.bin", Pattern(512, 8));
  for (const char* name : {"E5260_nbl1_for_Espresso_board_140124.bin", "xyref5260-spl.bin",
                           "tzsw.bin", "QV8_main_logo.bmp"}) {
    fake.AddFile(dataFolder + name, Pattern(1024, 9));
  }
  Choose(C::BootBrowse, "/img/boot.bin");
  static_cast<QComboBox*>(W(C::DriveCombo))->setCurrentIndex(-1);
  prompts.messages.clear();
  Click(C::Make);
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_EQ(prompts.messages[0].kind, MessageKind::Error);
  EXPECT_EQ(prompts.messages[0].caption, kTestAppName);
  EXPECT_FALSE(prompts.messages[0].text.isEmpty());
  EXPECT_FALSE(dialog->Logic().Handles().IsOpen());
}

// The Qt box itself: modal warning, OK only, captioned with the application's name.
TEST_F(DialogTest, JobMessageIsAnOkOnlyWarningBoxCaptionedWithTheAppName) {
  dialog = std::make_unique<CquarvelDlg>(fake, std::vector<std::string>{}, kTestAppName);
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  bool modal = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = box->standardButtons();
    modal = box->isModal();
    box->button(QMessageBox::Ok)->click();
  });
  Click(C::Make);
  EXPECT_EQ(title, kTestAppName);
  EXPECT_EQ(text, "Find SD Drive !!!!");
  EXPECT_EQ(icon, QMessageBox::Warning);
  EXPECT_EQ(buttons, QMessageBox::Ok);
  EXPECT_TRUE(modal);
}

// The job's boxes are windows of their own: the operator's keys reach them while the dialog
// itself takes none.
TEST_F(DialogTest, JobBoxTakesTheOperatorsKeysWhileTheDialogTakesNone) {
  fake.AddCard("/dev/sdq", {});
  dialog = std::make_unique<CquarvelDlg>(fake, std::vector<std::string>{}, kTestAppName);
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  Click(C::FindSd);

  QString seen;
  bool closedByKey = false;
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !seen.isEmpty()) return;
    seen = box->text();
    QTest::keyClick(box, Qt::Key_Return);
    closedByKey = !box->isVisible();
    if (!closedByKey) box->done(0);
  });
  watch.start();
  Click(C::Make);
  watch.stop();
  EXPECT_EQ(seen, "Select File !!!!");
  EXPECT_TRUE(closedByKey) << "Enter reached the box";
}

}  // namespace
}  // namespace quarvel::apptest
