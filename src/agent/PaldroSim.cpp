// PALDRO.exe on the simulated machine.
#include "agent/SimulatedAgent.h"

#include <string>
#include <vector>

#include "agent/AgentMain.h"

namespace qxagent {

namespace {

// Arguments separated by blanks; a quoted argument keeps its blanks (enough for the command
// lines the library and the tests give).
std::vector<std::u16string> SplitCommandLine(const std::u16string& strLine) {
    std::vector<std::u16string> args;
    size_t i = 0;
    for (;;) {
        while (i < strLine.size() && (strLine[i] == u' ' || strLine[i] == u'\t')) ++i;
        if (i >= strLine.size()) break;
        std::u16string arg;
        bool bQuoted = false;
        for (; i < strLine.size(); ++i) {
            char16_t ch = strLine[i];
            if (ch == u'"') {
                bQuoted = !bQuoted;
            } else if (!bQuoted && (ch == u' ' || ch == u'\t')) {
                break;
            } else {
                arg.push_back(ch);
            }
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace

winsim::ProcessFunction SimulatedProgram() {
    return [](const winsim::ProcessLaunch& launch) -> DWORD {
        std::vector<std::u16string> args = SplitCommandLine(launch.commandLine);
        std::vector<const WCHAR*> argv;
        for (const std::u16string& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        return QXAgentMain(static_cast<int>(args.size()), argv.data());
    };
}

void InstallOnSimulatedMachine() {
    winsim::SetWow64(true);
    winsim::RegisterProgram(u"PALDRO.exe", SimulatedProgram(), true);
}

}  // namespace qxagent
