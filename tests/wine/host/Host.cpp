// The 32-bit test host for the Wine tests: loads Quorel.dll as a backup program does, finds
// GetVSSVista by name and runs the operations given on its command line (see HostRunner.h),
// printing one line per operation.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "HostRunner.h"
#include "HostSystem.h"

namespace {

// Declared ahead because Kill prints before Print is defined below.
void Print(const std::string& line);

class CWindowsPlatform : public qxwine::HostPlatform {
public:
    // Prints the lines gathered so far, then ends the process at once, so no destructor, Stop or
    // Release runs after it.
    void Kill(const std::vector<std::string>& lines) override {
        for (const std::string& line : lines) Print(line);
        // Exit code 0: the case judges by what it printed and what the agent did afterwards.
        TerminateProcess(GetCurrentProcess(), 0);
    }
    void Wait(DWORD ms) override { Sleep(ms); }
    std::string KillAgent(DWORD exitCode) override { return qxwine::KillAgents(exitCode); }
    std::string Squat(DWORD ms) override {
        // Passes this class's own UTF-8 conversion to the squatter, so its text is converted the
        // same way as the rest of the output.
        return qxwine::SquatOnTheExchange(ms, [this](const WCHAR* text) { return Utf8(text); });
    }
    // One page of chars + 1 characters whose first character is '#', then made read-only; RunOps
    // reads page[0] afterwards to tell whether anything was written.
    WCHAR* ReadOnlyBuffer(DWORD chars) override {
        SIZE_T bytes = (chars + 1) * sizeof(WCHAR);
        WCHAR* page = static_cast<WCHAR*>(
            VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (page == NULL) return NULL;
        page[0] = WCHAR('#');
        DWORD old = 0;
        VirtualProtect(page, bytes, PAGE_READONLY, &old);
        return page;
    }
    std::string SystemMessage(DWORD code) override {
        LPWSTR text = NULL;
        // 0x0409 asks for US-English text, so the output compares across machines; the system
        // allocates the buffer, and it is released with LocalFree.
        DWORD chars = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     NULL, code, 0x0409, reinterpret_cast<LPWSTR>(&text), 0, NULL);
        // With no text found, the line shows the error code in its place.
        if (chars == 0) return "(none " + std::to_string(GetLastError()) + ")";
        std::string message = Utf8(text);
        LocalFree(text);
        // One output line: line ends are shown escaped.
        std::string escaped;
        for (char c : message) {
            if (c == '\r')
                escaped += "\\r";
            else if (c == '\n')
                escaped += "\\n";
            else
                escaped += c;
        }
        return escaped;
    }
    bool FileExists(const std::string& path) override {
        return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    std::string Utf8(const WCHAR* text) override {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
        // The count includes the terminator, so 1 means an empty text and 0 means conversion
        // failed; either gives "".
        if (bytes <= 1) return "";
        std::string out(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, NULL, NULL);
        // Drops the terminator that the counted conversion wrote.
        out.resize(static_cast<size_t>(bytes - 1));
        return out;
    }
    std::basic_string<WCHAR> Wide(const std::string& text) override {
        int chars = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, NULL, 0);
        std::basic_string<WCHAR> out(static_cast<size_t>(chars), WCHAR(0));
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], chars);
        // Drops the terminator; a failed conversion (0 characters) gives an empty string.
        out.resize(static_cast<size_t>(chars > 0 ? chars - 1 : 0));
        return out;
    }
};

void Print(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, NULL);
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    CWindowsPlatform platform;
    // Loaded by name through the normal search order, as a backup program would load it.
    HMODULE library = LoadLibraryW(TEXT("Quorel.dll"));
    if (library == NULL) {
        Print("LoadLibraryW(Quorel.dll) failed " + std::to_string(GetLastError()));
        return 2;
    }
    // Through a plain function pointer type: FARPROC's own type does not match the export's.
    PFN_GETVSSVISTA pfnGet = reinterpret_cast<PFN_GETVSSVISTA>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "GetVSSVista")));
    if (pfnGet == NULL) {
        Print("GetProcAddress(GetVSSVista) failed " + std::to_string(GetLastError()));
        return 3;
    }
    std::vector<std::string> ops;
    // Each command-line argument is one operation, converted to UTF-8 for RunOps.
    for (int i = 1; i < argc; ++i) ops.push_back(platform.Utf8(argv[i]));
    // RunOps prints only at the end; a kill operation prints from inside Kill and never returns
    // here.
    for (const std::string& line : qxwine::RunOps(pfnGet, ops, platform)) Print(line);
    return 0;
}
