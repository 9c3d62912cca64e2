#pragma once
// The application: prepares Qt, runs the main dialog modally and ends when it closes.

#include <QApplication>
#include <QString>

namespace quarvel {

class CquarvelApp final : public QApplication {
 public:
  CquarvelApp(int& argc, char** argv);

  // Runs the dialog to its end and gives the program's exit status (always 0: how the dialog
  // was closed is nobody's business).
  int InitInstance();

  // The executable's file name without its extension; it captions every message box.
  static QString ApplicationNameOf(const char* argv0);

 private:
  QString m_appName;
};

}  // namespace quarvel
