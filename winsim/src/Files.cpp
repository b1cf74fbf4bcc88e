// Files on the real disk, seen through drive Z:, the current directory, INI files and the
// executable's version resource.
#include "Internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>

namespace winsim {
namespace detail {

namespace {

// Owns one open descriptor, which is closed when the last reference to the object goes. Device and
// inode identify the file itself, so share checks match handles opened under another path or
// through a hard link.
struct FileObject : Object {
    FileObject(int fd, const struct stat& st, bool bRead, bool bWrite, DWORD share)
        : Object(Kind::File),
          m_fd(fd),
          m_dev(st.st_dev),
          m_ino(st.st_ino),
          m_bRead(bRead),
          m_bWrite(bWrite),
          m_share(share) {}
    ~FileObject() override { close(m_fd); }
    int m_fd;
    dev_t m_dev;
    ino_t m_ino;
    bool m_bRead;
    bool m_bWrite;
    // The share mode the handle was opened with, checked against later opens and deletes of the
    // same file.
    DWORD m_share;
};

// A search handle carries no search state; it exists only so that FindClose has something to
// remove.
struct FindObject : Object {
    FindObject() : Object(Kind::Find) {}
};

// Version values in insertion order, with names kept unique regardless of case by SetVersionValue.
struct VersionState {
    std::mutex mutex;
    std::vector<std::pair<std::u16string, std::u16string>> values;
};
VersionState& Versions() {
    static VersionState* s_state = new VersionState;
    return *s_state;
}

constexpr uint32_t kVersionMagic = 0x49565357;  // "WSVI"

// stat follows symbolic links, so a dangling link counts as missing. `pSt` is filled only on
// success.
bool Exists(const std::string& path, struct stat* pSt = nullptr) {
    struct stat st;
    bool bExists = stat(path.c_str(), &st) == 0;
    if (bExists && pSt) *pSt = st;
    return bExists;
}

// Example: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The code Windows gives for a name that is not there: the file, or a folder on the way.
DWORD MissingCode(const std::string& path) {
    // Only the immediate parent is checked. Example: "/tmp/none.txt" gives file not found, and
    // "/nowhere/x.txt" gives path not found.
    struct stat st;
    std::string parent = Parent(path);
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND;
}

// Maps errno to a Windows error code.
DWORD ErrnoCode(int err, const std::string& path) {
    switch (err) {
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOENT:
            return MissingCode(path);
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        default:
            // Every errno not listed maps to access denied.
            return ERROR_ACCESS_DENIED;
    }
}

// Tests run as root, who may write anything: the read-only attribute is the mode bits.
bool IsReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// What ReadFile and WriteFile check before moving bytes: a file handle, somewhere to report
// the count (zeroed first), the access the handle was opened with (pbAllowed: m_bRead or
// m_bWrite), and an OVERLAPPED offset to start at. Null, with the error set, when one fails.
std::shared_ptr<FileObject> StartTransfer(HANDLE hFile, LPDWORD lpCount, LPOVERLAPPED lpOverlapped,
                                          bool FileObject::*pbAllowed) {
    // The order matters. The count is zeroed only after the handle and parameter checks pass, so
    // on those failures it is left as the caller passed it. An access failure returns with the
    // count already zeroed.
    auto file = FindHandleOf<FileObject>(hFile, Kind::File);
    if (!file) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpCount == nullptr && lpOverlapped == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpCount) *lpCount = 0;
    if (!(file.get()->*pbAllowed)) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The OVERLAPPED offset is High<<32 | Offset. It moves the descriptor's shared position, so a
    // later call without OVERLAPPED continues from where this transfer ends.
    if (lpOverlapped)
        lseek(file->m_fd,
              static_cast<off_t>((uint64_t(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset),
              SEEK_SET);
    return file;
}

// The standard handles: values outside the handle table (which hands out multiples of 4), so
// they are never counted as open or closed; they write to the Linux process's own descriptors.
constexpr uintptr_t kStdHandles[] = {0x1001, 0x1005, 0x1009};  // input, output, error

HANDLE StdHandleOf(DWORD nStdHandle) {
    // Unsigned arithmetic maps input (-10) to 0, output (-11) to 1 and error (-12) to 2. Every
    // other value wraps to 3 or more. Example: 0 gives 0u-10, far above 2, so null is returned.
    DWORD index = 0u - nStdHandle - 10u;  // STD_INPUT_HANDLE is -10, the error handle -12
    return index < 3 ? reinterpret_cast<HANDLE>(kStdHandles[index]) : nullptr;
}

// The descriptor behind a standard handle, or -1.
int StdFd(HANDLE h) {
    // A standard handle's index in kStdHandles is also its descriptor: 0, 1 or 2.
    for (int fd = 0; fd < 3; ++fd)
        if (reinterpret_cast<uintptr_t>(h) == kStdHandles[fd]) return fd;
    return -1;
}

FILETIME ToFileTime(const struct timespec& ts) {
    // FILETIME counts 100-nanosecond ticks from its own origin, so the seconds between that origin
    // and the Unix epoch are added first. Example: tv_sec 0 gives 116444736000000000 ticks.
    uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// ---- INI files ------------------------------------------------------------------------------
struct IniSection {
    std::u16string name;
    // Entries keep file order. Duplicate keys are all kept, and lookups take the first.
    std::vector<std::pair<std::u16string, std::u16string>> entries;
};

std::u16string Trim(std::u16string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    // A carriage return counts as blank because lines are split only at '\n', so CRLF files would
    // otherwise keep a trailing '\r'.
    auto blank = [](char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r'; };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return std::u16string(text.substr(begin, end - begin));
}

// An INI file is 8-bit text (UTF-8, or single bytes where that does not decode) or UTF-16LE
// with its byte-order mark.
std::u16string DecodeIni(const std::string& bytes) {
    // UTF-16LE after its byte-order mark. A last odd byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return text;
    }
    std::string_view body(bytes);
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.remove_prefix(3);
    std::u16string text = Wide(body);
    // The decoded text is replaced with bytes taken one per character only when decoding produced
    // replacements that the file did not itself encode. Example: "caf\xE9" decodes with U+FFFD but
    // contains no EF BF BD, so it becomes "café".
    if (text.find(u'\uFFFD') != std::u16string::npos &&
        body.find("\xEF\xBF\xBD") == std::string_view::npos) {
        text.clear();
        for (char ch : body) text.push_back(static_cast<unsigned char>(ch));
    }
    return text;
}

std::optional<std::vector<IniSection>> ReadIni(LPCWSTR lpFileName) {
    std::u16string name = WStr(lpFileName);
    // A name without a folder is looked for in the Windows folder, as Windows does.
    if (name.find_first_of(u"\\/") == std::u16string::npos) name = u"C:\\Windows\\" + name;
    // Following ToLinuxPath, a bare name is looked for under "/.winsim-no-drive-c/Windows/". A
    // file that cannot be opened gives nullopt, while an empty file gives an empty list of
    // sections.
    std::ifstream in(ToLinuxPath(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text = DecodeIni(bytes);
    std::vector<IniSection> sections;
    size_t pos = 0;
    // `<=` processes the last line even without a closing newline.
    while (pos <= text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = Trim(std::u16string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == u';') continue;
        if (line[0] == u'[') {
            // Example: "[ Main ]" has ']' at index 7, so the name is characters 1 to 6, trimmed to
            // "Main". Without ']', the rest of the line is the name.
            size_t close = line.find(u']');
            sections.push_back(
                IniSection{Trim(std::u16string_view(line).substr(
                               1, close == std::u16string::npos ? close : close - 1)),
                           {}});
            continue;
        }
        size_t eq = line.find(u'=');
        // Lines before the first section and lines without '=' are skipped.
        if (sections.empty() || eq == std::u16string::npos) continue;
        std::u16string value = Trim(std::u16string_view(line).substr(eq + 1));
        // A value wrapped in matching quotes loses them. Example: 'a b' becomes a b, while a lone
        // or mismatched quote is kept.
        if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') &&
            value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        sections.back().entries.emplace_back(Trim(std::u16string_view(line).substr(0, eq)), value);
    }
    return sections;
}

// Returns the first section whose name matches, ignoring case.
const IniSection* FindSection(const std::vector<IniSection>& sections, std::u16string_view name) {
    for (const IniSection& section : sections)
        if (EqualNoCase(section.name, name)) return &section;
    return nullptr;
}

// Reads the file anew on each call and returns the first entry whose key matches, ignoring case.
std::optional<std::u16string> IniValue(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpFileName) {
    auto sections = ReadIni(lpFileName);
    if (!sections) return std::nullopt;
    const IniSection* section = FindSection(*sections, WStr(lpAppName));
    if (section == nullptr) return std::nullopt;
    for (const auto& entry : section->entries)
        if (EqualNoCase(entry.first, WStr(lpKeyName))) return entry.second;
    return std::nullopt;
}

// A list of names, each terminated, with a final terminator; cut short as Windows does.
DWORD CopyList(const std::vector<std::u16string>& names, LPWSTR lpBuffer, DWORD nSize) {
    // Example: names "ab" and "c" make "ab\0c\0", of size 5. With nSize 6 or more, the whole list
    // plus a final 0 is written and 5 is returned. With nSize 4, "ab\0\0" is written and 2 is
    // returned, cutting partway through. An empty list writes a single 0 and returns 0.
    std::u16string list;
    for (const auto& name : names) list += name + u'\0';
    if (list.size() + 1 <= nSize) {
        std::copy(list.begin(), list.end(), lpBuffer);
        lpBuffer[list.size()] = 0;
        return static_cast<DWORD>(list.size());
    }
    if (nSize < 2) {
        if (nSize == 1) lpBuffer[0] = 0;
        return 0;
    }
    std::copy(list.begin(), list.begin() + (nSize - 2), lpBuffer);
    lpBuffer[nSize - 2] = 0;
    lpBuffer[nSize - 1] = 0;
    return nSize - 2;
}

std::string FindPattern(const std::u16string& pattern) {
    // fnmatch would require a dot for "*.*", so that pattern becomes "*". Other patterns go to
    // fnmatch as they are, with its own meaning for brackets.
    if (pattern == u"*.*") return "*";  // every name, with or without a dot
    return Narrow(pattern);
}

// Builds the blob that GetFileVersionInfoW copies out and VerQueryValueW parses: magic, total
// size, entry count, then for each entry its key and value lengths in characters, key and value as
// UTF-16LE each with a zero terminator, padded to 4 bytes. Example: key "A", value "BC" take 8+4+6
// = 18 bytes, padded to 20, for a total of 32.
std::vector<uint8_t> VersionBlock() {
    VersionState& state = Versions();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<uint8_t> block;
    // No values at all gives an empty block, which the callers report as no version resource.
    if (state.values.empty()) return block;
    auto put32 = [&block](uint32_t value) {
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    auto putText = [&block](const std::u16string& text) {
        for (char16_t ch : text) {
            block.push_back(static_cast<uint8_t>(ch));
            block.push_back(static_cast<uint8_t>(ch >> 8));
        }
        block.push_back(0);
        block.push_back(0);
    };
    put32(kVersionMagic);
    put32(0);  // the size, filled in below
    put32(static_cast<uint32_t>(state.values.size()));
    for (const auto& value : state.values) {
        put32(static_cast<uint32_t>(value.first.size()));
        put32(static_cast<uint32_t>(value.second.size()));
        putText(value.first);
        putText(value.second);
        while (block.size() % 4) block.push_back(0);
    }
    // The total size is patched into bytes 4–7 once it is known.
    uint32_t size = static_cast<uint32_t>(block.size());
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    return block;
}

}  // namespace

void ResetFiles() {
    VersionState& state = Versions();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.values.clear();
}

}  // namespace detail

// A name already present, in any case, is removed first, so a new value moves to the end. nullopt
// only removes.
void SetVersionValue(std::u16string subBlock, std::optional<std::u16string> value) {
    detail::VersionState& state = detail::Versions();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (auto it = state.values.begin(); it != state.values.end(); ++it) {
        if (detail::EqualNoCase(it->first, subBlock)) {
            state.values.erase(it);
            break;
        }
    }
    if (value) state.values.emplace_back(std::move(subBlock), std::move(*value));
}

namespace detail {

// getcwd gives an absolute path, so the result always begins with "Z:". A failure gives empty.
std::u16string CurrentDirectory() {
    char sz[PATH_MAX];
    return getcwd(sz, sizeof sz) != nullptr ? ToWindowsPath(sz) : std::u16string();
}

}  // namespace detail

}  // namespace winsim

using namespace winsim;
using namespace winsim::detail;

extern "C" {

// ---- Current directory ----------------------------------------------------------------------
DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    // Example: with the current directory "/tmp", the path is "Z:\tmp", 6 characters. A buffer of
    // 6 gets 7 back and is left untouched; a buffer of 7 receives the path and 6 is returned.
    return Run<DWORD>(Enter("GetCurrentDirectoryW", nBufferLength, Ptr(lpBuffer)), Api::Win32,
                      [&]() -> DWORD {
                          std::u16string path = CurrentDirectory();
                          if (path.empty()) {
                              SetError(ERROR_FILE_NOT_FOUND);
                              return 0;
                          }
                          // Too small: the size needed, terminator included, and the buffer
                          // untouched.
                          if (lpBuffer == nullptr || nBufferLength <= path.size())
                              return static_cast<DWORD>(path.size() + 1);
                          CopyCut(lpBuffer, nBufferLength, path);
                          return static_cast<DWORD>(path.size());
                      });
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
    return Run<BOOL>(Enter("SetCurrentDirectoryW", lpPathName), Api::Win32, [&] {
        if (lpPathName == nullptr || *lpPathName == 0) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string path = ToLinuxPath(lpPathName);
        if (chdir(path.c_str()) != 0) {
            // ENOTDIR reports the name as not a folder, rather than the path-not-found code that
            // ErrnoCode would give.
            SetError(errno == ENOTDIR ? ERROR_DIRECTORY : ErrnoCode(errno, path));
            return FALSE;
        }
        return TRUE;
    });
}

// ---- Files ----------------------------------------------------------------------------------
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // The checks run in this order: name, disposition, access, folder, missing file, existing
    // file, read-only, sharing; only then is the file opened.
    return Run<HANDLE>(
        Enter("CreateFileW", lpFileName, dwDesiredAccess, dwShareMode, Ptr(lpSecurityAttributes),
              dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile),
        Api::Win32, [&]() -> HANDLE {
            if (lpFileName == nullptr || *lpFileName == 0) {
                SetError(ERROR_PATH_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
                SetError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            // Read and write access each come from any generic or specific right that implies
            // them.
            bool bRead = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
            bool bWrite = (dwDesiredAccess &
                           (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
            // Truncating needs write access.
            if (dwCreationDisposition == TRUNCATE_EXISTING && !bWrite) {
                SetError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            std::string path = ToLinuxPath(lpFileName);
            struct stat st;
            bool bExists = Exists(path, &st);
            if (bExists && S_ISDIR(st.st_mode)) {  // a folder is no file
                SetError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            // A missing folder fails for every disposition. A missing file fails only for the two
            // dispositions that require it; the others go on to create it.
            if (!bExists) {
                DWORD code = MissingCode(path);
                if (code == ERROR_PATH_NOT_FOUND || dwCreationDisposition == OPEN_EXISTING ||
                    dwCreationDisposition == TRUNCATE_EXISTING) {
                    SetError(code);
                    return INVALID_HANDLE_VALUE;
                }
            }
            if (bExists) {
                if (dwCreationDisposition == CREATE_NEW) {
                    SetError(ERROR_FILE_EXISTS);
                    return INVALID_HANDLE_VALUE;
                }
                bool bReplaces = dwCreationDisposition == CREATE_ALWAYS ||
                                 dwCreationDisposition == TRUNCATE_EXISTING;
                // Opening a read-only file for reading without replacing it is allowed.
                if (IsReadOnly(st) && (bWrite || bReplaces)) {
                    SetError(ERROR_ACCESS_DENIED);
                    return INVALID_HANDLE_VALUE;
                }
                // Each open handle of the file must share what this one wants, and this one
                // must share what they hold.
                for (const auto& object : ObjectsOf(Kind::File)) {
                    const FileObject& other = static_cast<const FileObject&>(*object);
                    if (other.m_dev != st.st_dev || other.m_ino != st.st_ino) continue;
                    // Both directions are checked. Example: a handle open for reading with
                    // FILE_SHARE_READ only blocks a new writer, and a new reader whose share mode
                    // omits FILE_SHARE_READ is blocked by it too.
                    if ((bRead && !(other.m_share & FILE_SHARE_READ)) ||
                        ((bWrite || bReplaces) && !(other.m_share & FILE_SHARE_WRITE)) ||
                        (other.m_bRead && !(dwShareMode & FILE_SHARE_READ)) ||
                        (other.m_bWrite && !(dwShareMode & FILE_SHARE_WRITE))) {
                        SetError(ERROR_SHARING_VIOLATION);
                        return INVALID_HANDLE_VALUE;
                    }
                }
            }
            // O_CLOEXEC keeps the descriptor out of any program the process starts.
            int flags = O_CLOEXEC | (bWrite ? (bRead ? O_RDWR : O_WRONLY) : O_RDONLY);
            // A handle that may append but not write in place writes every time at the end of
            // the file, whatever its position or an OVERLAPPED offset, each write whole.
            if ((dwDesiredAccess & FILE_APPEND_DATA) &&
                !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
                flags |= O_APPEND;
            switch (dwCreationDisposition) {
                case CREATE_NEW:
                    flags |= O_CREAT | O_EXCL;
                    break;
                case CREATE_ALWAYS:
                    flags |= O_CREAT | O_TRUNC;
                    break;
                case OPEN_ALWAYS:
                    flags |= O_CREAT;
                    break;
                case TRUNCATE_EXISTING:
                    flags |= O_TRUNC;
                    break;
                default:
                    break;
            }
            // Reached with CREATE_ALWAYS and read-only access. The descriptor is opened read-write
            // so that the truncation happens, but bWrite stays false, so WriteFile still refuses
            // the handle.
            if ((flags & O_TRUNC) && !bWrite) flags = (flags & ~O_RDONLY) | O_RDWR;
            // The mode applies only when the file is created, and the umask still applies. With
            // the read-only attribute, the new file's write bits are clear, so IsReadOnly holds
            // for it afterward.
            mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
            int fd = open(path.c_str(), flags, mode);
            if (fd < 0) {
                SetError(ErrnoCode(errno, path));
                return INVALID_HANDLE_VALUE;
            }
            struct stat opened;
            // Taken from the opened descriptor, because a newly created file had no earlier stat
            // to use.
            fstat(fd, &opened);
            HANDLE h =
                AddHandle(std::make_shared<FileObject>(fd, opened, bRead, bWrite, dwShareMode));
            // Success also sets the error: ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS
            // found the file, otherwise ERROR_SUCCESS.
            bool bOpensOld = bExists && (dwCreationDisposition == OPEN_ALWAYS ||
                                         dwCreationDisposition == CREATE_ALWAYS);
            SetError(bOpensOld ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return h;
        });
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return Run<BOOL>(Enter("ReadFile", hFile, Ptr(lpBuffer), nNumberOfBytesToRead,
                           Ptr(lpNumberOfBytesRead), Ptr(lpOverlapped)),
                     Api::Win32, [&] {
                         auto file = StartTransfer(hFile, lpNumberOfBytesRead, lpOverlapped,
                                                   &FileObject::m_bRead);
                         if (!file) return FALSE;
                         size_t done = 0;
                         uint8_t* p = static_cast<uint8_t*>(lpBuffer);
                         // Short reads are repeated until the full count is read or the end of the
                         // file is reached. Interrupted reads are retried.
                         while (done < nNumberOfBytesToRead) {
                             ssize_t n = read(file->m_fd, p + done, nNumberOfBytesToRead - done);
                             if (n < 0 && errno == EINTR) continue;
                             if (n < 0) {
                                 SetError(ERROR_ACCESS_DENIED);
                                 return FALSE;
                             }
                             if (n == 0) break;  // the end: success with fewer bytes
                             done += static_cast<size_t>(n);
                         }
                         // The count is written only on success, after the whole loop.
                         if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(done);
                         return TRUE;
                     });
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
    return Run<HANDLE>(Enter("GetStdHandle", nStdHandle), Api::Win32, [&]() -> HANDLE {
        HANDLE h = StdHandleOf(nStdHandle);
        if (h == nullptr) {
            SetError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
        }
        return h;
    });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return Run<BOOL>(Enter("WriteFile", hFile, Ptr(lpBuffer), nNumberOfBytesToWrite,
                           Ptr(lpNumberOfBytesWritten), Ptr(lpOverlapped)),
                     Api::Win32, [&] {
                         // Standard output and error write straight to descriptors 1 and 2, with
                         // no access or OVERLAPPED handling. Standard input (0) and any other
                         // handle (-1) go through StartTransfer instead.
                         int fd = StdFd(hFile);
                         std::shared_ptr<FileObject> file;
                         if (fd <= 0) {  // standard input is not written to
                             file = StartTransfer(hFile, lpNumberOfBytesWritten, lpOverlapped,
                                                  &FileObject::m_bWrite);
                             if (!file) return FALSE;
                             fd = file->m_fd;
                         } else if (lpNumberOfBytesWritten) {
                             *lpNumberOfBytesWritten = 0;
                         }
                         size_t done = 0;
                         const uint8_t* p = static_cast<const uint8_t*>(lpBuffer);
                         while (done < nNumberOfBytesToWrite) {
                             ssize_t n = write(fd, p + done, nNumberOfBytesToWrite - done);
                             if (n < 0 && errno == EINTR) continue;
                             // A write of 0 bytes counts as a failure as well, so the loop cannot
                             // spin forever.
                             if (n <= 0) {
                                 SetError(errno == ENOSPC ? 112 /* ERROR_DISK_FULL */
                                                          : ERROR_ACCESS_DENIED);
                                 // On failure, the bytes already written are still reported.
                                 if (lpNumberOfBytesWritten)
                                     *lpNumberOfBytesWritten = static_cast<DWORD>(done);
                                 return FALSE;
                             }
                             done += static_cast<size_t>(n);
                         }
                         if (lpNumberOfBytesWritten)
                             *lpNumberOfBytesWritten = static_cast<DWORD>(done);
                         return TRUE;
                     });
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    PlatformScope scope;  // the argument's text is made before the call is entered
    // Records the value the high pointer holds on entry, before the call overwrites it.
    std::string high = lpDistanceToMoveHigh ? std::to_string(*lpDistanceToMoveHigh) : "NULL";
    return Run<DWORD>(
        Enter("SetFilePointer", hFile, lDistanceToMove, high, dwMoveMethod), Api::Win32,
        [&]() -> DWORD {
            auto file = FindHandleOf<FileObject>(hFile, Kind::File);
            if (!file) {
                SetError(ERROR_INVALID_HANDLE);
                return INVALID_SET_FILE_POINTER;
            }
            if (dwMoveMethod > FILE_END) {
                SetError(ERROR_INVALID_PARAMETER);
                return INVALID_SET_FILE_POINTER;
            }
            // With a high pointer, the distance is the signed 64-bit high:low. Without one, the
            // low part alone is sign-extended. Example: low -1 alone gives -1, while with high 0
            // it gives 4294967295.
            int64_t distance =
                lpDistanceToMoveHigh
                    ? static_cast<int64_t>(
                          (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh))
                           << 32) |
                          static_cast<uint32_t>(lDistanceToMove))
                    : static_cast<int64_t>(lDistanceToMove);
            int64_t base = 0;
            // FILE_BEGIN keeps base 0, and a target beyond the end of the file is allowed.
            if (dwMoveMethod == FILE_CURRENT) {
                base = lseek(file->m_fd, 0, SEEK_CUR);
            } else if (dwMoveMethod == FILE_END) {
                struct stat st;
                fstat(file->m_fd, &st);
                base = st.st_size;
            }
            int64_t target = base + distance;
            if (target < 0) {
                SetError(ERROR_NEGATIVE_SEEK);
                return INVALID_SET_FILE_POINTER;
            }
            if (!lpDistanceToMoveHigh && target > 0xFFFFFFFELL) {
                SetError(ERROR_INVALID_PARAMETER);  // not expressible in 32 bits
                return INVALID_SET_FILE_POINTER;
            }
            lseek(file->m_fd, static_cast<off_t>(target), SEEK_SET);
            if (lpDistanceToMoveHigh)
                *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
            // Success clears the error, so with a high pointer a target whose low part is
            // 0xFFFFFFFF can be told apart from INVALID_SET_FILE_POINTER.
            SetError(ERROR_SUCCESS);
            return static_cast<DWORD>(target);
        });
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    return Run<DWORD>(Enter("GetFileSize", hFile, Ptr(lpFileSizeHigh)), Api::Win32, [&] {
        auto file = FindHandleOf<FileObject>(hFile, Kind::File);
        if (!file) {
            SetError(ERROR_INVALID_HANDLE);
            return INVALID_FILE_SIZE;
        }
        struct stat st;
        fstat(file->m_fd, &st);
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
        // Success clears the error, so a size whose low part equals INVALID_FILE_SIZE can be told
        // apart from a failure.
        SetError(ERROR_SUCCESS);
        return static_cast<DWORD>(size);
    });
}

// Wildcards count only in the last part of the name. The parent folder is read, and the first
// entry that fnmatch accepts, ignoring case, is reported. Entry order is whatever readdir gives,
// and "*" can match "." and "..".
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return Run<HANDLE>(
        Enter("FindFirstFileW", lpFileName, Ptr(lpFindFileData)), Api::Win32, [&]() -> HANDLE {
            if (lpFileName == nullptr || *lpFileName == 0) {
                SetError(ERROR_PATH_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            if (lpFindFileData == nullptr) {
                SetError(ERROR_NOACCESS);
                return INVALID_HANDLE_VALUE;
            }
            std::u16string name = lpFileName;
            size_t slash = name.find_last_of(u"\\/");
            std::u16string last = slash == std::u16string::npos ? name : name.substr(slash + 1);
            std::string path = ToLinuxPath(name);
            if (last.empty()) {  // "folder\" names no file
                SetError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            std::string found;
            // Searches the folder only when the last part of the name holds a wildcard.
            if (last.find_first_of(u"*?") != std::u16string::npos) {
                std::string folder = Parent(path);
                DIR* dir = opendir(folder.c_str());
                if (dir == nullptr) {
                    SetError(ERROR_PATH_NOT_FOUND);
                    return INVALID_HANDLE_VALUE;
                }
                std::string pattern = FindPattern(last);
                while (dirent* entry = readdir(dir)) {
                    if (fnmatch(pattern.c_str(), entry->d_name, FNM_CASEFOLD) == 0) {
                        found = folder + "/" + entry->d_name;
                        break;
                    }
                }
                closedir(dir);
            } else if (Exists(path)) {
                found = path;
            }
            struct stat st;
            // Nothing found gives the missing-name code for the pattern. An entry that matched but
            // cannot be stat'ed, such as a dangling link, gives file not found.
            if (found.empty() || !Exists(found, &st)) {
                SetError(found.empty() ? MissingCode(path) : ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            WIN32_FIND_DATAW data{};
            // Anything that is not a folder is reported with the archive attribute.
            data.dwFileAttributes =
                (S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
                (IsReadOnly(st) ? FILE_ATTRIBUTE_READONLY : 0);
            // The creation time is taken from st_ctim, which is the status-change time.
            data.ftCreationTime = ToFileTime(st.st_ctim);
            data.ftLastAccessTime = ToFileTime(st.st_atim);
            data.ftLastWriteTime = ToFileTime(st.st_mtim);
            data.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
            data.nFileSizeLow = static_cast<DWORD>(st.st_size);
            // Only the last component of the name is reported, cut to MAX_PATH-1 characters.
            CopyCut(data.cFileName, MAX_PATH, Wide(found.substr(found.find_last_of('/') + 1)));
            *lpFindFileData = data;
            // The search handle is returned only after the data has been filled in.
            return AddHandle(std::make_shared<FindObject>());
        });
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    return Run<BOOL>(Enter("FindClose", hFindFile), Api::Win32, [&] {
        if (!RemoveHandle(hFindFile, Kind::Find)) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    return Run<BOOL>(Enter("DeleteFileW", lpFileName), Api::Win32, [&] {
        if (lpFileName == nullptr || *lpFileName == 0) {
            SetError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        std::string path = ToLinuxPath(lpFileName);
        struct stat st;
        if (!Exists(path, &st)) {
            SetError(MissingCode(path));
            return FALSE;
        }
        // Folders and files without write bits are refused.
        if (S_ISDIR(st.st_mode) || IsReadOnly(st)) {
            SetError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Each open handle of the same file must allow deletion. This includes handles the caller
        // opened itself without FILE_SHARE_DELETE.
        for (const auto& object : ObjectsOf(Kind::File)) {
            const FileObject& other = static_cast<const FileObject&>(*object);
            if (other.m_dev == st.st_dev && other.m_ino == st.st_ino &&
                !(other.m_share & FILE_SHARE_DELETE)) {
                SetError(ERROR_SHARING_VIOLATION);
                return FALSE;
            }
        }
        if (unlink(path.c_str()) != 0) {
            SetError(ErrnoCode(errno, path));
            return FALSE;
        }
        return TRUE;
    });
}

// ---- INI files ------------------------------------------------------------------------------
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    return Run<DWORD>(Enter("GetPrivateProfileStringW", lpAppName, lpKeyName, lpDefault,
                            Ptr(lpReturnedString), nSize, lpFileName),
                      Api::Win32, [&]() -> DWORD {
                          // A null buffer or a size of 0 returns 0 without reading the file or
                          // setting an error.
                          if (lpReturnedString == nullptr || nSize == 0) return 0;
                          auto sections = ReadIni(lpFileName);
                          // A missing file yields an empty list here, not the default.
                          if (lpAppName == nullptr) {  // the names of all sections
                              std::vector<std::u16string> names;
                              if (sections)
                                  for (const auto& section : *sections)
                                      names.push_back(section.name);
                              return CopyList(names, lpReturnedString, nSize);
                          }
                          const IniSection* section =
                              sections ? FindSection(*sections, lpAppName) : nullptr;
                          // When no key is given and the section is missing, the call falls
                          // through to the default below.
                          if (lpKeyName == nullptr && section) {  // the keys of one section
                              std::vector<std::u16string> names;
                              for (const auto& entry : section->entries)
                                  names.push_back(entry.first);
                              return CopyList(names, lpReturnedString, nSize);
                          }
                          std::optional<std::u16string> value;
                          if (section && lpKeyName) {
                              for (const auto& entry : section->entries) {
                                  if (EqualNoCase(entry.first, lpKeyName)) {
                                      value = entry.second;
                                      break;
                                  }
                              }
                          }
                          // The default is used, and the error is set to ERROR_FILE_NOT_FOUND even
                          // though the call returns normally.
                          if (!value) {
                              // The default, without trailing blanks.
                              std::u16string fallback = WStr(lpDefault);
                              while (!fallback.empty() && fallback.back() == u' ')
                                  fallback.pop_back();
                              value = fallback;
                              SetError(ERROR_FILE_NOT_FOUND);
                          } else {
                              SetError(ERROR_SUCCESS);
                          }
                          CopyCut(lpReturnedString, nSize, *value);
                          // Returns the number of characters copied. Example: value "hello" with
                          // nSize 4 writes "hel" and returns 3.
                          return static_cast<DWORD>(std::min<size_t>(value->size(), nSize - 1));
                      });
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                  LPCWSTR lpFileName) {
    return Run<UINT>(Enter("GetPrivateProfileIntW", lpAppName, lpKeyName, nDefault, lpFileName),
                     Api::Win32, [&]() -> UINT {
                         // Values come already trimmed and unquoted by ReadIni.
                         std::optional<std::u16string> value =
                             lpAppName && lpKeyName ? IniValue(lpAppName, lpKeyName, lpFileName)
                                                    : std::nullopt;
                         // An empty value counts as none.
                         if (!value || value->empty()) return static_cast<UINT>(nDefault);
                         // A leading number: "0x" hexadecimal, or decimal with an optional sign;
                         // what follows it is ignored, and no number at all is 0.
                         const std::u16string& text = *value;
                         size_t i = 0;
                         bool bNegative = false;
                         // A sign applies to both forms. Example: "-0x10" gives 0u-16.
                         if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
                             bNegative = text[i++] == u'-';
                         uint32_t result = 0;
                         if (i + 1 < text.size() && text[i] == u'0' &&
                             (text[i + 1] == u'x' || text[i + 1] == u'X')) {
                             for (i += 2; i < text.size(); ++i) {
                                 char16_t ch = text[i];
                                 int digit = ch >= u'0' && ch <= u'9'   ? ch - u'0'
                                             : ch >= u'a' && ch <= u'f' ? ch - u'a' + 10
                                             : ch >= u'A' && ch <= u'F' ? ch - u'A' + 10
                                                                        : -1;
                                 if (digit < 0) break;
                                 // Overflow wraps modulo 2^32. Example: "0x1F" gives 31, "12abc"
                                 // gives 12, and "abc" gives 0.
                                 result = result * 16 + static_cast<uint32_t>(digit);
                             }
                         } else {
                             for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
                                 result = result * 10 + static_cast<uint32_t>(text[i] - u'0');
                         }
                         // A negative value comes back in its two's-complement form. Example: "-5"
                         // returns 4294967291.
                         return bNegative ? 0u - result : result;
                     });
}

// ---- Version resource -----------------------------------------------------------------------
// Every executable of the simulated machine carries the values that SetVersionValue set.
DWORD APIENTRY GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    return Run<DWORD>(Enter("GetFileVersionInfoSizeW", lptstrFilename, Ptr(lpdwHandle)), Api::Win32,
                      [&]() -> DWORD {
                          // The handle out-parameter is always zeroed before anything else, even
                          // when the call fails.
                          if (lpdwHandle) *lpdwHandle = 0;
                          // Only the name's presence is checked: every name yields the same block.
                          if (lptstrFilename == nullptr || *lptstrFilename == 0) {
                              SetError(ERROR_INVALID_PARAMETER);
                              return 0;
                          }
                          std::vector<uint8_t> block = VersionBlock();
                          if (block.empty()) {
                              SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
                              return 0;
                          }
                          return static_cast<DWORD>(block.size());
                      });
}

BOOL APIENTRY GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                  LPVOID lpData) {
    return Run<BOOL>(Enter("GetFileVersionInfoW", lptstrFilename, dwHandle, dwLen, Ptr(lpData)),
                     Api::Win32, [&] {
                         if (lptstrFilename == nullptr || lpData == nullptr) {
                             SetError(ERROR_INVALID_PARAMETER);
                             return FALSE;
                         }
                         std::vector<uint8_t> block = VersionBlock();
                         if (block.empty()) {
                             SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
                             return FALSE;
                         }
                         // The buffer must hold the whole block; dwHandle is not used.
                         if (dwLen < block.size()) {
                             SetError(ERROR_INSUFFICIENT_BUFFER);
                             return FALSE;
                         }
                         std::memcpy(lpData, block.data(), block.size());
                         return TRUE;
                     });
}

BOOL APIENTRY VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    return Run<BOOL>(
        Enter("VerQueryValueW", pBlock, lpSubBlock, Ptr(lplpBuffer), Ptr(puLen)), Api::Win32, [&] {
            // Both outputs are cleared first, so every failure leaves them null and 0.
            if (lplpBuffer) *lplpBuffer = nullptr;
            if (puLen) *puLen = 0;
            if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            const uint8_t* p = static_cast<const uint8_t*>(pBlock);
            auto get32 = [](const uint8_t* q) {
                return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 |
                       uint32_t(q[3]) << 24;
            };
            if (get32(p) != kVersionMagic) {
                SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
                return FALSE;
            }
            // The walk relies on the count and lengths stored in the block; the total size at
            // offset 4 is not read.
            uint32_t count = get32(p + 8);
            const uint8_t* q = p + 12;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t keyLen = get32(q);
                uint32_t valueLen = get32(q + 4);
                const uint8_t* key = q + 8;
                // The value follows the key and its two-byte terminator.
                const uint8_t* value = key + 2 * (keyLen + 1);
                std::u16string keyText;
                for (uint32_t c = 0; c < keyLen; ++c)
                    keyText.push_back(static_cast<char16_t>(key[2 * c] | key[2 * c + 1] << 8));
                if (EqualNoCase(keyText, lpSubBlock)) {
                    *lplpBuffer = const_cast<uint8_t*>(value);
                    // Example: a stored value "BC" reports 3.
                    if (puLen) *puLen = valueLen + 1;  // characters, terminator included
                    return TRUE;
                }
                size_t entry = 8 + 2 * (keyLen + 1) + 2 * (valueLen + 1);
                // Steps over the padding that VersionBlock added. Example: key "A" and value "BC"
                // take 18 bytes, which rounds up to 20.
                q += (entry + 3) / 4 * 4;
            }
            SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        });
}

}  // extern "C"
