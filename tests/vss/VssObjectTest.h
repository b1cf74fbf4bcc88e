// What the shadow-copy object's tests share: access to the object's fields, the fixture that
// makes an object on a fresh simulated machine, and readers for the calls VSS received and for
// the trace log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LogReader.h"
#include "OutcomeCode.h"
#include "TestSupport.h"
#include "QXConfig.h"
#include "vss/VssVista.h"

QX_LIB_BEGIN
struct CQXVssVistaTestAccess {
    static IVssBackupComponents* BackupComponents(const CQXVssVista& o) {
        return o.m_pBackupComponents;
    }
    static BOOL SnapshotDone(const CQXVssVista& o) { return o.m_bSnapshotDone; }
    static bool Started(const CQXVssVista& o) { return o.m_bStarted; }
    static VSS_ID SnapshotId(const CQXVssVista& o) { return o.m_SnapshotId; }
    static VSS_ID SnapshotSetId(const CQXVssVista& o) { return o.m_SnapshotSetId; }
    static const std::vector<WRITER_RECORD>& Writers(const CQXVssVista& o) { return o.m_Writers; }
    static bool AnyAgentHandle(const CQXVssVista& o) {
        return o.m_Exchange.IsOpen() || o.m_Exchange.View() != NULL;
    }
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

inline winsim::ForcedResult Forced(const std::string& strCall, HRESULT hr, unsigned nth = 1,
                                   bool bDoWork = false) {
    winsim::ForcedResult forced;
    forced.call = strCall;
    forced.result = hr;
    forced.nth = nth;
    forced.doWork = bDoWork;
    return forced;
}

// A fresh machine (winsim's default writers unless a test scripts others), the trace log on in
// the test's folder, and one object.
class VssObjectTest : public WinsimTest {
protected:
    static constexpr DWORD kNoShadowCopy = 0x10000101;

    void SetUp() override {
        WinsimTest::SetUp();
        // An empty configuration logs every kind to QXFramework.LOG here (traced build).
        WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
        m_pVss = GetVSSVista();
        ASSERT_NE(m_pVss, nullptr);
    }
    void TearDown() override {
        // Ends the object's life (and, traced, the process-wide logger with it).
        if (m_pVss != nullptr) m_pVss->Release();
        m_pVss = nullptr;
        WinsimTest::TearDown();
    }

    CQXVssVista& Object() const { return *static_cast<CQXVssVista*>(m_pVss); }
    DWORD Code() const { return CodeOf(m_pVss); }
    void ReleaseObject() {
        m_pVss->Release();
        m_pVss = nullptr;
    }

    // The calls of one interface method or function (names as winsim records them).
    static std::vector<winsim::Call> CallsTo(const std::string& name) {
        return winsim::CallsTo(name);
    }
    static size_t CountOf(const std::string& name) { return winsim::CallsTo(name).size(); }
    // The IVssBackupComponents methods called, in order, without the reference counting.
    static std::vector<std::string> BackupCalls() {
        const std::string prefix = "IVssBackupComponents::";
        std::vector<std::string> names;
        for (const std::string& name : winsim::CallNames()) {
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            std::string method = name.substr(prefix.size());
            if (method == "AddRef" || method == "Release" || method == "QueryInterface") continue;
            names.push_back(method);
        }
        return names;
    }

    // The log's lines as written so far.
    std::vector<std::string> LogLines() const { return ReadLogLines(PathOf("QXFramework.LOG")); }

    // The record texts of the log (module and function parts removed, empty lines left out).
    std::vector<std::string> LogTexts() const {
        std::vector<std::string> texts;
        for (std::string line : LogLines()) {
            const std::string module = "Quorel::";
            if (line.compare(0, module.size(), module) == 0) line.erase(0, module.size());
            for (const char* pszFunction :
                 {"BOOL CQXVssVista::Start : ", "BOOL CQXVssVista::GetShadowVolume : ",
                  "CQXVssVista::Stop : "}) {
                std::string function = pszFunction;
                if (line.compare(0, function.size(), function) == 0) line.erase(0, function.size());
            }
            if (!line.empty()) texts.push_back(line);
        }
        return texts;
    }

    // The device name that GetShadowVolume writes into a buffer of dwLen characters (one more
    // is allocated and every character starts as '#', so what was written shows).
    std::u16string ShadowVolume(DWORD dwLen, BOOL* pbResult, size_t cchBuffer = 0) {
        std::vector<WCHAR> buffer((cchBuffer ? cchBuffer : dwLen) + 1, u'#');
        buffer.back() = 0;
        *pbResult = m_pVss->GetShadowVolume(buffer.data(), dwLen);
        return std::u16string(buffer.data());
    }

    CQXVss* m_pVss = nullptr;
};
