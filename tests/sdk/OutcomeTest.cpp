// QXOutcome.h as a host uses it: every code the library or its agent records has a name of its
// own, a code the header does not know is named by its kind, and the table is well formed.
#include <gtest/gtest.h>
#include <winsim/vss.h>
#include <winsim/win32.h>

#include <cctype>
#include <set>
#include <string>

#include "QXCodes.h"
#include "QXOutcome.h"
#include "agent/AgentCodes.h"

namespace {

// A code as the table's sources spell it (HRESULTs are signed), and the name a host must see.
struct NamedCode {
    long long llValue;
    const char* pszName;
    DWORD Code() const { return static_cast<DWORD>(llValue); }
};

// The codes the library records (the host guide's section 8, the agent's own codes), each with
// the name a host must see. Values come from QXCodes.h, the agent's header and winsim's
// declarations where they have one, so a wrong number in the header shows here too.
const NamedCode kRecorded[] = {
    // The library's own codes, and the system codes whose values they share.
    {QX_OK, "QX_OK"},
    {QX_NO_SHADOW_COPY, "QX_NO_SHADOW_COPY"},
    {QX_NO_SHARED_MEMORY, "QX_NO_SHARED_MEMORY / ERROR_FILE_NOT_FOUND"},
    {QX_BUFFER_NOT_WRITABLE, "QX_BUFFER_NOT_WRITABLE / ERROR_NOT_ENOUGH_MEMORY"},
    {QX_PATH_NOT_READABLE, "QX_NAME_MISSING / QX_PATH_NOT_READABLE / ERROR_INVALID_PARAMETER"},
    {QX_NAME_MISSING, "QX_NAME_MISSING / QX_PATH_NOT_READABLE / ERROR_INVALID_PARAMETER"},
    {QX_BUFFER_TOO_SMALL, "QX_BUFFER_TOO_SMALL / ERROR_INSUFFICIENT_BUFFER"},
    {QX_NAME_TOO_LONG, "QX_NAME_TOO_LONG / ERROR_FILENAME_EXCED_RANGE"},
    {QX_EXCHANGE_IN_USE, "QX_EXCHANGE_IN_USE / ERROR_BUSY"},
    {QX_AGENT_ENDED, "QX_AGENT_ENDED / ERROR_PROCESS_ABORTED"},
    // The agent's own.
    {QX_AGENT_NO_STARTER, "QX_AGENT_NO_STARTER"},
    {QX_AGENT_STARTER_ENDED, "QX_AGENT_STARTER_ENDED"},
    {QX_AGENT_UNTRUSTED_BLOCK, "QX_AGENT_UNTRUSTED_BLOCK"},
    {QX_AGENT_GIVEN_UP, "QX_AGENT_GIVEN_UP"},
    // A VSS call's success code where only S_OK counts.
    {S_FALSE, "S_FALSE / ERROR_INVALID_FUNCTION"},
    // COM: initialising, security, reaching VSS.
    {E_UNEXPECTED, "E_UNEXPECTED"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_ACCESSDENIED, "E_ACCESSDENIED"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {E_NOTIMPL, "E_NOTIMPL"},
    {E_FAIL, "E_FAIL"},
    {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"},
    {RPC_E_TOO_LATE, "RPC_E_TOO_LATE"},
    {0x8001011A, "RPC_E_NO_GOOD_SECURITY_PACKAGES"},
    {0x80010108, "RPC_E_DISCONNECTED"},
    {0x80010105, "RPC_E_SERVERFAULT"},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
    {0x80040154, "REGDB_E_CLASSNOTREG"},
    {0x800706BA, "HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)"},
    {0x80070422, "HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED)"},
    // What the VSS calls of Start, GetShadowVolume and Expose can answer.
    {VSS_E_BAD_STATE, "VSS_E_BAD_STATE"},
    {VSS_E_UNEXPECTED, "VSS_E_UNEXPECTED"},
    {VSS_E_PROVIDER_NOT_REGISTERED, "VSS_E_PROVIDER_NOT_REGISTERED"},
    {VSS_E_PROVIDER_VETO, "VSS_E_PROVIDER_VETO"},
    {VSS_E_OBJECT_NOT_FOUND, "VSS_E_OBJECT_NOT_FOUND"},
    {VSS_E_VOLUME_NOT_SUPPORTED, "VSS_E_VOLUME_NOT_SUPPORTED"},
    {VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER, "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER"},
    {VSS_E_UNEXPECTED_PROVIDER_ERROR, "VSS_E_UNEXPECTED_PROVIDER_ERROR"},
    {VSS_E_INVALID_XML_DOCUMENT, "VSS_E_INVALID_XML_DOCUMENT"},
    {VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED, "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED"},
    {VSS_E_FLUSH_WRITES_TIMEOUT, "VSS_E_FLUSH_WRITES_TIMEOUT"},
    {VSS_E_HOLD_WRITES_TIMEOUT, "VSS_E_HOLD_WRITES_TIMEOUT"},
    {VSS_E_UNEXPECTED_WRITER_ERROR, "VSS_E_UNEXPECTED_WRITER_ERROR"},
    {VSS_E_SNAPSHOT_SET_IN_PROGRESS, "VSS_E_SNAPSHOT_SET_IN_PROGRESS"},
    {VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED, "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED"},
    {VSS_E_WRITER_INFRASTRUCTURE, "VSS_E_WRITER_INFRASTRUCTURE"},
    {VSS_E_WRITER_NOT_RESPONDING, "VSS_E_WRITER_NOT_RESPONDING"},
    {VSS_E_INSUFFICIENT_STORAGE, "VSS_E_INSUFFICIENT_STORAGE"},
    {0x80042327, "VSS_E_REBOOT_REQUIRED"},
    {0x80042328, "VSS_E_TRANSACTION_FREEZE_TIMEOUT"},
    {0x80042329, "VSS_E_TRANSACTION_THAW_TIMEOUT"},
    {0x8004232C, "VSS_E_NESTED_VOLUME_LIMIT"},
    {0x8004232F, "VSS_E_NOT_SUPPORTED"},
    // System error codes of the WOW64 path (mapping, events, starting and waiting for the agent).
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
    {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {193, "ERROR_BAD_EXE_FORMAT"},
    {216, "ERROR_EXE_MACHINE_TYPE_MISMATCH"},
    {740, "ERROR_ELEVATION_REQUIRED"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES"},
    {1455, "ERROR_COMMITMENT_LIMIT"},
};

TEST(OutcomeText, NamesEveryCodeTheLibraryRecords) {
    for (const NamedCode& code : kRecorded) {
        SCOPED_TRACE(code.pszName);
        EXPECT_STREQ(QXOutcomeText(code.Code()), code.pszName);
        const QXOutcomeEntry* pEntry = QXOutcomeFind(code.Code());
        ASSERT_NE(pEntry, nullptr);
        EXPECT_STREQ(QXOutcomeMeaning(code.Code()), pEntry->pszMeaning);
        EXPECT_GT(std::string(pEntry->pszMeaning).size(), 3u);
    }
}

// A code the header does not know gets its kind, from the layout of its value.
TEST(OutcomeText, NamesAnUnknownCodeByItsKind) {
    const NamedCode kUnknown[] = {
        {0x10000999, "unnamed Quorel code"},
        {0x10000102, "unnamed Quorel code"},
        {0x80042399, "unnamed VSS error"},
        {0x800424FF, "unnamed VSS error"},
        {0x80070020, "unnamed system error as an HRESULT"},
        {0x800100FF, "unnamed COM or RPC error"},
        {0x8BADF00D, "unnamed failure HRESULT"},
        {0x80042500, "unnamed failure HRESULT"},
        {9999, "unnamed system error code"},
        {0xFFFF, "unnamed system error code"},
        {0x00041234, "unnamed success code"},
        {0x10001000, "unnamed success code"},
    };
    for (const NamedCode& code : kUnknown) {
        SCOPED_TRACE(code.llValue);
        EXPECT_EQ(QXOutcomeFind(code.Code()), nullptr);
        EXPECT_STREQ(QXOutcomeText(code.Code()), code.pszName);
        EXPECT_NE(std::string(QXOutcomeMeaning(code.Code())), "");
    }
}

// Each value once, and every name an SDK-style identifier (or a few joined by " / "), so that a
// host can search its headers and the guide for it.
TEST(OutcomeText, TableHasEachValueOnceWithWellFormedNames) {
    unsigned uCount = 0;
    const QXOutcomeEntry* pEntries = QXOutcomeTable(&uCount);
    ASSERT_GT(uCount, 50u);
    std::set<DWORD> seen;
    for (unsigned i = 0; i < uCount; ++i) {
        const std::string name = pEntries[i].pszName;
        SCOPED_TRACE(name);
        EXPECT_TRUE(seen.insert(pEntries[i].dwCode).second) << "value given twice";
        EXPECT_EQ(QXOutcomeFind(pEntries[i].dwCode), &pEntries[i]);
        ASSERT_FALSE(name.empty());
        for (char c : name) {
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) ||
                        std::isdigit(static_cast<unsigned char>(c)) ||
                        std::string("_ /()").find(c) != std::string::npos)
                << "character '" << c << "'";
        }
        EXPECT_NE(name.find_first_not_of("_ /()"), std::string::npos);
        EXPECT_EQ(name.find("unnamed"), std::string::npos);
    }
}

}  // namespace
