// A scripted 64-bit stand-in for PALDRO.exe, for the Wine tests: it plays what the real agent
// (src/agent) never does, such as ending without signalling. It takes no shadow copy; it plays
// what QX_AGENT_MODE says and appends what it saw to the file named by QX_AGENT_RECORD, one
// "key<TAB>value" line each:
//   QX_AGENT_MODE  ok (default): return code 0 and QX_AGENT_DEVICE as the device name;
//                  fail=<code>: that return code and no device name;
//                  silent: reads the request and ends without signalling.
//   QX_AGENT_WAIT  milliseconds to wait for "PALDRO event" (default 20000).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The block's layout as the library writes and reads it.
constexpr DWORD kViewBytes = 16380;
constexpr size_t kModeOffset = 0;
constexpr size_t kVolumeOffset = 4;
constexpr size_t kVolumeChars = 260;
constexpr size_t kReturnCodeOffset = 8200;
constexpr size_t kShadowOffset = 8204;
constexpr size_t kShadowChars = (kViewBytes - kShadowOffset) / sizeof(WCHAR);

std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::string Utf8(const WCHAR* text, size_t chars) {
    if (chars == 0) return "";
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), NULL, 0, NULL, NULL);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), &out[0], bytes, NULL, NULL);
    return out;
}

void Note(const std::string& key, const std::string& value) {
    std::string path = Env("QX_AGENT_RECORD", "");
    if (path.empty()) return;
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string line = key + "\t" + value + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, NULL);
    CloseHandle(file);
}

std::string Number(unsigned long long value) { return std::to_string(value); }

}  // namespace

int wmain(int, wchar_t**) {
    Note("pointer-bits", Number(sizeof(void*) * 8));
    Note("command-line", Utf8(GetCommandLineW(), wcslen(GetCommandLineW())));

    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"VSS Shared x64");
    HANDLE dllEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"QXVssVistaDll event");
    HANDLE agentEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"PALDRO event");
    Note("opened", std::string(mapping ? "mapping" : "-") + "," + (dllEvent ? "dll-event" : "-") +
                       "," + (agentEvent ? "agent-event" : "-"));
    if (mapping == NULL || dllEvent == NULL || agentEvent == NULL) return 2;

    BYTE* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kViewBytes));
    if (view == NULL) {
        Note("map", "failed " + Number(GetLastError()));
        return 3;
    }
    LONG mode = 0;
    std::memcpy(&mode, view + kModeOffset, sizeof mode);
    const WCHAR* volume = reinterpret_cast<const WCHAR*>(view + kVolumeOffset);
    size_t volumeChars = 0;
    while (volumeChars < kVolumeChars && volume[volumeChars] != 0) ++volumeChars;
    Note("mode", std::to_string(mode));
    Note("volume", Utf8(volume, volumeChars));
    Note("volume-terminated", volumeChars < kVolumeChars ? "true" : "false");

    std::string script = Env("QX_AGENT_MODE", "ok");
    if (script == "silent") {
        UnmapViewOfFile(view);
        Note("end", "without signalling");
        return 4;
    }

    DWORD code = 0;
    if (script.rfind("fail=", 0) == 0) code = std::strtoul(script.c_str() + 5, NULL, 0);
    std::memcpy(view + kReturnCodeOffset, &code, sizeof code);
    if (code == 0) {
        std::string device =
            Env("QX_AGENT_DEVICE", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy64");
        int chars = MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, NULL, 0);
        if (chars > 0 && static_cast<size_t>(chars) <= kShadowChars) {
            MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1,
                                reinterpret_cast<WCHAR*>(view + kShadowOffset), chars);
        }
    }
    FlushViewOfFile(view, kViewBytes);
    UnmapViewOfFile(view);
    Note("return-code", Number(code));

    SetEvent(dllEvent);
    Note("signalled", "QXVssVistaDll event");

    DWORD wait = std::strtoul(Env("QX_AGENT_WAIT", "20000").c_str(), NULL, 0);
    DWORD waited = WaitForSingleObject(agentEvent, wait);
    Note("paldro-event", waited == WAIT_OBJECT_0 ? "received" : "not received");
    CloseHandle(agentEvent);
    CloseHandle(dllEvent);
    CloseHandle(mapping);
    return 0;
}
