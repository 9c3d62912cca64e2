// Identifiers of quarvel.exe's resources and of the main dialog's controls. The control
// numbers are the ones the dialog logic uses (app/logic/DialogControls.h).
#pragma once

#define IDR_MAINFRAME 5
#define IDD_QUARVEL_DIALOG 102

#define IDC_DRIVE_COMBO 1000
#define IDC_FIND_SD 1001
#define IDC_MAKE 1002
#define IDC_PROGRESS 1003
#define IDC_BOOT_PATH 1004
#define IDC_BOOT_BROWSE 1005
#define IDC_LOGO_PATH 1006
#define IDC_LOGO_BROWSE 1007
#define IDC_PROFILE_WINCE 1008
#define IDC_PROFILE_ANDROID_QV8 1009
#define IDC_PROFILE_ANDROID_QV3 1010
#define IDC_MBOOT_PATH 1011
#define IDC_MBOOT_BROWSE 1012
