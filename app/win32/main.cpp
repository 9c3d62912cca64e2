/*
 * Win32 entry point: builds CquarvelApp and returns InitInstance's status.
 */
#include "app/win32/CquarvelApp.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  quarvel::CquarvelApp app(instance);
  return app.InitInstance();
}
