/*
 * Gives each benchmark a fresh simulated machine in its own temporary current directory, and
 * builds the scripted VSS it runs against. CWorkFolder resets winsim and moves into a new folder
 * when made. When it ends, it resets again, moves back and deletes the folder. ManyComponents
 * fills a script with writers and components under generated names.
 */
#include "BenchSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qxbench {

CWorkFolder::CWorkFolder() {
    winsim::Reset();
    m_strOldDir = fs::current_path().string();
    std::string strTemplate = (fs::temp_directory_path() / "quorel-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable buffer.
    if (mkdtemp(strTemplate.data()) == nullptr) throw std::runtime_error("no temporary folder");
    m_strDir = strTemplate;
    fs::current_path(m_strDir);
}

CWorkFolder::~CWorkFolder() {
    winsim::Reset();
    std::error_code ec;
    // The error_code forms keep the destructor from throwing when the old folder is gone or
    // removal fails.
    fs::current_path(m_strOldDir, ec);
    fs::remove_all(m_strDir, ec);
}

std::string CWorkFolder::PathOf(const std::string& strName) const {
    return m_strDir + "/" + strName;
}

void CWorkFolder::WriteTextFile(const std::string& strName, const std::string& strText) const {
    std::ofstream out(PathOf(strName), std::ios::binary);
    out << strText;
}

namespace {

// Instance ids use kind 1 and writer ids kind 2, with the writer's index in the first field, so no
// two ids of a script are equal.
VSS_ID Id(uint32_t dwKind, uint32_t dwIndex) {
    return VSS_ID{dwIndex,
                  0xBE7C,
                  static_cast<uint16_t>(0x4000 | dwKind),
                  {0x8B, 0x3E, 'q', 'x', 'b', 'e', 'n', 'c'}};
}

std::u16string Numbered(const char* pszFormat, int iValue) {
    char sz[128];
    std::snprintf(sz, sizeof sz, pszFormat, iValue);
    return winsim::Wide(sz);
}

}  // namespace

winsim::VssScript ManyComponents(int nComponents, int nWriters) {
    winsim::VssScript script;
    for (int iWriter = 0; iWriter < nWriters; ++iWriter) {
        winsim::ScriptedWriter writer;
        writer.instanceId = Id(1, static_cast<uint32_t>(iWriter));
        writer.writerId = Id(2, static_cast<uint32_t>(iWriter));
        writer.name = Numbered("Database Server Writer %04d", iWriter);
        // The remainder goes to the first writers: 7 components over 3 writers give 3, 2 and 2;
        // 10,000 over 10 give 1,000 each.
        const int nHere = nComponents / nWriters + (iWriter < nComponents % nWriters ? 1 : 0);
        for (int i = 0; i < nHere; ++i) {
            winsim::ScriptedComponent component;
            component.name = Numbered("Customer accounts database %06d", i);
            component.logicalPath = Numbered("Instances\\Production%04d\\Databases", iWriter);
            // Odd indices are databases, even ones filegroups.
            component.type = (i % 2) != 0 ? VSS_CT_DATABASE : VSS_CT_FILEGROUP;
            writer.components.push_back(component);
        }
        script.writers.push_back(writer);
    }
    return script;
}

void SetHostName() {
    winsim::SetVersionValue(u"\\StringFileInfo\\040904B0\\OriginalFilename",
                            std::u16string(kHostName));
}

}  // namespace qxbench
