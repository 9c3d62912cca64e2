#pragma once
// The Windows headers as quarvel's Windows code includes them. windows.h turns some names
// into macros (GetDriveType becomes GetDriveTypeW) that would rename the storage layer's own
// operations; those macros are dropped here.

#include <windows.h>
#include <winioctl.h>

#undef GetDriveType
