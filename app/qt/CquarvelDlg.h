#pragma once
// The main dialog on Qt Widgets: the controls of the template, and a thin shell that hands
// every click to QuarvelDialogLogic and shows what it asks for.

#include <QDialog>
#include <QIcon>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/logic/DialogControls.h"
#include "app/logic/QuarvelDialogLogic.h"
#include "app/qt/DialogPrompts.h"
#include "storage/DriveList.h"
#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

class QComboBox;
class QLineEdit;
class QProgressBar;
class QRadioButton;

namespace quarvel {

class CquarvelDlg final : public QDialog, public DialogControls, public MessageSink {
  Q_OBJECT

 public:
  // `appName` captions the message boxes. Without `prompts` the Qt boxes and choosers are used.
  CquarvelDlg(StorageLayer& storage, std::vector<std::string> virtualCards, QString appName,
              DialogPrompts* prompts = nullptr, QWidget* parent = nullptr);
  ~CquarvelDlg() override;

  QuarvelDialogLogic& Logic() { return *m_logic; }
  QWidget* Control(ControlId id) const;
  // True while a Make runs: the dialog then takes no input.
  bool IsBusy() const { return m_busy; }

  // DialogControls
  std::string Text(ControlId box) const override;
  void SetText(ControlId box, const std::string& text) override;
  void Enable(ControlId control, bool enabled) override;
  bool IsEnabled(ControlId control) const override;
  void SetCheck(ControlId radio, bool checked) override;
  bool IsChecked(ControlId radio) const override;
  void FocusAtEnd(ControlId box) override;
  void ShowDriveSelection() override;
  std::optional<std::string> ChooseFile(std::string_view defaultExtension,
                                        std::string_view filter) override;
  void SetProgress(int position) override;
  void KeepPainted() override;

  // MessageSink
  void ShowMessage(std::string_view text) override;
  void ShowDeviceError(std::string_view systemText) override;
  void ShowError(std::string_view systemText) override;

 public Q_SLOTS:
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void ConnectHandlers();
  void RunMake();
  QLineEdit* Box(ControlId id) const;
  QRadioButton* Radio(ControlId id) const;

  QString m_appName;
  QtDialogPrompts m_qtPrompts;
  DialogPrompts* m_prompts;
  std::map<ControlId, QWidget*> m_controls;
  QComboBox* m_cbDrive = nullptr;
  QProgressBar* m_progress = nullptr;
  std::unique_ptr<DriveListControl> m_driveList;
  std::unique_ptr<EnableControl> m_btnMake;
  std::unique_ptr<QuarvelDialogLogic> m_logic;
  bool m_busy = false;
};

// The application's icon: a memory card with a chip, at 16, 32 and 48 pixels.
QIcon QuarvelIcon();

}  // namespace quarvel
