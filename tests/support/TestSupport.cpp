/*
 * Implements the shared fixture and helpers over winsim. SetUp resets the simulated machine and
 * moves the process into a fresh mkdtemp folder, and TearDown undoes both. The free functions read
 * files back and count or filter the calls winsim recorded.
 */
#include "TestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

void WinsimTest::SetUp() {
    winsim::Reset();
    m_strOldDir = fs::current_path().string();
    std::string strTemplate = (fs::temp_directory_path() / "quorel-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the template itself becomes the folder's path. A
    // failed ASSERT returns from SetUp, leaving m_strDir empty and the directory unchanged.
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_strDir = strTemplate;
    fs::current_path(m_strDir);
}

void WinsimTest::TearDown() {
    winsim::Reset();
    // The old directory is restored before the removal, so the process never stands inside the
    // folder being deleted; remove_all's errors are swallowed by ec.
    fs::current_path(m_strOldDir);
    std::error_code ec;
    fs::remove_all(m_strDir, ec);
}

std::u16string WinsimTest::WinDir() const { return winsim::ToWindowsPath(m_strDir); }

std::string WinsimTest::PathOf(const std::string& name) const { return m_strDir + "/" + name; }

void WinsimTest::WriteTextFile(const std::string& name, const std::string& text) const {
    std::ofstream out(PathOf(name), std::ios::binary);
    out << text;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t FirstCallIndex(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

size_t CountOf(const std::string& name) { return winsim::CallsTo(name).size(); }

size_t CountOf(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

std::vector<std::string> BackupCalls() {
    const std::string prefix = "IVssBackupComponents::";
    std::vector<std::string> names;
    for (const std::string& name : winsim::CallNames()) {
        // Only IVssBackupComponents calls pass, with the prefix cut:
        // "IVssBackupComponents::DoSnapshotSet" becomes "DoSnapshotSet".
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string method = name.substr(prefix.size());
        if (method == "AddRef" || method == "Release" || method == "QueryInterface") continue;
        names.push_back(method);
    }
    return names;
}

void FailAsync(const std::string& strMethod, HRESULT hrStatus) {
    winsim::VssScript script = winsim::DefaultVss();
    script.asyncStatus[strMethod] = hrStatus;
    winsim::SetVss(script);
}

const char16_t* const kExchangeNames[3] = {u"VSS Shared x64", u"QXVssVistaDll event",
                                           u"PALDRO event"};
