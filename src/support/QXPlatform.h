// The one header through which Quorel reaches the platform: the real Windows SDK headers when
// built for Windows, the simulated platform (winsim) everywhere else. Library code calls the
// platform by its real names and signatures and never tests the platform itself.
#pragma once

#if defined(_WIN32)
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // the requester interface of VSS exists from Vista on
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>
#include <shlwapi.h>
#include <sddl.h>
#include <aclapi.h>
#include <tlhelp32.h>
#include <time.h>
#include <wchar.h>
#else
#include <winsim/win32.h>
#include <winsim/vss.h>
#endif
