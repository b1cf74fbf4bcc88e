/*
 * Reads a scenario's text into a Scenario and supplies the helpers shared by the scripted
 * vssapi.dll and its call record: GUID parsing and upper-case formatting, UTF-8 and UTF-16
 * conversion, tab-joined record lines and the volume-to-device lookup. ParseScenario walks the
 * text line by line, splits each line on '|' and fills the Scenario item by item, converting names
 * to UTF-16 as it goes. It adds to the Scenario it is given rather than starting it afresh, so a
 * caller that wants nothing of a refused text must reset it afterwards.
 */
#include "Scenario.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qxwine {

namespace {

// Always yields at least one field, so f[0] exists for any line: "a||b" gives "a", "" and "b", and
// a trailing '|' adds an empty last field.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == '|') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// With base 0, strtoll reads "0x10" as 16 and "42" as 42. The whole text must be used, so "12ab"
// fails because end stops at 'a'. Empty text is refused first, because strtoll would leave end at
// the terminator and the test below would pass.
bool ParseNumber(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

}  // namespace

bool ParseGuid(const std::string& text, Guid& guid) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    char tail = 0;
    // The trailing %c reads one character after the closing brace, so n is 11 only when the text
    // stops exactly there. Trailing text (n = 12) and a malformed GUID (fewer than 11) are both
    // refused. The widths cap each group's digits but do not demand leading zeros.
    int n = std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3,
                        &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail);
    if (n != 11) return false;
    guid.data1 = d1;
    guid.data2 = static_cast<uint16_t>(d2);
    guid.data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) guid.data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

std::string FormatGuid(const Guid& guid) {
    char text[40];
    // Every field is zero-padded to its width, giving 38 characters plus the terminator, which
    // fits the 40-byte buffer.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0],
                  guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                  guid.data4[6], guid.data4[7]);
    return text;
}

// Decodes by the lead byte: 0xF0 and above takes 3 continuation bytes, 0xE0 and above takes 2, and
// 0xC0 and above takes 1. Any other byte, including a stray continuation byte, becomes the code
// point of its own value. Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
std::u16string Utf8To16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t extra = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        ++i;
        // A sequence cut off by the end of the text keeps only the bits read so far; it is not
        // refused.
        for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // A code point above U+FFFF becomes a surrogate pair. For U+1F600, subtracting 0x10000
        // gives 0xF600, so the pair is 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Joins a high surrogate followed by a low one into one code point (D83D DE00 back to U+1F600). It
// then writes that code point in one to four bytes, chosen by its range.
std::string Utf16To8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // a lone surrogate, written as winsim writes it
        }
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
    return out;
}

// Arguments are joined as they stand, so a call with no arguments is written as its name alone.
std::string RecordLine(const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const std::string& arg : args) line += "\t" + arg;
    return line;
}

// Only ASCII a to z are changed, so "d:\" and "D:\" share one key.
std::u16string VolumeKey(std::u16string volume) {
    for (char16_t& ch : volume)
        if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    return volume;
}

// The reference points into scenario: at the volume's own device, or at deviceName when no
// volume-device item names the volume. It stays valid only while the scenario is unchanged.
const std::u16string& DeviceOf(const Scenario& scenario, const std::u16string& volume) {
    auto it = scenario.volumeDevices.find(VolumeKey(volume));
    return it != scenario.volumeDevices.end() ? it->second : scenario.deviceName;
}

bool ParseScenario(const std::string& text, Scenario& scenario, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // number and line are captured by reference, so the message names the physical line being read
    // when the failure happens, with blank and comment lines counted.
    auto fail = [&](const std::string& why) {
        error = "scenario line " + std::to_string(number) + ": " + why + ": " + line;
        return false;
    };
    bool anyItem = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first line can carry the UTF-8 byte order mark. It is dropped before the blank
        // and comment test.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a BOM
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = SplitFields(line);
        const std::string& kind = f[0];
        // first is true only for the first line that is neither blank nor a comment, which is the
        // one place a version item may stand.
        const bool first = !anyItem;
        anyItem = true;
        if (kind == "version") {
            int64_t version = 0;
            if (!first) return fail("the version comes before every other item");
            if (f.size() != 2 || !ParseNumber(f[1], version) || version < 1)
                return fail("expected version|1");
            // A newer scenario may mean what this reader cannot play: refused, not guessed.
            if (version > kScenarioVersion)
                return fail("version " + f[1] + " is newer than this vssapi.dll reads (" +
                            std::to_string(kScenarioVersion) + ")");
        } else if (kind == "writer") {
            if (f.size() != 4) return fail("expected writer|instance|writer|name");
            ScenarioWriter w;
            if (!ParseGuid(f[1], w.instanceId) || !ParseGuid(f[2], w.writerId))
                return fail("bad GUID");
            w.name = Utf8To16(f[3]);
            scenario.writers.push_back(w);
        } else if (kind == "component") {
            int64_t type = 0;
            if (f.size() != 4 || !ParseNumber(f[3], type))
                return fail("expected component|name|logical path|type");
            if (scenario.writers.empty()) return fail("component before any writer");
            ScenarioComponent c;
            c.name = Utf8To16(f[1]);
            // The literal <null> stands for a writer that gives no logical path. GetComponentInfo
            // later hands that back as a NULL BSTR.
            c.hasLogicalPath = f[2] != "<null>";
            if (c.hasLogicalPath) c.logicalPath = Utf8To16(f[2]);
            c.type = static_cast<int32_t>(type);
            scenario.writers.back().components.push_back(c);
        } else if (kind == "device" && f.size() == 2) {
            scenario.deviceName = Utf8To16(f[1]);
        } else if (kind == "volume-device" && f.size() == 3) {
            // A later volume-device item for the same volume, in any letter case, replaces the
            // earlier one.
            scenario.volumeDevices[VolumeKey(Utf8To16(f[1]))] = Utf8To16(f[2]);
        } else if (kind == "exposed" && f.size() == 2) {
            scenario.exposedName = Utf8To16(f[1]);
        } else if (kind == "async") {
            int64_t status = 0;
            if (f.size() != 3 || !ParseNumber(f[2], status))
                return fail("expected async|method|status");
            // Keyed by the bare method name (such as DoSnapshotSet), which is how CAsync looks it
            // up. A later line for the same method wins.
            scenario.asyncStatus[f[1]] = static_cast<int32_t>(status);
        } else if (kind == "delay") {
            int64_t ms = 0;
            if (f.size() != 3 || !ParseNumber(f[2], ms) || ms < 0 || ms > 600000)
                return fail("expected delay|method|milliseconds (at most 600000)");
            scenario.asyncDelayMs[f[1]] = static_cast<uint32_t>(ms);
        } else if (kind == "force") {
            ScenarioForce force;
            if (f.size() < 3 || !ParseNumber(f[2], force.result))
                return fail("expected force|call|result[|nth=N][|always][|dowork]");
            force.call = f[1];
            // Options may come in any order. A repeated nth= keeps the last value, and nth=0 or a
            // non-number is refused as an unknown option.
            for (size_t i = 3; i < f.size(); ++i) {
                int64_t nth = 0;
                if (f[i] == "always") {
                    force.always = true;
                } else if (f[i] == "dowork") {
                    force.doWork = true;
                } else if (f[i].rfind("nth=", 0) == 0 && ParseNumber(f[i].substr(4), nth) &&
                           nth > 0) {
                    force.nth = static_cast<unsigned>(nth);
                } else {
                    return fail("unknown force option " + f[i]);
                }
            }
            // Several force lines for one call are all kept. Take checks them in file order, so
            // the last one that matches a call's count decides its result.
            scenario.forces.push_back(force);
        } else {
            return fail("unknown item");
        }
    }
    return true;
}

}  // namespace qxwine
