#pragma once
// The modal boxes the dialog opens: message boxes and the open-file chooser. The Qt ones are
// the default; tests script their own.

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace quarvel {

enum class MessageKind {
  Job,          // a handler's fixed message: OK only, exclamation icon, owned by the dialog
  DeviceError,  // the system's text for a failed device request: OK only, no owner
  Error,        // an error raised inside a handler: OK only, error icon, owned by the dialog
};

struct FileChoice {
  QString defaultSuffix;    // appended to a typed name that has no extension
  QStringList nameFilters;  // Qt's form: "label (patterns)"
};

class DialogPrompts {
 public:
  virtual ~DialogPrompts() = default;
  // Returns once the operator closed the box.
  virtual void ShowMessage(QWidget* owner, MessageKind kind, const QString& caption,
                           const QString& text) = 0;
  // The chosen existing file's full path, or nothing after a cancel.
  virtual std::optional<QString> ChooseFile(QWidget* owner, const FileChoice& choice) = 0;
};

class QtDialogPrompts final : public DialogPrompts {
 public:
  void ShowMessage(QWidget* owner, MessageKind kind, const QString& caption,
                   const QString& text) override;
  std::optional<QString> ChooseFile(QWidget* owner, const FileChoice& choice) override;
};

// The chooser for a default extension text ("*.nb0") and a filter text in the framework's
// form ("Boot files(*.nb0)|*.nb0|All Files(*.*)|*.*||"). "*.*" matches every file here.
FileChoice FileChoiceOf(std::string_view defaultExtension, std::string_view filter);

}  // namespace quarvel
