/*
 * Turns a trace log back into text lines. ReadLog checks the file, strips a leading FF FE, decodes
 * the rest from UTF-16LE into UTF-8, splits it on CR LF and notes whether it ended cleanly.
 * RecordText strips the module and function prefixes so that tests compare each record's own
 * words.
 */
#include "LogReader.h"

#include "TestSupport.h"

#include <filesystem>

std::string Utf16LeToUtf8(const std::string& bytes) {
    // Halving drops an odd trailing byte; ReadLog has already cleared bWholeLines for such a file.
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return winsim::Narrow(units);  // decodes as the simulated platform does: U+FFFD for strays
}

LogContents ReadLog(const std::string& path) {
    LogContents log;
    std::error_code ec;
    // A missing file or a folder leaves bRead false and no lines; ec keeps the check from
    // throwing.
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
    // Text after the last CR LF, such as a record cut off mid-write, is kept as a line but clears
    // bWholeLines.
    if (nStart < text.size()) {
        log.lines.push_back(text.substr(nStart));
        log.bWholeLines = false;
    }
    return log;
}

std::vector<std::string> ReadLogLines(const std::string& path) { return ReadLog(path).lines; }

std::string RecordText(std::string line) {
    auto cut = [&line](const std::string& prefix) {
        if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    };
    cut("Quorel::");
    for (const char* pszFunction : {"BOOL CQXVssVista::Start : ",
                                    "BOOL CQXVssVista::GetShadowVolume : ", "CQXVssVista::Stop : "})
        cut(pszFunction);
    return line;
}

std::vector<std::string> RecordTexts(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        std::string text = RecordText(line);
        if (!text.empty()) texts.push_back(std::move(text));
    }
    return texts;
}
