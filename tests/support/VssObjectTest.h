// What the tests of the shadow-copy object share: access to the object's fields, the fixture
// that makes an object on a fresh simulated machine (native or under WOW64), readers for the
// trace log, and the check that nothing is left once a test's work has ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LogReader.h"
#include "OutcomeCode.h"
#include "TestSupport.h"
#include "QXConfig.h"
#include "trace/QXLogger.h"
#include "vss/VssVista.h"

QX_LIB_BEGIN
// The object's side of the exchange with the agent.
struct CQXAgentExchangeTestAccess {
    static std::vector<HANDLE> Handles(const CQXAgentExchange& e) {
        return {e.m_hMapping.get(), e.m_hDllEvent.get(), e.m_hAgentEvent.get(), e.m_hProcess.get()};
    }
};
struct CQXVssVistaTestAccess {
    static IVssBackupComponents* BackupComponents(const CQXVssVista& o) {
        return o.m_pBackupComponents;
    }
    static BOOL SnapshotDone(const CQXVssVista& o) { return o.m_bSnapshotDone; }
    static bool Started(const CQXVssVista& o) { return o.m_bStarted; }
    static const std::vector<WRITER_RECORD>& Writers(const CQXVssVista& o) { return o.m_Writers; }
    // The exchange's mapping, its two events and the agent's process, in this order.
    static std::vector<HANDLE> Handles(const CQXVssVista& o) {
        return CQXAgentExchangeTestAccess::Handles(o.m_Exchange);
    }
    static bool ViewOpen(const CQXVssVista& o) { return o.m_Exchange.View() != NULL; }
};
QX_LIB_END

using Access = QX_LIB CQXVssVistaTestAccess;
using QX_LIB COMPONENT_RECORD;
using QX_LIB CQXVssVista;
using QX_LIB WRITER_RECORD;

inline std::string GuidText(const VSS_ID& id) {
    char sz[40];
    std::snprintf(sz, sizeof sz, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return sz;
}

inline std::string Utf8(const WCHAR* psz) { return winsim::Narrow(psz); }

// "%u (%8.8X)" as the failure records show a code.
inline std::string CodeText(DWORD dwCode) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%u (%08X)", static_cast<unsigned>(dwCode),
                  static_cast<unsigned>(dwCode));
    return sz;
}

// The outcome code a host of the traced build reads. The standalone build records none, so
// there is nothing there to compare.
#define EXPECT_TRACED_CODE(expected)            \
    do {                                        \
        if constexpr (kTraced) {                \
            EXPECT_EQ(Code(), DWORD(expected)); \
        }                                       \
    } while (0)

// What may still be there when a test's work has ended; the rest must have been given back.
struct Leftovers {
    long nHandles = 0;     // handles nobody is to close yet (an object's log file)
    int nComDepth = 0;     // the thread's COM initialisations: the host's own
    bool bLogger = false;  // the traced build's logger may live (an object still does)
};

// Once every process has ended: no COM object, BSTR, platform allocation or view is left, no
// handle but the leftovers, no named object of an exchange open by anybody, redirection on, the
// thread's COM as the host had it, and (traced) the logger gone with the last object.
inline void ExpectNothingLeft(const Leftovers& left = {}) {
    winsim::WaitForProcesses();
    EXPECT_EQ(winsim::LiveComObjects(), 0) << "COM objects";
    EXPECT_EQ(winsim::LiveBstrs(), 0) << "BSTRs";
    EXPECT_EQ(winsim::LiveAllocations(), 0) << "platform allocations";
    EXPECT_EQ(winsim::OpenHandles(), left.nHandles) << "handles";
    EXPECT_EQ(winsim::MappedViews(), 0) << "views";
    for (const char16_t* pszName : kExchangeNames)
        EXPECT_EQ(winsim::OpenHandlesNamed(pszName), 0) << winsim::Narrow(pszName);
    EXPECT_FALSE(winsim::RedirectionDisabled()) << "redirection left off";
    EXPECT_EQ(winsim::ComInitDepth(), left.nComDepth) << "COM initialisations";
    if constexpr (kTraced) {
        if (!left.bLogger) {
            EXPECT_EQ(PeekLogger(), nullptr) << "the logger outlived the objects";
        }
    }
}

// How a test's machine and object are made.
struct ObjectSetup {
    bool bWow64 = false;  // the host runs under WOW64: the object's operations go to the agent
    bool bLog = true;     // a QX_LOG.INI in the test's folder: the traced build logs everything
};

// A fresh machine (winsim's default writers unless a test scripts others), by default the trace
// log on in the test's folder, and one object; at the end the object's Stop (which lets an agent
// still waiting finish) and Release.
class VssObjectTest : public WinsimTest {
protected:
    static constexpr DWORD kNoShadowCopy = 0x10000101;

    explicit VssObjectTest(ObjectSetup setup = {}) : m_Setup(setup) {}

    void SetUp() override {
        WinsimTest::SetUp();
        // An empty configuration logs every kind to QXFramework.LOG here (traced build).
        if (m_Setup.bLog) WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
        MakeObject();
    }
    void TearDown() override {
        // Ends the object's life (and, traced, the process-wide logger with it).
        if (m_pVss != nullptr) {
            m_pVss->Stop();
            m_pVss->Release();
        }
        m_pVss = nullptr;
        WinsimTest::TearDown();
    }

    CQXVssVista& Object() const { return *static_cast<CQXVssVista*>(m_pVss); }
    DWORD Code() const { return CodeOf(m_pVss); }
    void ReleaseObject() {
        m_pVss->Release();
        m_pVss = nullptr;
    }
    // A fresh machine and a new object, as SetUp made them, with no log yet: for a test that
    // runs its cases one after the other.
    void RenewObject() {
        if (m_pVss != nullptr) ReleaseObject();
        winsim::Reset();
        std::remove(PathOf("QXFramework.LOG").c_str());
        MakeObject();
    }

    // The calls of one interface method or function (names as winsim records them).
    static std::vector<winsim::Call> CallsTo(const std::string& name) {
        return winsim::CallsTo(name);
    }

    // Everything the object took for its operations is given back: only what it holds for its
    // whole life (the traced build's log file) stays.
    void ExpectNothingHeld() const {
        ExpectNothingLeft({.nHandles = m_nBaseHandles, .bLogger = true});
    }

    // The log's lines as written so far, and their record texts (module and function parts
    // removed, empty lines left out).
    std::vector<std::string> LogLines() const { return ReadLogLines(PathOf("QXFramework.LOG")); }
    std::vector<std::string> LogTexts() const { return RecordTexts(LogLines()); }

    // The device name that GetShadowVolume writes into a buffer of dwLen characters (one more
    // is allocated and every character starts as '#', so what was written shows).
    std::u16string ShadowVolume(DWORD dwLen, BOOL* pbResult, size_t cchBuffer = 0) {
        std::vector<WCHAR> buffer((cchBuffer ? cchBuffer : dwLen) + 1, u'#');
        buffer.back() = 0;
        *pbResult = m_pVss->GetShadowVolume(buffer.data(), dwLen);
        return std::u16string(buffer.data());
    }

    CQXVss* m_pVss = nullptr;
    long m_nBaseHandles = 0;  // handles open once the object was made

private:
    void MakeObject() {
        winsim::SetWow64(m_Setup.bWow64);
        m_pVss = GetVSSVista();
        ASSERT_NE(m_pVss, nullptr);
        m_nBaseHandles = winsim::OpenHandles();
    }

    ObjectSetup m_Setup;
};
