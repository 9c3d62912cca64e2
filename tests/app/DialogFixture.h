/*
 * Gives each test a CquarvelDlg built on the FakeStorageLayer or on a storage layer the test
 * passes in, with ScriptedPrompts in place of its message boxes and file choosers. Each test runs
 * in a fresh temporary working directory that holds a data folder. Tests queue answers before
 * clicking a browse button; each chooser the dialog opens takes the front answer, and every
 * message is recorded. W, BoxText, Checked, Paths and Click all go through the dialog, so Open
 * must run first.
 */
#pragma once
// A main dialog on a fake or real storage layer, in a working directory of its own with a
// data folder, its file choosers and message boxes scripted.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/CquarvelDlg.h"
#include "tests/support/FakeStorageLayer.h"

namespace quarvel::apptest {

inline const QString kTestAppName = QStringLiteral("quarvel");

struct ShownMessage {
  MessageKind kind;
  QString caption;
  QString text;
};

class ScriptedPrompts final : public DialogPrompts {
 public:
  void ShowMessage(QWidget*, MessageKind kind, const QString& caption,
                   const QString& text) override {
    // The message is stored before onMessage runs, so the callback sees it in messages and can
    // read the window's state while the box would be up.
    messages.push_back({kind, caption, text});
    if (onMessage) onMessage(messages.back());
  }
  std::optional<QString> ChooseFile(QWidget*, const FileChoice& choice) override {
    choices.push_back(choice);
    // An empty queue fails the test but still returns nullopt, so the dialog goes on as if the
    // operator had cancelled.
    if (answers.empty()) {
      ADD_FAILURE() << "a file chooser opened that the test did not expect";
      return std::nullopt;
    }
    // The front entry is read before it is popped; a nullopt entry is a cancel.
    const bool cancelled = !answers.front().has_value();
    const QString path = cancelled ? QString() : *answers.front();
    answers.pop_front();
    if (cancelled) return std::nullopt;
    return path;
  }
  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const ShownMessage& m : messages) texts.push_back(m.text);
    return texts;
  }

  std::vector<ShownMessage> messages;
  std::function<void(const ShownMessage&)> onMessage;
  std::vector<FileChoice> choices;
  std::deque<std::optional<QString>> answers;  // nullopt: the operator cancels
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-app-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern then names the created
    // directory; the ASSERT stops the test if none could be made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::filesystem::current_path(dir);
    std::filesystem::create_directory(dir / "data");
    // Ends in a slash so tests can append a file name directly, as in dataFolder +
    // "QV8_main_logo.bmp".
    dataFolder = std::filesystem::current_path().string() + "/data/";
  }

  void TearDown() override {
    // The dialog is destroyed first, while the working directory and its files still exist.
    dialog.reset();
    std::filesystem::current_path(previousDirectory_);
    std::filesystem::remove_all(dir);
  }

  // Opens the dialog as the application does, on `storage` (the fake one by default).
  CquarvelDlg& Open(std::vector<std::string> virtualCards = {}, StorageLayer* storage = nullptr) {
    dialog = std::make_unique<CquarvelDlg>(storage ? *storage : fake, std::move(virtualCards),
                                           kTestAppName, &prompts);
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return *dialog;
  }

  QWidget* W(ControlId id) const { return dialog->Control(id); }
  QString BoxText(ControlId id) const { return static_cast<QLineEdit*>(W(id))->text(); }
  bool Checked(ControlId id) const { return static_cast<QAbstractButton*>(W(id))->isChecked(); }
  const StoredPaths& Paths() const { return dialog->Logic().Paths(); }

  // A click where the operator would click: the middle of a button, the round of a radio button.
  void Click(ControlId id) {
    QWidget* widget = W(id);
    const bool radio = id == ControlId::ProfileWinceWm || id == ControlId::ProfileAndroidQv8 ||
                       id == ControlId::ProfileAndroidQv3;
    // The x of 6 puts the click on the radio button's indicator rather than on its label.
    const QPoint at = radio ? QPoint(6, widget->height() / 2) : widget->rect().center();
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
  }

  // Chooses `path` in the next file chooser opened by clicking `button`.
  void Choose(ControlId button, const std::string& path) {
    // The answer is queued before the click because the chooser is asked for its answer inside the
    // click's handler.
    prompts.answers.push_back(QString::fromStdString(path));
    Click(button);
  }

  std::string WriteFile(const std::string& relativePath, const std::vector<std::uint8_t>& bytes) {
    // The relative path is joined under the test directory and its parent folders are created; the
    // full path is returned.
    const std::filesystem::path path = dir / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  testing::FakeStorageLayer fake;
  ScriptedPrompts prompts;
  std::unique_ptr<CquarvelDlg> dialog;
  std::filesystem::path dir;
  std::string dataFolder;

 private:
  std::filesystem::path previousDirectory_;
};

}  // namespace quarvel::apptest
