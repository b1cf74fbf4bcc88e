// The scripted sequence of operations that the Wine test host (on Windows) and its winsim twin
// (on Linux) both run on a shadow-copy object, printing one line per operation, so the two
// outputs can be compared line by line.
//
// Operations, one argument each, parameters separated by commas:
//   get                 GetVSSVista (a new object replaces the pointer)
//   start,<vol>,<mode>  Start; <vol> "long<N>" is a made-up volume name of N characters
//   shadow,<len>        GetShadowVolume into a writable buffer of <len> characters
//   shadowro,<len>      GetShadowVolume into a read-only page
//   expose,<path>       Expose
//   stop | release | reserved1 | reserved2,<n>
//   delete              slot 0 with flags 1, as a Visual C++ host's `delete p` calls it
//   message,<code>      prints the platform's US-English message text for <code>
//   exists,<path>       whether the calling thread sees the file (shows WOW64 redirection)
//   kill                prints the lines so far and ends the host at once, as if it were killed
//                       (no Stop, no Release); no later operation runs
//   cycles,<n>,<vol>    n whole backups, each on an object of its own: get, Start <vol> mode 1,
//                       shadow,260, stop, release; prints how many had every operation succeed
//   wait,<ms>           pauses the host
//   killagent,<code>    ends every running PALDRO.exe with that exit code, as a kill would, and
//                       waits for its end; prints how many it ended
//   squat,<ms>          makes the exchange's three named objects first, as another process might
//                       (default security, a forged answer in the block, "QXVssVistaDll event"
//                       set), creates the file "squatting" in the current directory, holds them
//                       for <ms>, then prints what the block and the events hold
// Each line is "<op> result=<BOOL>", then, traced build, " error=<m_Error code, 8 hex digits>",
// then what the operation produced.
#pragma once

#include <QXVss.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qxwine {

// What differs between the real platform and winsim.
class HostPlatform {
public:
    virtual ~HostPlatform() {}
    virtual WCHAR* ReadOnlyBuffer(DWORD chars) = 0;
    virtual std::string SystemMessage(DWORD code) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    virtual std::string Utf8(const WCHAR* text) = 0;
    virtual std::basic_string<WCHAR> Wide(const std::string& text) = 0;
    // Ends the host process as a kill would; on a real platform it prints lines first and does
    // not return.
    virtual void Kill(const std::vector<std::string>& lines) = 0;
    virtual void Wait(DWORD ms) = 0;
    // The operations' text after their name (see the list above).
    virtual std::string KillAgent(DWORD exitCode) = 0;
    virtual std::string Squat(DWORD ms) = 0;
};

// The traced build's outcome code; the standalone build has none. A host without the
// framework's headers reads it at QX_OUTCOME_CODE_OFFSET: the two must agree.
#if !QX_BUILD_STANDALONE
inline std::string OutcomeOf(CQXVss* object) {
    const DWORD code = object->m_Error.GetError();
    DWORD atOffset = 0;
    std::memcpy(&atOffset, reinterpret_cast<const char*>(object) + QX_OUTCOME_CODE_OFFSET,
                sizeof atOffset);
    char text[80];
    std::snprintf(text, sizeof text, " error=%08lX%s", static_cast<unsigned long>(code),
                  atOffset == code ? "" : " (the code is not at QX_OUTCOME_CODE_OFFSET)");
    return text;
}
#else
inline std::string OutcomeOf(CQXVss*) { return ""; }
#endif

// Reserved1 and Reserved2 exist in the traced build only.
template <class T>
auto CallReserved(T* object, bool first, DWORD value, int)
    -> decltype(object->Reserved1(), std::string()) {
    BOOL result = first ? object->Reserved1() : object->Reserved2(value);
    return " result=" + std::to_string(result) + OutcomeOf(object);
}
template <class T>
std::string CallReserved(T*, bool, DWORD, long) {
    return " not in this build";
}

inline std::vector<std::string> SplitOp(const std::string& op) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = op.find(',', start);
        parts.push_back(op.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

inline std::string MadeUpVolume(size_t chars) {
    std::string name = "\\\\?\\Volume{";
    while (name.size() < chars) name += static_cast<char>('a' + name.size() % 26);
    return name.substr(0, chars);
}

inline std::vector<std::string> RunOps(PFN_GETVSSVISTA pfnGet, const std::vector<std::string>& ops,
                                       HostPlatform& platform) {
    std::vector<std::string> lines;
    CQXVss* object = nullptr;
    for (const std::string& op : ops) {
        std::vector<std::string> p = SplitOp(op);
        const std::string& name = p[0];
        auto arg = [&](size_t i) { return i < p.size() ? p[i] : std::string(); };
        std::string line = name;
        auto result = [&](BOOL value) {
            line += " result=" + std::to_string(value) + OutcomeOf(object);
        };
        if (name == "get") {
            object = pfnGet();
            line += object ? " object" : " null";
        } else if (name == "message") {
            line += " " + platform.SystemMessage(std::strtoul(arg(1).c_str(), nullptr, 0));
        } else if (name == "exists") {
            line += platform.FileExists(arg(1)) ? " present" : " absent";
        } else if (name == "kill") {
            lines.push_back(line);
            platform.Kill(lines);
            return lines;
        } else if (name == "wait") {
            platform.Wait(std::strtoul(arg(1).c_str(), nullptr, 10));
        } else if (name == "killagent") {
            line += platform.KillAgent(std::strtoul(arg(1).c_str(), nullptr, 0));
        } else if (name == "squat") {
            line += platform.Squat(std::strtoul(arg(1).c_str(), nullptr, 10));
        } else if (name == "cycles") {
            const unsigned long n = std::strtoul(arg(1).c_str(), nullptr, 10);
            const std::basic_string<WCHAR> volume = platform.Wide(arg(2));
            unsigned long whole = 0;
            for (unsigned long i = 0; i < n; ++i) {
                CQXVss* cycle = pfnGet();
                if (cycle == nullptr) continue;
                std::vector<WCHAR> buffer(MAX_PATH);
                if (cycle->Start(volume.c_str(), 1) &&
                    cycle->GetShadowVolume(buffer.data(), MAX_PATH) && cycle->Stop())
                    ++whole;
                cycle->Release();
            }
            line += " " + std::to_string(whole) + " of " + std::to_string(n) + " whole";
        } else if (object == nullptr) {
            line += " no object";
        } else if (name == "start") {
            std::string volume = arg(1);
            if (volume.rfind("long", 0) == 0)
                volume = MadeUpVolume(std::strtoul(volume.c_str() + 4, nullptr, 10));
            std::basic_string<WCHAR> wide = platform.Wide(volume);
            result(object->Start(wide.c_str(), std::atoi(arg(2).c_str())));
        } else if (name == "shadow" || name == "shadowro") {
            DWORD chars = std::strtoul(arg(1).c_str(), nullptr, 10);
            if (name == "shadowro") {
                WCHAR* page = platform.ReadOnlyBuffer(chars);
                result(object->GetShadowVolume(page, chars));
                line += page[0] == 0 ? " buffer=empty" : " buffer=unchanged";
            } else {
                // One more character than offered, to see that nothing is written past it.
                std::vector<WCHAR> buffer(chars + 1, WCHAR('#'));
                result(object->GetShadowVolume(buffer.data(), chars));
                bool untouched = true;
                for (WCHAR c : buffer) untouched = untouched && c == WCHAR('#');
                if (untouched) {
                    lines.push_back(line + " buffer=untouched");
                    continue;
                }
                bool writtenPast = buffer[chars] != WCHAR('#');
                size_t n = 0;
                while (n < chars && buffer[n] != 0) ++n;
                buffer[n] = 0;
                line += " device=" + platform.Utf8(buffer.data());
                if (n == chars) line += " (no terminator)";
                if (writtenPast) line += " (written past the buffer)";
            }
        } else if (name == "expose") {
            std::basic_string<WCHAR> wide = platform.Wide(arg(1));
            result(object->Expose(wide.c_str()));
        } else if (name == "stop") {
            result(object->Stop());
        } else if (name == "release") {
            object->Release();
            object = nullptr;
        } else if (name == "delete") {
            object->DeletingDestructor(1);
            object = nullptr;
        } else if (name == "reserved1" || name == "reserved2") {
            line += CallReserved(object, name == "reserved1",
                                 std::strtoul(arg(1).c_str(), nullptr, 0), 0);
        } else {
            line += " unknown operation";
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace qxwine
