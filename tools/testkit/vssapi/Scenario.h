// The VSS scenario that the test kit's scripted vssapi.dll (under Wine) and the Wine tests' winsim
// twin (on Linux) both play, and the text form of their call records. Both formats are an
// interface of the SDK, described with their compatibility promise in docs/host-testing.md.
//
// Scenario file: UTF-8, one item a line, fields separated by '|'; blank lines and lines that
// begin with '#' are ignored. Numbers are decimal or 0x-prefixed hexadecimal.
//   version|1                        (the format's version; optional, 1 when absent; before any
//                                     other item)
//   writer|{instance GUID}|{writer GUID}|name
//   component|name|logical path, or <null> when the writer gives none|type
//                                                   (belongs to the last writer)
//   device|\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7
//   volume-device|D:\|\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy8
//                                    (the device name of a snapshot of that volume)
//   exposed|X:\ (the name that ExposeSnapshot hands back)
//   async|DoSnapshotSet|status       (what IVssAsync::QueryStatus reports for that method)
//   delay|BackupComplete|milliseconds (how long IVssAsync::Wait takes for that method)
//   force|IVssBackupComponents::SetBackupState|result[|nth=N][|always][|dowork]
// "force" has the meaning of winsim::ForcedResult: the n-th call from the start answers with
// result (and, with "always", every later call too); "dowork" still does the normal work first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxwine {

// The versions of the two formats that this code reads and writes.
constexpr int kScenarioVersion = 1;
constexpr int kRecordVersion = 1;

// A GUID as plain bytes, laid out like the platform's GUID.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

struct ScenarioComponent {
    std::u16string name;
    bool hasLogicalPath = false;
    std::u16string logicalPath;
    int32_t type = 2;  // VSS_CT_FILEGROUP
};

struct ScenarioWriter {
    Guid instanceId{};
    Guid writerId{};
    std::u16string name;
    std::vector<ScenarioComponent> components;
};

struct ScenarioForce {
    std::string call;
    int64_t result = 0;
    unsigned nth = 1;
    bool always = false;
    bool doWork = false;
};

struct Scenario {
    std::vector<ScenarioWriter> writers;
    std::u16string deviceName = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    std::u16string exposedName = u"X:\\";
    std::map<std::string, int32_t> asyncStatus;  // by method name, as in winsim::VssScript
    std::map<std::u16string, std::u16string> volumeDevices;  // by upper-case volume name
    std::map<std::string, uint32_t> asyncDelayMs;            // by method name
    std::vector<ScenarioForce> forces;
};

// A volume's name as volume-device items are looked up: upper case (a volume is named without
// regard to case).
std::u16string VolumeKey(std::u16string volume);
// The device name of a snapshot of volume.
const std::u16string& DeviceOf(const Scenario& scenario, const std::u16string& volume);

// Parses a scenario's text; false with a message naming the line when it is malformed.
bool ParseScenario(const std::string& text, Scenario& scenario, std::string& error);
bool ParseGuid(const std::string& text, Guid& guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as winsim records GUIDs.
std::string FormatGuid(const Guid& guid);

std::u16string Utf8To16(const std::string& text);
std::string Utf16To8(const std::u16string& text);

// One line of a call record: the call's name and its arguments, separated by tabs.
std::string RecordLine(const std::string& name, const std::vector<std::string>& args);

}  // namespace qxwine
