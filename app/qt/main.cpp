/*
 * Qt entry point: builds CquarvelApp and returns InitInstance's status.
 */
#include "app/qt/CquarvelApp.h"

int main(int argc, char** argv) {
  quarvel::CquarvelApp app(argc, argv);
  return app.InitInstance();
}
