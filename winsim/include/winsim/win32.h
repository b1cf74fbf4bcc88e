// winsim's Win32 surface: the types, constants and functions of kernel32, advapi32, ole32,
// oleaut32, shlwapi, user32, version and the CRT that Quorel calls, under their real names,
// signatures and values. Only what the library and its tests use is declared.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cwchar>

// WINSIM_API sets GCC or Clang default visibility, so these symbols are exported from the shared
// library even when it is built with hidden visibility.
#define WINSIM_API __attribute__((visibility("default")))

// Calling conventions mean nothing on this platform.
#define WINAPI
#define WINAPIV
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE

// ---- Basic types ----------------------------------------------------------------------------
typedef int BOOL;
// The integer types use fixed-width typedefs so their sizes match Windows on a 64-bit Linux
// target. LONG and ULONG are 32 bits here, although Linux long is 64.
typedef unsigned char BYTE;
typedef unsigned char BOOLEAN;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef unsigned int UINT;
typedef int INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// SIZE_T and the _PTR types follow the pointer width, as on Windows.
typedef size_t SIZE_T;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
// HRESULT is signed 32-bit, which is what lets SUCCEEDED and FAILED below test only the sign.
typedef int32_t HRESULT;
// WCHAR is char16_t, not wchar_t, which is 32 bits on Linux. String literals therefore need the u
// prefix (see TEXT), and the C library's wcs functions cannot take these strings.
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef WCHAR TCHAR;
typedef char CHAR;

typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* LPCCH;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWCH;
typedef WCHAR* LPTSTR;
typedef const WCHAR* LPCTSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef UINT* PUINT;

// HANDLE is an untyped pointer. INVALID_HANDLE_VALUE and NULL are both possible failure values,
// depending on the function.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// HINSTANCE__ gives HMODULE its own pointer type. A void* HANDLE does not convert to it implicitly
// in C++, so module and object handles cannot be swapped without a cast.
struct HINSTANCE__ {
    int unused;
};
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
// FARPROC is what GetProcAddress returns: a function taking no arguments that returns INT_PTR. It
// must be cast to the real function type before it is called.
typedef INT_PTR(WINAPI* FARPROC)();

// A BSTR points at the characters; the byte length is stored just before them.
typedef OLECHAR* BSTR;

typedef int64_t __time64_t;

// ---- GUIDs ----------------------------------------------------------------------------------
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Equality compares all sizeof(GUID) bytes, so two GUIDs differ if any byte of Data4 differs.
inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// IsEqualGUID returns BOOL 1 or 0 rather than bool.
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b ? 1 : 0; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- Structures -----------------------------------------------------------------------------
#define ANYSIZE_ARRAY 1

// A LUID is a 64-bit value split into an unsigned low and a signed high half.
// LookupPrivilegeValueW fills one.
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

// Privileges is declared with ANYSIZE_ARRAY (1) entries, but the array is meant to run past the
// struct. For three privileges a caller allocates sizeof(TOKEN_PRIVILEGES) plus 2 times
// sizeof(LUID_AND_ATTRIBUTES) and sets PrivilegeCount to 3.
typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

typedef PVOID PSECURITY_DESCRIPTOR;

// By Win32 convention nLength is set to sizeof(SECURITY_ATTRIBUTES) before use.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// By Win32 convention cb is set to sizeof(STARTUPINFOW) before it is passed to CreateProcessW.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// A FILETIME is one 64-bit count split in two halves. It is rebuilt as ((ULONGLONG)dwHighDateTime
// << 32) | dwLowDateTime.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// MAX_PATH counts the terminating null, so szExeFile and cFileName hold at most 259 characters of
// name.
#define MAX_PATH 260

// As with Toolhelp on Windows, dwSize is set to sizeof(PROCESSENTRY32W) before the first
// Process32FirstW call.
typedef struct tagPROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

// The file size is split across two DWORDs. A 5 GiB file (0x140000000 bytes) reads nFileSizeHigh =
// 1 and nFileSizeLow = 0x40000000.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// A slim reader/writer lock: one pointer, all zero when unlocked and never used.
typedef struct _RTL_SRWLOCK {
    PVOID Ptr;
} SRWLOCK, *PSRWLOCK;
// SRWLOCK_INIT zero-fills Ptr, which is the unlocked state described above, so a static lock needs
// no run-time setup.
#define SRWLOCK_INIT \
    { 0 }

// On a little-endian target, u.LowPart and u.HighPart overlay the low and high 32 bits of
// QuadPart.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Security identifiers and descriptors. A SID is laid out as on Windows (revision, count of
// sub-authorities, 48-bit identifier authority, the sub-authorities); a security descriptor is
// opaque to its users.
typedef PVOID PSID;
// _ACL is only declared, so an ACL can be handled only through PACL and never by value.
struct _ACL;
typedef struct _ACL ACL, *PACL;

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

// TOKEN_USER is the TokenUser result of GetTokenInformation. It holds the user's SID together with
// its attributes.
typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

// These enums list only the members the library uses, with their Windows values, so casting other
// Windows values into them gives unnamed enumerators.
typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;
typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_KERNEL_OBJECT = 6 } SE_OBJECT_TYPE;
typedef enum _WELL_KNOWN_SID_TYPE {
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26
} WELL_KNOWN_SID_TYPE;
typedef DWORD SECURITY_INFORMATION;

// SOLE_AUTHENTICATION_SERVICE describes one element of the asAuthSvc array given to
// CoInitializeSecurity.
typedef struct tagSOLE_AUTHENTICATION_SERVICE {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    OLECHAR* pPrincipalName;
    HRESULT hr;
} SOLE_AUTHENTICATION_SERVICE;

// ---- Constants ------------------------------------------------------------------------------
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
// FALSE and TRUE are guarded with #ifndef so another header's definition does not cause a
// redefinition clash.
#define TRUE 1
#endif

// TEXT pastes the u prefix onto its argument. TEXT("SeBackupPrivilege") becomes
// u"SeBackupPrivilege", a char16_t array that matches WCHAR.
#define TEXT(x) u##x
#define __TEXT(x) u##x

// INFINITE and WAIT_FAILED share the bit pattern 0xFFFFFFFF. One is only ever a timeout argument
// and the other only ever a wait result.
#define INFINITE 0xFFFFFFFFu
// WaitForMultipleObjects reports the signalled handle as WAIT_OBJECT_0 plus its index, so the
// third handle gives 2. The abandoned case likewise starts from WAIT_ABANDONED_0.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// MAXIMUM_WAIT_OBJECTS is the upper bound on nCount for WaitForMultipleObjects.
#define MAXIMUM_WAIT_OBJECTS 64
// INVALID_HANDLE_VALUE is -1 widened through LONG_PTR, a pointer with all bits set. It is distinct
// from NULL, so CreateFileW and CreateToolhelp32Snapshot failures are checked against this value.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// GetExitCodeProcess reports STILL_ACTIVE for a running process. A process that itself exits with
// code 259 looks the same.
#define STILL_ACTIVE 259

#define S_OK ((HRESULT)0)
// S_FALSE is 1. SUCCEEDED holds for it, so code that must tell it apart from S_OK compares against
// the value.
#define S_FALSE ((HRESULT)1)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define RPC_E_TOO_LATE ((HRESULT)0x80010119)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
// SUCCEEDED and FAILED test only the sign. E_FAIL, 0x80004005, is negative as an HRESULT, so
// FAILED(E_FAIL) is true.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// HRESULT_FROM_WIN32 passes zero and negative values through unchanged, so ERROR_SUCCESS stays 0.
// A positive code keeps only its low 16 bits, under facility 7 with the failure bit set.
// ERROR_ACCESS_DENIED (5) becomes 0x80070005, equal to E_ACCESSDENIED, and 87 becomes
// E_INVALIDARG. The macro evaluates x more than once.
#define HRESULT_FROM_WIN32(x)           \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) \
                       : ((HRESULT)(((DWORD)(x)&0x0000FFFF) | (7 << 16) | 0x80000000)))

// The COINIT values are flags for CoInitializeEx. MULTITHREADED is 0, so it is the result when no
// threading flag is set.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0x0

// The page protections are passed to CreateFileMappingW, and the FILE_MAP rights to MapViewOfFile
// and OpenFileMappingW. FILE_MAP_READ and FILE_MAP_WRITE are the section rights themselves.
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define SECTION_QUERY 0x0001
#define SECTION_MAP_WRITE 0x0002
#define SECTION_MAP_READ 0x0004
#define FILE_MAP_WRITE SECTION_MAP_WRITE
#define FILE_MAP_READ SECTION_MAP_READ
#define FILE_MAP_ALL_ACCESS 0x000F001F

#define DELETE 0x00010000
#define SYNCHRONIZE 0x00100000
#define READ_CONTROL 0x00020000
#define OWNER_SECURITY_INFORMATION 0x00000001
#define DACL_SECURITY_INFORMATION 0x00000004
// SDDL_REVISION_1 is the StringSDRevision argument of
// ConvertStringSecurityDescriptorToSecurityDescriptorW.
#define SDDL_REVISION_1 1
// SECURITY_MAX_SID_SIZE fits the SID layout described above: 8 bytes of header (revision, count,
// 6-byte authority) plus at most 15 four-byte sub-authorities, giving 8 + 60 = 68.
#define SECURITY_MAX_SID_SIZE 68
// These are flags for GetModuleHandleExW, combined with |. With UNCHANGED_REFCOUNT the handle does
// not call for FreeLibrary.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define TH32CS_SNAPPROCESS 0x00000002
// The standard handle ids are small negative numbers cast to DWORD. STD_OUTPUT_HANDLE is
// 0xFFFFFFF5.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define STANDARD_RIGHTS_REQUIRED 0x000F0000
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x001F0003
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS 0x001F0001

// The generic rights carry the u suffix, so GENERIC_READ with its top bit set stays an unsigned
// value instead of overflowing int.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// The creation dispositions are plain values from 1 to 5, not bits, so they must not be combined
// with |.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// INVALID_SET_FILE_POINTER and INVALID_FILE_SIZE are 0xFFFFFFFF, which can also be a valid low
// half of a 64-bit offset or size. Win32 callers then use GetLastError to tell failure from data.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
// GHND evaluates to 0x42 and GPTR to 0x40.
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW treats lpBuffer as an LPWSTR* and stores an
// allocated buffer there, which is freed with LocalFree.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
// MAKELANGID puts the sublanguage above bit 10. MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) is (1
// << 10) | 9 = 0x409, from which PRIMARYLANGID gives 9 and SUBLANGID gives 1.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(l) ((WORD)(l)&0x3ff)
#define SUBLANGID(l) ((WORD)(l) >> 10)
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01

// Enabling a privilege needs a token opened with TOKEN_ADJUST_PRIVILEGES. Reading TokenUser needs
// TOKEN_QUERY.
#define TOKEN_QUERY 0x0008
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define SE_PRIVILEGE_ENABLED 0x00000002
#define SE_BACKUP_NAME TEXT("SeBackupPrivilege")
#define SE_RESTORE_NAME TEXT("SeRestorePrivilege")

// wShowWindow in STARTUPINFOW is honoured only when dwFlags includes STARTF_USESHOWWINDOW.
#define STARTF_USESHOWWINDOW 0x00000001
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NO_WINDOW 0x08000000

// The code pages are the CodePage argument of MultiByteToWideChar and WideCharToMultiByte.
#define CP_ACP 0
#define CP_UTF8 65001

// These are Win32 error codes, as returned by GetLastError and GetSecurityInfo. HRESULT_FROM_WIN32
// turns them into HRESULTs.
#define NO_ERROR 0
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_BAD_LENGTH 24
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_NOT_LOCKED 158
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_NOT_OWNER 288
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_INVALID_ADDRESS 487
#define ERROR_NOACCESS 998
#define ERROR_PROCESS_ABORTED 1067
#define ERROR_NO_SUCH_PRIVILEGE 1313
#define ERROR_INVALID_SID 1337
#define ERROR_INVALID_SECURITY_DESCR 1338
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815

// ---- Functions ------------------------------------------------------------------------------
extern "C" {

// kernel32: errors, handles, modules
WINSIM_API DWORD WINAPI GetLastError(void);
// SetLastError and GetLastError carry a function's failure reason. It is read right after a
// failing call, before another call can overwrite it.
WINSIM_API void WINAPI SetLastError(DWORD dwErrCode);
WINSIM_API BOOL WINAPI CloseHandle(HANDLE hObject);
WINSIM_API HANDLE WINAPI GetCurrentProcess(void);
WINSIM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
// GetProcAddress takes a narrow char name even though the rest of the surface is wide.
WINSIM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINSIM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
WINSIM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// nSize and the return value of GetModuleFileNameW count WCHARs, not bytes.
WINSIM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS: the module (the program, or a shared library)
// that holds the address.
WINSIM_API BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// "C:\Windows\system32"; under WOW64 that folder is the 32-bit one unless redirection is off.
WINSIM_API UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
// Milliseconds since the machine started, and a pause of the calling thread.
WINSIM_API ULONGLONG WINAPI GetTickCount64(void);
// Sleep takes milliseconds. GetTickCount64 gives a 64-bit millisecond count, so intervals are its
// difference between two reads.
WINSIM_API void WINAPI Sleep(DWORD dwMilliseconds);

// kernel32: file mappings, events, mutexes, waiting, processes
WINSIM_API HANDLE WINAPI CreateFileMappingW(HANDLE hFile,
                                            LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                            DWORD flProtect, DWORD dwMaximumSizeHigh,
                                            DWORD dwMaximumSizeLow, LPCWSTR lpName);
// OpenFileMappingW finds a mapping created under the same lpName by CreateFileMappingW.
WINSIM_API HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                          LPCWSTR lpName);
// The 64-bit view offset is split into a high and a low DWORD. Each view returned by MapViewOfFile
// is ended with UnmapViewOfFile on the same base address.
WINSIM_API LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                       DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                       SIZE_T dwNumberOfBytesToMap);
WINSIM_API BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);
WINSIM_API BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress);
// bManualReset decides whether the event stays signalled until ResetEvent is called. bInitialState
// gives its starting state.
WINSIM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCWSTR lpName);
WINSIM_API HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINSIM_API BOOL WINAPI SetEvent(HANDLE hEvent);
WINSIM_API BOOL WINAPI ResetEvent(HANDLE hEvent);
// A mutex created with bInitialOwner TRUE is held by the creator until ReleaseMutex.
WINSIM_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCWSTR lpName);
WINSIM_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);
// WaitForSingleObject returns one of the WAIT_ values above, and dwMilliseconds may be INFINITE.
WINSIM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// nCount may be at most MAXIMUM_WAIT_OBJECTS. With bWaitAll FALSE, the result minus WAIT_OBJECT_0
// is the index of the handle that fired.
WINSIM_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds);
// lpCommandLine is a writable LPWSTR because Windows may modify it in place, so a string literal
// is not passed. The two handles in PROCESS_INFORMATION are closed with CloseHandle.
WINSIM_API BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                      BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation);
// GetExitCodeProcess answers STILL_ACTIVE while the process is running.
WINSIM_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
WINSIM_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
WINSIM_API DWORD WINAPI GetCurrentProcessId(void);
WINSIM_API HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
WINSIM_API BOOL WINAPI GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime,
                                       LPFILETIME lpExitTime, LPFILETIME lpKernelTime,
                                       LPFILETIME lpUserTime);
// CreateToolhelp32Snapshot returns a snapshot handle that is walked with Process32FirstW and then
// Process32NextW until one returns FALSE, and finally closed with CloseHandle.
WINSIM_API HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
WINSIM_API BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
WINSIM_API BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);

// kernel32: slim reader/writer locks (exclusive use only). Not recorded as calls: they cannot
// fail, and a lock taken around every trace record would bury the record of what matters.
WINSIM_API void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock);
// Each AcquireSRWLockExclusive is matched by a ReleaseSRWLockExclusive on the same lock.
WINSIM_API void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock);

// kernel32: pointer probes
WINSIM_API BOOL WINAPI IsBadWritePtr(LPVOID lp, UINT_PTR ucb);
WINSIM_API BOOL WINAPI IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax);

// kernel32: files and directories (the standard handles write to the Linux process's own)
WINSIM_API HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
// GetCurrentDirectoryW and the file functions count in WCHARs. CreateFileW reports failure with
// INVALID_HANDLE_VALUE rather than NULL.
WINSIM_API DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
WINSIM_API BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);
WINSIM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile);
WINSIM_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINSIM_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// SetFilePointer takes a 64-bit move as lDistanceToMove for the low half and *lpDistanceToMoveHigh
// for the high half. It returns the new low half and writes the high half back.
WINSIM_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove,
                                       PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
WINSIM_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
WINSIM_API HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
WINSIM_API BOOL WINAPI FindClose(HANDLE hFindFile);
WINSIM_API BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
// GetPrivateProfileStringW copies lpDefault when the key is missing. nSize counts WCHARs,
// including the terminator.
WINSIM_API DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                 LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                                 DWORD nSize, LPCWSTR lpFileName);
WINSIM_API UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                             LPCWSTR lpFileName);

// kernel32: memory, messages, text
WINSIM_API HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
WINSIM_API LPVOID WINAPI GlobalLock(HGLOBAL hMem);
WINSIM_API BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
WINSIM_API HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
WINSIM_API HLOCAL WINAPI LocalFree(HLOCAL hMem);
// Arguments is a pointer to a va_list. With FORMAT_MESSAGE_IGNORE_INSERTS it is not read for
// inserts.
WINSIM_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                       va_list* Arguments);
// In the Win32 contract a length of -1 means the input is null-terminated and the terminator is
// converted too. An output size of 0 asks only for the required size.
WINSIM_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
WINSIM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);
// lstrlenW counts WCHARs. lstrcpynW's iMaxLength includes the terminator, so 5 copies at most 4
// characters.
WINSIM_API int WINAPI lstrlenW(LPCWSTR lpString);
WINSIM_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);

// advapi32
WINSIM_API BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess,
                                        PHANDLE TokenHandle);
WINSIM_API BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
WINSIM_API BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                             PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                             PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
WINSIM_API BOOL WINAPI GetTokenInformation(HANDLE TokenHandle,
                                           TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength,
                                           PDWORD ReturnLength);
WINSIM_API BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
WINSIM_API BOOL WINAPI IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType);
// The string that ConvertSidToStringSidW stores in *StringSid is freed with LocalFree.
WINSIM_API BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
// The SDDL the simulated objects understand: an optional owner "O:<sid>", and a DACL "D:" with
// optional flags and access-allowed entries "(A;;GA;;;<sid>)", where a SID is "S-1-...", "SY"
// (LocalSystem) or "BA" (the Administrators group).
WINSIM_API BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR* SecurityDescriptor, PULONG SecurityDescriptorSize);
// Kernel objects only: the owner (and DACL pointer) of the object, with the descriptor that
// holds them, to be freed with LocalFree. Answers the system error code, not BOOL.
WINSIM_API DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType,
                                        SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                        PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                        PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

// ole32, oleaut32
WINSIM_API HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// CoInitializeSecurity is called after CoInitializeEx on the thread. Win32 answers RPC_E_TOO_LATE
// once process security is already set, and RPC_E_CHANGED_MODE when CoInitializeEx asks for a
// different apartment. Each successful CoInitializeEx is matched by CoUninitialize.
WINSIM_API HRESULT STDAPICALLTYPE CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                                       SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                                                       void* pReserved1, DWORD dwAuthnLevel,
                                                       DWORD dwImpLevel, void* pAuthList,
                                                       DWORD dwCapabilities, void* pReserved3);
WINSIM_API void STDAPICALLTYPE CoUninitialize(void);
// Memory from CoTaskMemAlloc is released with CoTaskMemFree.
WINSIM_API LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb);
WINSIM_API void STDAPICALLTYPE CoTaskMemFree(LPVOID pv);
// A BSTR from SysAllocString or SysAllocStringLen is freed with SysFreeString. SysStringLen
// divides the stored byte length by two, so the stored length for u"abc" is 6 and SysStringLen
// returns 3.
WINSIM_API BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz);
WINSIM_API BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui);
WINSIM_API void STDAPICALLTYPE SysFreeString(BSTR bstrString);
WINSIM_API UINT STDAPICALLTYPE SysStringLen(BSTR pbstr);

// shlwapi
WINSIM_API LPWSTR STDAPICALLTYPE PathAddBackslashW(LPWSTR pszPath);

// user32
WINSIM_API int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);
// wsprintfW is the variadic form of wvsprintfW. Both write into lpOut without a size, so the
// buffer must already be large enough.
WINSIM_API int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);

// version
WINSIM_API DWORD APIENTRY GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// GetFileVersionInfoSizeW gives the block size that GetFileVersionInfoW fills. VerQueryValueW then
// returns pointers into that block, which stay valid only while it does.
WINSIM_API BOOL APIENTRY GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                             LPVOID lpData);
WINSIM_API BOOL APIENTRY VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer,
                                        PUINT puLen);

// CRT, as on Windows; the simulated machine's local time is UTC.
WINSIM_API __time64_t _time64(__time64_t* timer);
// Because local time is UTC, _localtime64 of a _time64 value yields the UTC calendar fields.
WINSIM_API struct tm* _localtime64(const __time64_t* timer);

}  // extern "C"

// The CRT's wide wcsftime for 16-bit characters: an overload of the standard one.
WINSIM_API size_t wcsftime(WCHAR* strDest, size_t maxsize, const WCHAR* format,
                           const struct tm* timeptr);
