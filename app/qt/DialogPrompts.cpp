/*
 * Turns the framework's filter text into Qt's chooser form and shows the default Qt message boxes
 * and open-file chooser. FileChoiceOf splits the filter with ParseFilterText, rewrites each
 * entry's patterns into Qt's space-separated form and takes the default suffix from the extension
 * text. QtDialogPrompts then opens a chooser built from that FileChoice, or a message box whose
 * icon and owner follow the message kind.
 */
#include "app/qt/DialogPrompts.h"

#include <QFileDialog>
#include <QMessageBox>

#include "app/logic/ImageChoosers.h"

namespace quarvel {
namespace {

// The framework's "every file" pattern; on Linux a name needs no dot to be a file.
constexpr std::string_view kEveryFilePattern = "*.*";

// Splits a ';'-separated pattern list, dropping empty pieces, trims each piece, maps "*.*" to "*"
// and joins them with spaces: "*.bin; *.*" becomes "*.bin *".
QString QtPatternOf(const std::string& pattern) {
  QStringList patterns;
  for (const QString& one : QString::fromStdString(pattern).split(u';', Qt::SkipEmptyParts)) {
    patterns << (one.trimmed().toStdString() == kEveryFilePattern ? QStringLiteral("*")
                                                                  : one.trimmed());
  }
  return patterns.join(u' ');
}

}  // namespace

FileChoice FileChoiceOf(std::string_view defaultExtension, std::string_view filter) {
  FileChoice choice;
  // The suffix is the text after the last dot, so "*.nb0" gives "nb0"; with no dot the suffix
  // stays empty and Qt appends nothing.
  const std::size_t dot = defaultExtension.rfind('.');
  if (dot != std::string_view::npos) {
    choice.defaultSuffix = QString::fromUtf8(defaultExtension.substr(dot + 1));
  }
  for (const FilterEntry& entry : ParseFilterText(filter)) {
    // Each entry becomes its label, a space and its Qt patterns in parentheses.
    choice.nameFilters << QString::fromStdString(entry.label) + QStringLiteral(" (") +
                              QtPatternOf(entry.pattern) + QStringLiteral(")");
  }
  return choice;
}

void QtDialogPrompts::ShowMessage(QWidget* owner, MessageKind kind, const QString& caption,
                                  const QString& text) {
  QMessageBox::Icon icon = QMessageBox::Warning;
  // Job keeps the Warning (exclamation) icon set above; DeviceError gets none and Error gets
  // Critical.
  if (kind == MessageKind::DeviceError) icon = QMessageBox::NoIcon;
  if (kind == MessageKind::Error) icon = QMessageBox::Critical;
  QMessageBox box(icon, caption, text, QMessageBox::Ok,
                  kind == MessageKind::DeviceError ? nullptr : owner);
  // Application modal so the box blocks every window, even when it has no owner.
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

std::optional<QString> QtDialogPrompts::ChooseFile(QWidget* owner, const FileChoice& choice) {
  QFileDialog dialog(owner);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::HideNameFilterDetails);  // labels shown as written
  dialog.setNameFilters(choice.nameFilters);
  dialog.setDefaultSuffix(choice.defaultSuffix);
  // A cancel, or an accept with no selected file, yields nothing.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().constFirst();
}

}  // namespace quarvel
