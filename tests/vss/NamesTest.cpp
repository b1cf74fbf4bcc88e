// Names that choose what is snapshotted, exposed or read (Start's volume, Expose's path, the
// device name GetShadowVolume hands back) are used whole or refused, never cut: a cut name is
// another volume, another folder, another device. Both builds, on the native path and through
// the 64-bit agent.
#include "VssObjectTest.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <winsim/agent.h>

namespace {

enum class Path { Native, Wow64 };

std::string PathName(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::Native ? "Native" : "Wow64";
}

// A device name of cch characters.
std::u16string DeviceOf(size_t cch) {
    std::u16string name = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
    while (name.size() < cch) name += static_cast<char16_t>(u'0' + name.size() % 10);
    return name.substr(0, cch);
}

// A host's text of exactly cch characters on the heap with no terminator after it, so that a
// read past it is caught by the sanitizers.
std::unique_ptr<WCHAR[]> Unterminated(size_t cch, WCHAR ch) {
    std::unique_ptr<WCHAR[]> text(new WCHAR[cch]);
    for (size_t i = 0; i < cch; ++i) text[i] = ch;
    return text;
}

// The parameter comes first: the object's setup reads it.
class NamesTest : public ::testing::WithParamInterface<Path>, public VssObjectTest {
protected:
    NamesTest() : VssObjectTest({.bWow64 = GetParam() == Path::Wow64}) {}

    // The shadow copy's device name, as VSS or the agent gives it.
    void SetDevice(const std::u16string& device) {
        winsim::VssScript script = winsim::DefaultVss();
        script.deviceName = device;
        winsim::SetVss(script);
        winsim::AgentScript agent;
        agent.deviceName = device;
        winsim::RegisterAgent(agent);
    }

    // Nothing reached COM, VSS or the agent.
    static void ExpectNothingAsked() {
        for (const char* pszCall : {"CoInitializeEx", "CreateVssBackupComponentsInternal",
                                    "CreateFileMappingW", "CreateProcessW"})
            EXPECT_TRUE(winsim::CallsTo(pszCall).empty()) << pszCall;
    }
};

// ---- GetShadowVolume ---------------------------------------------------------------------------

// Every buffer length against names of every length: the whole name, or FALSE with
// ERROR_INSUFFICIENT_BUFFER and nothing usable in the buffer, exactly when the name and its
// terminator do not fit (in the smaller of the buffer and 260 characters on the native path;
// the agent's path has no limit of 260).
TEST_P(NamesTest, TheDeviceNameIsHandedOnWholeOrRefused) {
    const bool bNative = GetParam() == Path::Native;
    for (size_t cchName : {size_t(50), size_t(259), size_t(260), size_t(4087)}) {
        SCOPED_TRACE(cchName);
        RenewObject();
        const std::u16string device = DeviceOf(cchName);
        SetDevice(device);
        ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

        for (DWORD dwLen :
             {DWORD(0), DWORD(1), DWORD(cchName), DWORD(cchName + 1), DWORD(260), DWORD(4096)}) {
            SCOPED_TRACE(dwLen);
            const DWORD cchLimit = bNative && dwLen > MAX_PATH ? MAX_PATH : dwLen;
            const bool bFits = cchName + 1 <= cchLimit;
            // One more character than offered, all '#', to see what is written where.
            std::vector<WCHAR> buffer(dwLen + 1, u'#');
            const BOOL bResult = m_pVss->GetShadowVolume(buffer.data(), dwLen);
            EXPECT_EQ(bResult, bFits ? TRUE : FALSE);
            if (bFits) {
                EXPECT_TRACED_CODE(0);
                EXPECT_EQ(std::u16string(buffer.data()), device);
                for (size_t i = cchName + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], u'#');
            } else {
                EXPECT_TRACED_CODE(ERROR_INSUFFICIENT_BUFFER);
                EXPECT_EQ(buffer[0], dwLen != 0 ? u'\0' : u'#');
                for (size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], u'#');
            }
        }
        if constexpr (kTraced) {
            // The log shows only names handed on, whole as far as a record's 1,023 characters
            // go.
            const std::string shown =
                ("Shadow Copy Volume: " + winsim::Narrow(device)).substr(0, 1023);
            for (const std::string& text : LogTexts()) {
                if (text.rfind("Shadow Copy Volume: ", 0) == 0) {
                    EXPECT_EQ(text, shown);
                }
            }
        }
        EXPECT_TRUE(m_pVss->Stop());
        ExpectNothingHeld();  // the snapshot's properties freed
    }
}

// A buffer of no characters may be null: nothing is written, and the name does not fit.
TEST_P(NamesTest, ANullBufferOfNoCharactersIsToldTheNameDoesNotFit) {
    SetDevice(DeviceOf(50));
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_FALSE(m_pVss->GetShadowVolume(nullptr, 0));
    EXPECT_TRACED_CODE(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(m_pVss->Stop());
}

// ---- Start -------------------------------------------------------------------------------------

struct VolumeCase {
    const char* name = "";
    std::function<std::unique_ptr<WCHAR[]>()> make = {};  // null: Start gets a null pointer
    DWORD code = 0;                                       // 0: passed on whole
    std::string traced = "";                              // the volume as the entry record shows it
};

// Volumes end in a backslash, as VSS takes them.
std::unique_ptr<WCHAR[]> Volume(size_t cch) {
    std::unique_ptr<WCHAR[]> text = Unterminated(cch + 1, u'v');
    text[cch - 1] = u'\\';
    text[cch] = 0;
    return text;
}

TEST_P(NamesTest, StartTakesTheVolumeWholeOrRefusesItBeforeAnythingElse) {
    const VolumeCase cases[] = {
        {.name = "Null", .make = nullptr, .code = ERROR_INVALID_PARAMETER},
        {.name = "Empty",
         .make = [] { return Unterminated(1, 0); },
         .code = ERROR_INVALID_PARAMETER},
        {.name = "Longest",
         .make = [] { return Volume(259); },
         .code = 0,
         .traced = std::string(258, 'v') + "\\"},
        {.name = "OneTooLong",
         .make = [] { return Volume(260); },
         .code = ERROR_FILENAME_EXCED_RANGE,
         .traced = std::string(259, 'v')},
        // 300 characters and no terminator at all: nothing past 260 of them is read.
        {.name = "LongUnterminated",
         .make = [] { return Unterminated(300, u'v'); },
         .code = ERROR_FILENAME_EXCED_RANGE,
         .traced = std::string(259, 'v')},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        RenewObject();
        auto agent = winsim::RegisterAgent();
        std::unique_ptr<WCHAR[]> volume = c.make ? c.make() : nullptr;

        EXPECT_EQ(m_pVss->Start(volume.get(), 1), c.code == 0 ? TRUE : FALSE);
        if (c.code != 0) {
            EXPECT_TRACED_CODE(c.code);
            ExpectNothingAsked();
            EXPECT_TRUE(agent->Runs().empty());
            ExpectNothingHeld();
        } else if (GetParam() == Path::Native) {
            std::vector<winsim::Call> calls = CallsTo("IVssBackupComponents::AddToSnapshotSet");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args[0], c.traced);
        } else {
            ASSERT_EQ(agent->Runs().size(), 1u);
            EXPECT_EQ(winsim::Narrow(agent->Runs()[0].volume), c.traced);
        }
        if constexpr (kTraced) {
            std::vector<std::string> texts = LogTexts();
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts[0], "ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=" + c.traced +
                                    ", int iBackupMode=1)");
            if (c.code != 0) {
                EXPECT_EQ(texts, (std::vector<std::string>{texts[0], "RETURNED 0"}));
            }
        }
        // A refused Start leaves no started state behind: a good volume works next.
        if (c.code != 0) {
            EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
        }
        EXPECT_TRUE(m_pVss->Stop());
    }
}

// ---- Expose ------------------------------------------------------------------------------------

// Under WOW64 a path Expose takes finds no shadow copy of the library's own (the agent holds
// it); a path it refuses is refused first, as on the native path.
TEST_P(NamesTest, ExposeTakesThePathWholeOrRefusesIt) {
    const bool bNative = GetParam() == Path::Native;
    SetDevice(DeviceOf(50));
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    struct Case {
        const char* name = "";
        std::function<std::unique_ptr<WCHAR[]>()> make = {};  // null: Expose gets a null pointer
        DWORD code = 0;                                       // 0: taken whole
    } const cases[] = {
        {.name = "Null", .make = nullptr, .code = ERROR_INVALID_PARAMETER},
        {.name = "Empty",
         .make = [] { return Unterminated(1, 0); },
         .code = ERROR_INVALID_PARAMETER},
        {.name = "Short", .make = [] { return Volume(3); }, .code = 0},
        {.name = "Longest", .make = [] { return Volume(259); }, .code = 0},
        {.name = "OneTooLong",
         .make = [] { return Volume(260); },
         .code = ERROR_FILENAME_EXCED_RANGE},
        {.name = "LongUnterminated",
         .make = [] { return Unterminated(300, u'p'); },
         .code = ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<WCHAR[]> path = c.make ? c.make() : nullptr;
        winsim::ClearCalls();
        const std::vector<std::string> logBefore = LogLines();

        EXPECT_EQ(m_pVss->Expose(path.get()), c.code == 0 && bNative ? TRUE : FALSE);
        EXPECT_TRACED_CODE(c.code != 0 || bNative ? c.code : kNoShadowCopy);
        std::vector<winsim::Call> calls = CallsTo("IVssBackupComponents::ExposeSnapshot");
        if (c.code == 0 && bNative) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args[3], Utf8(path.get()));
        } else {
            EXPECT_TRUE(calls.empty());
        }
        EXPECT_EQ(winsim::LiveAllocations(), 0) << "the exposed name is freed";
        EXPECT_EQ(LogLines(), logBefore) << "Expose writes no trace";
    }
    EXPECT_TRUE(m_pVss->Stop());
}

INSTANTIATE_TEST_SUITE_P(Paths, NamesTest, ::testing::Values(Path::Native, Path::Wow64), PathName);

}  // namespace
