// What the benchmarks share: a fresh simulated machine in a folder of its own (the process's
// current directory, where "QX_LOG.INI" and the log land), and the scripted VSS of a machine
// with many components.
#pragma once

#include <string>

#include <winsim/control.h>

namespace qxbench {

// A temporary folder that is the current directory while it lives, on a fresh simulated
// machine; removed, with the machine reset, at its end.
class CWorkFolder {
public:
    CWorkFolder();
    ~CWorkFolder();
    CWorkFolder(const CWorkFolder&) = delete;
    CWorkFolder& operator=(const CWorkFolder&) = delete;

    std::string PathOf(const std::string& strName) const;
    void WriteTextFile(const std::string& strName, const std::string& strText) const;

private:
    std::string m_strOldDir;
    std::string m_strDir;
};

// A VSS with nComponents components spread evenly over nWriters writers (the first writers take
// one more when they do not divide), with names and logical paths as long as a database
// server's.
winsim::VssScript ManyComponents(int nComponents, int nWriters);

// The executable's name as the traced log shows it in front of every record.
inline constexpr char16_t kHostName[] = u"QuorelBench.exe";
void SetHostName();

}  // namespace qxbench
