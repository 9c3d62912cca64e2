/*
 * Sets up the Qt application, then runs the main dialog modally over a Linux storage layer,
 * passing on the virtual cards from the command line and, on request, saving a screenshot.
 */
#include "app/qt/CquarvelApp.h"

#include <QFileInfo>
#include <QTimer>
#include <string>
#include <vector>

#include "app/logic/StartupOptions.h"
#include "app/qt/CquarvelDlg.h"
#include "storage/linux/LinuxStorageLayer.h"

namespace quarvel {

CquarvelApp::CquarvelApp(int& argc, char** argv)
    : QApplication(argc, argv), m_appName(ApplicationNameOf(argc > 0 ? argv[0] : "quarvel")) {
  setApplicationName(m_appName);
  setDesktopFileName(QStringLiteral("quarvel"));
  setWindowIcon(QuarvelIcon());
}

QString CquarvelApp::ApplicationNameOf(const char* argv0) {
  // completeBaseName drops only the last suffix: "/usr/bin/quarvel.exe" gives "quarvel".
  return QFileInfo(QString::fromLocal8Bit(argv0)).completeBaseName();
}

int CquarvelApp::InitInstance() {
  std::vector<std::string> arguments;
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toStdString());
  const StartupOptions options = ParseStartupOptions(arguments);

  // The storage is declared before the dialog that refers to it, so it is destroyed after the
  // dialog.
  LinuxStorageLayer storage;
  CquarvelDlg dialog(storage, options.virtualCards, m_appName);
  if (options.screenshotPath) {
    const QString path = QString::fromStdString(*options.screenshotPath);
    // The zero-delay timer fires once exec has started its loop. The status is then 1 when the PNG
    // could not be saved.
    QTimer::singleShot(0, &dialog, [&dialog, path] {
      const bool saved = dialog.grab().save(path, "PNG");
      dialog.done(saved ? QDialog::Accepted : QDialog::Rejected);
    });
    return dialog.exec() == QDialog::Accepted ? 0 : 1;
  }
  dialog.exec();
  return 0;
}

}  // namespace quarvel
