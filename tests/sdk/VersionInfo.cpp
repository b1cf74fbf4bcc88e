// Reads the version resource of each file named on the command line as a program on Windows
// does (GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW) and prints it, one
// "<key>\t<value>" line each, after a "file\t<path>" line:
//   fixed-file-version, fixed-product-version  the binary numbers, as a.b.c.d
//   fixed-type                                 app, dll or the number
//   FileDescription, FileVersion, InternalName, OriginalFilename, ProductName, ProductVersion
//                                              the strings of the first language the file lists
//   error                                      what could not be read
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (bytes <= 1) return "";
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, NULL, NULL);
    out.resize(static_cast<size_t>(bytes - 1));
    return out;
}

void Print(const char* key, const std::string& value) {
    std::printf("%s\t%s\n", key, value.c_str());
}

std::string Version(DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
           std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
}

void Read(const wchar_t* path) {
    Print("file", Utf8(path));
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        Print("error", "no version resource (" + std::to_string(GetLastError()) + ")");
        return;
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path, 0, size, block.data())) {
        Print("error", "GetFileVersionInfoW failed (" + std::to_string(GetLastError()) + ")");
        return;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
        fixed != NULL && length >= sizeof(VS_FIXEDFILEINFO)) {
        Print("fixed-file-version", Version(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
        Print("fixed-product-version",
              Version(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
        Print("fixed-type", fixed->dwFileType == VFT_APP   ? "app"
                            : fixed->dwFileType == VFT_DLL ? "dll"
                                                           : std::to_string(fixed->dwFileType));
    } else {
        Print("error", "no fixed file information");
    }
    // The strings stand under the language and code page that the file lists first.
    WORD* translation = NULL;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        translation == NULL || length < 2 * sizeof(WORD)) {
        Print("error", "no translation");
        return;
    }
    wchar_t language[16];
    swprintf(language, 16, L"%04X%04X", translation[0], translation[1]);
    for (const wchar_t* key : {L"FileDescription", L"FileVersion", L"InternalName",
                               L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\") + language + L"\\" + key;
        wchar_t* value = NULL;
        if (VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value),
                           &length) &&
            value != NULL)
            Print(Utf8(key).c_str(), Utf8(value));
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) Read(argv[i]);
    return 0;
}
