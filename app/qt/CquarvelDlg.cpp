#include "app/qt/CquarvelDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "app/logic/DialogTemplate.h"
#include "app/qt/DialogUnits.h"

namespace quarvel {
namespace {

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The drive list: items stay in the order they are added (discovery adds them in ascending
// order), and only the selected item's text is ever used.
class ComboDriveList final : public DriveListControl {
 public:
  explicit ComboDriveList(QComboBox* combo) : combo_(combo) {}
  void ResetContent() override { combo_->clear(); }
  void AddString(const std::string& text) override { combo_->addItem(QString::fromStdString(text)); }
  int GetCount() const override { return combo_->count(); }
  void SetCurSel(int index) override { combo_->setCurrentIndex(index); }
  int GetCurSel() const override { return combo_->currentIndex(); }
  std::string GetItemText(int index) const override { return combo_->itemText(index).toStdString(); }
  void Enable(bool enabled) override { combo_->setEnabled(enabled); }

 private:
  QComboBox* combo_;
};

class WidgetEnable final : public EnableControl {
 public:
  explicit WidgetEnable(QWidget* widget) : widget_(widget) {}
  void Enable(bool enabled) override { widget_->setEnabled(enabled); }

 private:
  QWidget* widget_;
};

// While a Make runs, input meant for the dialog is dropped; its own message boxes, which are
// windows of their own, still take theirs.
class DialogInputBlocker final : public QObject {
 public:
  explicit DialogInputBlocker(QWidget* dialog) : dialog_(dialog) { qApp->installEventFilter(this); }
  ~DialogInputBlocker() override {
    // Input that arrived during the job and was held back is delivered now, into this filter.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(this);
  }
  DialogInputBlocker(const DialogInputBlocker&) = delete;
  DialogInputBlocker& operator=(const DialogInputBlocker&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!IsInput(event->type())) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && (widget == dialog_ || dialog_->isAncestorOf(widget));
  }

 private:
  static bool IsInput(QEvent::Type type) {
    switch (type) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        return true;
      default:
        return false;
    }
  }

  QWidget* dialog_;
};

}  // namespace

QIcon QuarvelIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    icon.addFile(QStringLiteral(":/icons/quarvel-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

CquarvelDlg::CquarvelDlg(StorageLayer& storage, std::vector<std::string> virtualCards,
                         QString appName, DialogPrompts* prompts, QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_appName(std::move(appName)),
      m_prompts(prompts ? prompts : &m_qtPrompts) {
  setObjectName(QStringLiteral("IDD_QUARVEL_DIALOG"));
  setWindowTitle(ToQString(kDialogCaption));
  // The same icon serves the title bar, the task bar and the window switcher. Drawing it into
  // the client area of a minimised window is the window manager's business on Linux.
  setWindowIcon(QuarvelIcon());
  CreateControls();
  m_driveList = std::make_unique<ComboDriveList>(m_cbDrive);
  m_btnMake = std::make_unique<WidgetEnable>(Control(ControlId::Make));
  m_logic = std::make_unique<QuarvelDialogLogic>(
      DialogWiring{storage, *this, *this, *m_driveList, *m_btnMake}, std::move(virtualCards));
  ConnectHandlers();
  m_logic->OnInitDialog();
  Control(ControlId::Exit)->setFocus();  // the first tab stop
}

CquarvelDlg::~CquarvelDlg() = default;

void CquarvelDlg::CreateControls() {
  const DialogUnits units(font());
  setFixedSize(units.ToPixelsX(kDialogWidthUnits), units.ToPixelsY(kDialogHeightUnits));

  QWidget* previousTabStop = nullptr;
  for (const ControlTemplate& t : DialogTemplate()) {
    QWidget* widget = nullptr;
    switch (t.kind) {
      case ControlKind::PushButton: {
        auto* button = new QPushButton(ToQString(t.caption), this);
        button->setAutoDefault(false);  // no default push button: Enter goes to the focus
        button->setDefault(false);
        widget = button;
        break;
      }
      case ControlKind::DropDownList: {
        m_cbDrive = new QComboBox(this);
        m_cbDrive->setEditable(true);
        m_cbDrive->setInsertPolicy(QComboBox::NoInsert);  // typed text never becomes an item
        widget = m_cbDrive;
        break;
      }
      case ControlKind::ProgressBar:
        m_progress = new QProgressBar(this);
        m_progress->setRange(kProgressMinimum, kProgressMaximum);
        m_progress->setValue(kProgressMinimum);
        m_progress->setTextVisible(false);
        widget = m_progress;
        break;
      case ControlKind::EditBox:
        widget = new QLineEdit(this);
        break;
      case ControlKind::RadioButton: {
        auto* radio = new QRadioButton(ToQString(t.caption), this);
        radio->setAutoExclusive(true);  // all three share the dialog as their one group
        widget = radio;
        break;
      }
    }
    widget->setObjectName(ToQString(t.identifier));
    QRect rect = units.ToPixels(t.x, t.y, t.width, t.height);
    // The template's height of a drop-down list includes its open list; closed, it is one
    // line high.
    if (t.kind == ControlKind::DropDownList) rect.setHeight(widget->sizeHint().height());
    // A radio button's round and gap are wider here than on Windows; its caption is not cut.
    if (t.kind == ControlKind::RadioButton) {
      rect.setWidth(std::max(rect.width(), widget->sizeHint().width()));
    }
    widget->setGeometry(rect);
    if (t.tabStop) {
      if (previousTabStop) setTabOrder(previousTabStop, widget);
      previousTabStop = widget;
    } else if (t.kind == ControlKind::RadioButton) {
      widget->setFocusPolicy(Qt::ClickFocus);  // no tab stop
    }
    m_controls[t.id] = widget;
  }
}

void CquarvelDlg::ConnectHandlers() {
  auto button = [this](ControlId id) { return static_cast<QAbstractButton*>(Control(id)); };
  QuarvelDialogLogic* logic = m_logic.get();
  connect(button(ControlId::Exit), &QAbstractButton::clicked, this, &CquarvelDlg::reject);
  connect(button(ControlId::FindSd), &QAbstractButton::clicked, this, [logic] { logic->OnFindSd(); });
  connect(button(ControlId::BootBrowse), &QAbstractButton::clicked, this,
          [logic] { logic->OnBrowseBoot(); });
  connect(button(ControlId::Make), &QAbstractButton::clicked, this, [this] { RunMake(); });
  connect(button(ControlId::LogoBrowse), &QAbstractButton::clicked, this,
          [logic] { logic->OnBrowseLogo(); });
  connect(button(ControlId::ProfileWinceWm), &QAbstractButton::clicked, this,
          [logic] { logic->OnSelectWinceWm(); });
  connect(button(ControlId::ProfileAndroidQv8), &QAbstractButton::clicked, this,
          [logic] { logic->OnSelectAndroidQv8(); });
  connect(button(ControlId::ProfileAndroidQv3), &QAbstractButton::clicked, this,
          [logic] { logic->OnSelectAndroidQv3(); });
  connect(button(ControlId::MBootBrowse), &QAbstractButton::clicked, this,
          [logic] { logic->OnBrowseMBoot(); });
}

void CquarvelDlg::RunMake() {
  if (m_busy) return;
  m_busy = true;
  {
    DialogInputBlocker blocker(this);
    m_logic->OnMake();
  }
  m_busy = false;
}

QWidget* CquarvelDlg::Control(ControlId id) const { return m_controls.at(id); }
QLineEdit* CquarvelDlg::Box(ControlId id) const { return static_cast<QLineEdit*>(Control(id)); }
QRadioButton* CquarvelDlg::Radio(ControlId id) const {
  return static_cast<QRadioButton*>(Control(id));
}

std::string CquarvelDlg::Text(ControlId box) const { return Box(box)->text().toStdString(); }

void CquarvelDlg::SetText(ControlId box, const std::string& text) {
  Box(box)->setText(QString::fromStdString(text));
}

void CquarvelDlg::Enable(ControlId control, bool enabled) { Control(control)->setEnabled(enabled); }
bool CquarvelDlg::IsEnabled(ControlId control) const { return Control(control)->isEnabled(); }

void CquarvelDlg::SetCheck(ControlId radio, bool checked) {
  QRadioButton* button = Radio(radio);
  // An auto-exclusive button refuses to be unchecked while it is the group's checked one;
  // setting a check state alone must not move the others.
  button->setAutoExclusive(false);
  button->setChecked(checked);
  button->setAutoExclusive(true);
}

bool CquarvelDlg::IsChecked(ControlId radio) const { return Radio(radio)->isChecked(); }

void CquarvelDlg::FocusAtEnd(ControlId box) {
  QLineEdit* edit = Box(box);
  edit->setFocus(Qt::OtherFocusReason);
  edit->deselect();
  edit->end(false);  // also scrolls the caret into view
}

void CquarvelDlg::ShowDriveSelection() {
  const int selected = m_cbDrive->currentIndex();
  const QString shown = selected >= 0 ? m_cbDrive->itemText(selected) : QString();
  if (m_cbDrive->currentText() != shown) m_cbDrive->setEditText(shown);
}

std::optional<std::string> CquarvelDlg::ChooseFile(std::string_view defaultExtension,
                                                   std::string_view filter) {
  std::optional<QString> chosen = m_prompts->ChooseFile(this, FileChoiceOf(defaultExtension, filter));
  if (!chosen) return std::nullopt;
  return chosen->toStdString();
}

void CquarvelDlg::SetProgress(int position) { m_progress->setValue(position); }

void CquarvelDlg::KeepPainted() {
  // Paint and timer events only: clicks and keys stay queued, and the blocker drops them.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CquarvelDlg::ShowMessage(std::string_view text) {
  m_prompts->ShowMessage(this, MessageKind::Job, m_appName, ToQString(text));
}

void CquarvelDlg::ShowDeviceError(std::string_view systemText) {
  m_prompts->ShowMessage(this, MessageKind::DeviceError, m_appName, ToQString(systemText));
}

void CquarvelDlg::ShowError(std::string_view systemText) {
  m_prompts->ShowMessage(this, MessageKind::Error, m_appName, ToQString(systemText));
}

void CquarvelDlg::reject() {
  if (m_busy) return;
  QDialog::reject();
}

void CquarvelDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // No push button is a default one: Enter presses the button that has the focus, and
    // anywhere else it is the dialog's OK, which ends it. The boxes' texts are not taken
    // back: the program ends right after and nothing reads them.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else if (!m_busy) {
      accept();
    }
    return;
  }
  QDialog::keyPressEvent(event);  // Esc: reject, as "Exit" does
}

void CquarvelDlg::closeEvent(QCloseEvent* event) {
  if (m_busy) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace quarvel
