// A 32-bit test host built as a Visual C++ host is: clang in Visual C++ mode, the platform's C++
// ABI, no exceptions, no C++ or C run-time, and nothing but include/QXVss.h from Quorel. It links
// Quorel.dll through an import library (no LoadLibrary) and runs the operations given on its
// command line, printing the same lines as the g++ test host (HostRunner.h), so the two can be
// compared line by line:
//   get | start,<vol>,<mode> | shadow,<len> | expose,<path> | stop | release
//   reserved1 | reserved2,<n>   (traced build)
//   delete      ends the object through slot 0 with flags 1, as a host's `delete p` does, through
//               an interface declared here from the slot table with a real virtual destructor
// In the traced build every result also shows the outcome code; a code that the header's
// m_Error and QX_OUTCOME_CODE_OFFSET disagree on is reported.
#include "QXVss.h"

// ---- The few platform functions this host calls (no SDK: declared from their documentation) --
extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(DWORD nStdHandle);
__declspec(dllimport) BOOL __stdcall WriteFile(void* hFile, const void* pBuffer, DWORD cbToWrite,
                                               DWORD* pcbWritten, void* pOverlapped);
__declspec(dllimport) const WCHAR* __stdcall GetCommandLineW(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int uExitCode);
}

namespace {

const DWORD kStdOutput = static_cast<DWORD>(-11);

// ---- The slot table as a Visual C++ host declares it from the interface's slot order -----------
// A virtual destructor takes one slot here, the deleting destructor, and `delete p` calls it
// with flags 1: the library must answer exactly that.
#if QX_BUILD_STANDALONE
class ITableVss {
public:
    virtual ~ITableVss() {}
    virtual BOOL Expose(LPCWSTR pstrPath) = 0;
    virtual void Release() = 0;
    virtual BOOL Stop() = 0;
    virtual BOOL Start(LPCWSTR pstrVolume, int iBackupMode) = 0;
    virtual BOOL GetShadowVolume(LPWSTR pstrShadowVolume, DWORD dwLen) = 0;
};
#else
class ITableVss {
public:
    virtual ~ITableVss() {}
    virtual BOOL Reserved1() = 0;
    virtual BOOL Expose(LPCWSTR pstrPath) = 0;
    virtual BOOL GetShadowVolume(LPWSTR pstrShadowVolume, DWORD dwLen) = 0;
    virtual BOOL Stop() = 0;
    virtual BOOL Start(LPCWSTR pstrVolume, int iBackupMode) = 0;
    virtual BOOL Reserved2(DWORD dwReserved) = 0;
    virtual void Release() = 0;
};
#endif

// ---- Output ----------------------------------------------------------------------------------
// Held in static storage and initialised as constants: there is no run-time to run constructors.
class CLine {
public:
    CLine& Add(const char* psz) {
        while (*psz != 0 && m_cch + 1 < sizeof(m_sz)) m_sz[m_cch++] = *psz++;
        return *this;
    }
    CLine& AddNumber(unsigned long ul, unsigned uBase, unsigned uMinDigits) {
        char sz[16];
        unsigned n = 0;
        do {
            sz[n++] = "0123456789ABCDEF"[ul % uBase];
            ul /= uBase;
        } while (ul != 0 || n < uMinDigits);
        while (n > 0 && m_cch + 1 < sizeof(m_sz)) m_sz[m_cch++] = sz[--n];
        return *this;
    }
    // UTF-16 to UTF-8, at most cch characters.
    CLine& AddWide(const WCHAR* psz, unsigned cch) {
        for (unsigned i = 0; i < cch && psz[i] != 0; ++i) {
            unsigned long c = psz[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < cch && psz[i + 1] >= 0xDC00 &&
                psz[i + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (psz[i + 1] - 0xDC00);
                ++i;
            }
            char sz[5] = {};
            if (c < 0x80) {
                sz[0] = static_cast<char>(c);
            } else if (c < 0x800) {
                sz[0] = static_cast<char>(0xC0 | (c >> 6));
                sz[1] = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                sz[0] = static_cast<char>(0xE0 | (c >> 12));
                sz[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                sz[2] = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                sz[0] = static_cast<char>(0xF0 | (c >> 18));
                sz[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                sz[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                sz[3] = static_cast<char>(0x80 | (c & 0x3F));
            }
            Add(sz);
        }
        return *this;
    }
    void Print() {
        m_sz[m_cch++] = '\n';
        DWORD cbWritten = 0;
        WriteFile(GetStdHandle(kStdOutput), m_sz, m_cch, &cbWritten, 0);
        m_cch = 0;
    }

private:
    char m_sz[2048] = {};
    unsigned m_cch = 0;
};

// ---- Command line ------------------------------------------------------------------------------
// The operations: the command line's tokens after the program's name, split at blanks (the
// operations hold none). Each token is split at its commas.
const unsigned kMaxParts = 4;
const unsigned kMaxText = 300;
struct COp {
    WCHAR szParts[kMaxParts][kMaxText] = {};
    unsigned nParts = 0;
};

bool IsBlank(WCHAR c) { return c == ' ' || c == '\t'; }

const WCHAR* NextToken(const WCHAR* psz, COp* pOp) {
    while (IsBlank(*psz)) ++psz;
    if (*psz == 0) return 0;
    pOp->nParts = 1;
    unsigned cch = 0;
    for (; *psz != 0 && !IsBlank(*psz); ++psz) {
        if (*psz == ',' && pOp->nParts < kMaxParts) {
            pOp->szParts[pOp->nParts - 1][cch] = 0;
            ++pOp->nParts;
            cch = 0;
        } else if (cch + 1 < kMaxText) {
            pOp->szParts[pOp->nParts - 1][cch++] = *psz;
        }
    }
    pOp->szParts[pOp->nParts - 1][cch] = 0;
    for (unsigned i = pOp->nParts; i < kMaxParts; ++i) pOp->szParts[i][0] = 0;
    return psz;
}

const WCHAR* SkipProgramName(const WCHAR* psz) {
    if (*psz == '"') {
        ++psz;
        while (*psz != 0 && *psz != '"') ++psz;
        if (*psz == '"') ++psz;
    } else {
        while (*psz != 0 && !IsBlank(*psz)) ++psz;
    }
    return psz;
}

bool Is(const WCHAR* psz, const char* pszName) {
    while (*psz != 0 && *psz == static_cast<WCHAR>(*pszName)) {
        ++psz;
        ++pszName;
    }
    return *psz == 0 && *pszName == 0;
}

unsigned long Number(const WCHAR* psz) {
    bool bNegative = *psz == '-';
    if (bNegative) ++psz;
    unsigned long ul = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz) ul = ul * 10 + (*psz - '0');
    return bNegative ? 0 - ul : ul;
}

// ---- The operations ------------------------------------------------------------------------
void AddResult(CLine& line, CQXVss* pVss, BOOL bResult) {
    line.Add(" result=").AddNumber(static_cast<unsigned long>(bResult), 10, 1);
#if !QX_BUILD_STANDALONE
    const DWORD dwCode = pVss->m_Error.GetError();
    line.Add(" error=").AddNumber(dwCode, 16, 8);
    // What a host without the framework's headers reads.
    const DWORD dwAtOffset = *reinterpret_cast<const DWORD*>(reinterpret_cast<const char*>(pVss) +
                                                             QX_OUTCOME_CODE_OFFSET);
    if (dwAtOffset != dwCode) line.Add(" (the code is not at QX_OUTCOME_CODE_OFFSET)");
#else
    (void)pVss;
#endif
}

void AddShadowVolume(CLine& line, CQXVss* pVss, DWORD dwLen) {
    // One more character than offered, to see that nothing is written past it.
    static WCHAR szBuffer[kMaxText + 1] = {};
    if (dwLen > kMaxText) dwLen = kMaxText;
    for (DWORD i = 0; i <= dwLen; ++i) szBuffer[i] = '#';
    AddResult(line, pVss, pVss->GetShadowVolume(szBuffer, dwLen));
    bool bUntouched = true;
    for (DWORD i = 0; i <= dwLen; ++i) bUntouched = bUntouched && szBuffer[i] == '#';
    if (bUntouched) {
        line.Add(" buffer=untouched");
        return;
    }
    const bool bWrittenPast = szBuffer[dwLen] != '#';
    DWORD n = 0;
    while (n < dwLen && szBuffer[n] != 0) ++n;
    line.Add(" device=").AddWide(szBuffer, n);
    if (n == dwLen) line.Add(" (no terminator)");
    if (bWrittenPast) line.Add(" (written past the buffer)");
}

void RunOp(const COp& op, CQXVss*& pVss, CLine& line) {
    const WCHAR* pszName = op.szParts[0];
    line.AddWide(pszName, kMaxText);
    if (Is(pszName, "get")) {
        pVss = GetVSSVista();
        line.Add(pVss != 0 ? " object" : " null");
    } else if (pVss == 0) {
        line.Add(" no object");
    } else if (Is(pszName, "start")) {
        AddResult(line, pVss, pVss->Start(op.szParts[1], static_cast<int>(Number(op.szParts[2]))));
    } else if (Is(pszName, "shadow")) {
        AddShadowVolume(line, pVss, Number(op.szParts[1]));
    } else if (Is(pszName, "expose")) {
        AddResult(line, pVss, pVss->Expose(op.szParts[1]));
    } else if (Is(pszName, "stop")) {
        AddResult(line, pVss, pVss->Stop());
    } else if (Is(pszName, "release")) {
        pVss->Release();
        pVss = 0;
    } else if (Is(pszName, "delete")) {
        delete reinterpret_cast<ITableVss*>(pVss);
        pVss = 0;
#if !QX_BUILD_STANDALONE
    } else if (Is(pszName, "reserved1")) {
        AddResult(line, pVss, pVss->Reserved1());
    } else if (Is(pszName, "reserved2")) {
        AddResult(line, pVss, pVss->Reserved2(Number(op.szParts[1])));
#else
    } else if (Is(pszName, "reserved1") || Is(pszName, "reserved2")) {
        line.Add(" not in this build");
#endif
    } else {
        line.Add(" unknown operation");
    }
}

CLine g_Line;
COp g_Op;

}  // namespace

// The process's entry point: there is no C run-time to call a main.
extern "C" int HostMain(void) {
    CQXVss* pVss = 0;
    const WCHAR* psz = SkipProgramName(GetCommandLineW());
    while ((psz = NextToken(psz, &g_Op)) != 0) {
        RunOp(g_Op, pVss, g_Line);
        g_Line.Print();
    }
    ExitProcess(0);
}
