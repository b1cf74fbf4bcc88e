#include "LogReader.h"

#include "TestSupport.h"

#include <filesystem>

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Utf16LeToUtf8(const std::string& bytes) {
    std::string out;
    size_t nUnits = bytes.size() / 2;
    auto unit = [&](size_t i) -> char16_t {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < nUnits; ++i) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < nUnits && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(unit(i + 1)) - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

LogContents ReadLog(const std::string& path) {
    LogContents log;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return log;
    log.bRead = true;
    std::string bytes = ReadFileBytes(path);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        log.bBom = true;
        bytes.erase(0, 2);
    }
    if (bytes.size() % 2 != 0) log.bWholeLines = false;
    std::string text = Utf16LeToUtf8(bytes);
    size_t nStart = 0;
    for (;;) {
        size_t nEnd = text.find("\r\n", nStart);
        if (nEnd == std::string::npos) break;
        log.lines.push_back(text.substr(nStart, nEnd - nStart));
        nStart = nEnd + 2;
    }
    if (nStart < text.size()) {
        log.lines.push_back(text.substr(nStart));
        log.bWholeLines = false;
    }
    return log;
}

std::vector<std::string> ReadLogLines(const std::string& path) { return ReadLog(path).lines; }
