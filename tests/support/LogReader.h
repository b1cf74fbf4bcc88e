// Reading a trace log back the way a support engineer reads it: UTF-16LE text, an optional
// byte-order mark, lines ended by CR LF.
#pragma once

#include <string>
#include <vector>

struct LogContents {
    bool bRead = false;       // the file exists and could be read
    bool bBom = false;        // the file starts with FF FE
    bool bWholeLines = true;  // nothing follows the last CR LF (and the byte count is even)
    // The text split on CR LF, as UTF-8; the empty piece after the final CR LF is not a line.
    // A lone CR or LF stays inside its line.
    std::vector<std::string> lines;
};

// Reads and decodes the log file at path (a Linux path).
LogContents ReadLog(const std::string& path);

// The decoded lines only; empty when the file cannot be read.
std::vector<std::string> ReadLogLines(const std::string& path);

// UTF-16LE bytes (no byte-order mark handling) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(const std::string& bytes);

// A line of the shadow-copy object's log without its module ("Quorel::") and function parts
// ("BOOL CQXVssVista::Start : " and the like): what is left is the record's own text.
std::string RecordText(std::string line);

// The record texts of lines, empty ones (the line after a return, the end of a system message)
// left out.
std::vector<std::string> RecordTexts(const std::vector<std::string>& lines);
