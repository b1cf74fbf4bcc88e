// The few platform types that the public headers use. A host needs no SDK header to include
// them: on Windows they are declared here exactly as the SDK declares them (repeating an
// identical typedef is allowed in C++, so <windows.h> may come before or after); on the
// simulated platform they are winsim's.
#pragma once

#if defined(_WIN32)
typedef int BOOL;
typedef unsigned long DWORD;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
#else
#include <winsim/win32.h>
#endif
