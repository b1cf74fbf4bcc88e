// The simulated security of kernel objects: users (SIDs), the descriptors a caller builds from
// SDDL, who owns an object and who may open it. Only what a named mapping or event needs: an
// owner and a list of SIDs that are allowed everything.
#include "Internal.h"

#include <cstring>

namespace winsim {
namespace detail {

namespace {

constexpr uint32_t kDescriptorMagic = 0x44535357;  // "WSSD"
// Caps the allow entries a descriptor can hold: ParseSddl fails on a ninth, while NewDescriptor
// silently drops entries past the eighth.
constexpr size_t kMaxAllowed = 8;
constexpr BYTE kSidRevision = 1;
// A SID's sub-authority count byte may not exceed this in either direction of conversion, which
// bounds a binary SID at 8 + 4*15 = 68 bytes.
constexpr BYTE kMaxSubAuthorities = 15;

// What ConvertStringSecurityDescriptorToSecurityDescriptorW and GetSecurityInfo hand out: plain
// memory, freed with LocalFree.
struct DescriptorBlob {
    // SecurityOf checks this together with membership in Allocations, so a pointer that did not
    // come from this code is refused.
    uint32_t magic;
    // Each SID slot holds the binary form from SidBytes, up to 68 bytes, which
    // SECURITY_MAX_SID_SIZE covers. A zero flag means the owner slot is unused.
    uint32_t bHasOwner;
    uint32_t bHasDacl;  // without one (a null DACL) everybody may open the object
    // Number of filled rows of allowed, 0 to kMaxAllowed. A DACL with zero entries lets nobody in,
    // unlike a missing one.
    uint32_t nAllowed;
    BYTE owner[SECURITY_MAX_SID_SIZE];
    BYTE allowed[kMaxAllowed][SECURITY_MAX_SID_SIZE];
};

// "SY", "BA" or a SID's own text.
std::optional<std::u16string> SddlSid(std::u16string_view token) {
    // Only these two SDDL aliases are mapped; any other token must parse as SID text and is
    // returned unchanged.
    if (token == u"SY") return std::u16string(kSystemSid);
    if (token == u"BA") return std::u16string(kAdministratorsSid);
    if (!SidBytes(token)) return std::nullopt;
    return std::u16string(token);
}

// Writes the binary SID into pDest with no size check, so the caller supplies a
// SECURITY_MAX_SID_SIZE slot. On unparsable text nothing is written.
bool PutSid(BYTE* pDest, std::u16string_view text) {
    std::optional<std::vector<BYTE>> bytes = SidBytes(text);
    if (!bytes) return false;
    std::memcpy(pDest, bytes->data(), bytes->size());
    return true;
}

// The SDDL the library writes: [O:<sid>][D:[flags](A;;GA;;;<sid>)...]. Anything else is refused,
// as a descriptor this platform cannot honour must not pass for one it can.
bool ParseSddl(std::u16string_view text, DescriptorBlob& blob) {
    // Scans left to right, with each section consuming its own characters. Sections may repeat, so
    // a later O: overwrites an earlier owner and a second D: appends to the same allowed list.
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, u"O:") == 0) {
            size_t end = text.find(u':', i + 2);
            // The owner token runs up to the character before the next colon, which is the letter
            // of the next section. For "O:BAD:(A;;GA;;;SY)" the colon at 5 gives end 4, so the
            // token is "BA" and scanning resumes at the D.
            end = end == std::u16string_view::npos ? text.size() : end - 1;
            std::optional<std::u16string> sid = SddlSid(text.substr(i + 2, end - i - 2));
            if (!sid || !PutSid(blob.owner, *sid)) return false;
            blob.bHasOwner = 1;
            i = end;
        } else if (text.compare(i, 2, u"D:") == 0) {
            blob.bHasDacl = 1;
            i += 2;
            // Flag letters are accepted in any order and number, so "PAI" and "RRP" both pass;
            // they have no effect on the blob.
            while (i < text.size() && text[i] != u'(') {  // flags: P, AI, AR
                if (text[i] != u'P' && text[i] != u'A' && text[i] != u'I' && text[i] != u'R')
                    return false;
                ++i;
            }
            while (i < text.size() && text[i] == u'(') {
                size_t end = text.find(u')', i);
                if (end == std::u16string_view::npos) return false;
                std::u16string_view ace = text.substr(i + 1, end - i - 1);
                const std::u16string_view kAllowAll = u"A;;GA;;;";
                // Only allow-all ACEs are understood; any other ACE type, flag or right makes the
                // whole string fail.
                if (ace.compare(0, kAllowAll.size(), kAllowAll) != 0) return false;
                std::optional<std::u16string> sid = SddlSid(ace.substr(kAllowAll.size()));
                // A ninth ACE is refused rather than dropped, and duplicate SIDs each take a slot.
                if (!sid || blob.nAllowed == kMaxAllowed ||
                    !PutSid(blob.allowed[blob.nAllowed], *sid))
                    return false;
                ++blob.nAllowed;
                i = end + 1;
            }
        } else {
            // Any stray text between or after sections ends parsing with failure.
            return false;
        }
    }
    // An empty string returns true with nothing set, which SecurityOf then treats as a null DACL.
    return true;
}

// May identity name sid as an object's owner: its own user, or a group it holds.
bool MayOwn(const Identity& identity, const std::u16string& sid) {
    // The same user-or-admin rule that MayAccess applies to allow entries.
    return sid == identity.user || (sid == kAdministratorsSid && identity.bAdmin);
}

}  // namespace

Identity DefaultHostIdentity() {
    return Identity{u"S-1-5-21-3623811015-3361044348-30300820-1013", true};
}

// Parses "S-1-" followed by dash-separated decimal numbers: the first is the 48-bit authority and
// the rest are 32-bit sub-authorities. Empty numbers, trailing dashes and other characters fail.
// For "S-1-5-32-544", numbers is {5, 32, 544}, giving 8 + 4*2 = 16 bytes.
std::optional<std::vector<BYTE>> SidBytes(std::u16string_view text) {
    if (text.compare(0, 4, u"S-1-") != 0) return std::nullopt;
    std::vector<uint64_t> numbers;
    size_t i = 4;
    for (;;) {
        if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return std::nullopt;
        uint64_t value = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
            // Checking after every digit keeps value below 2^48, so multiplying by ten cannot wrap
            // the 64-bit accumulator.
            if (value > 0xFFFFFFFFFFFFull) return std::nullopt;
            ++i;
        }
        numbers.push_back(value);
        if (i == text.size()) break;
        if (text[i] != u'-') return std::nullopt;
        ++i;
    }
    // numbers always holds at least the authority, so this cannot underflow.
    const size_t nSub = numbers.size() - 1;
    if (nSub > kMaxSubAuthorities) return std::nullopt;
    for (size_t n = 1; n < numbers.size(); ++n)
        if (numbers[n] > 0xFFFFFFFFu) return std::nullopt;
    std::vector<BYTE> bytes(8 + 4 * nSub);
    bytes[0] = kSidRevision;
    bytes[1] = static_cast<BYTE>(nSub);
    for (int b = 0; b < 6; ++b)  // the authority is big-endian
        bytes[2 + b] = static_cast<BYTE>(numbers[0] >> (8 * (5 - b)));
    for (size_t n = 0; n < nSub; ++n) {
        const uint32_t sub = static_cast<uint32_t>(numbers[n + 1]);
        std::memcpy(&bytes[8 + 4 * n], &sub, 4);  // sub-authorities are little-endian
    }
    return bytes;
}

// The inverse of SidBytes. It reads as many bytes as the count byte declares, with no bound from
// the caller, so pSid must point at a complete SID.
std::optional<std::u16string> SidText(const void* pSid) {
    if (pSid == nullptr) return std::nullopt;
    const BYTE* p = static_cast<const BYTE*>(pSid);
    if (p[0] != kSidRevision || p[1] > kMaxSubAuthorities) return std::nullopt;
    uint64_t authority = 0;
    for (int b = 0; b < 6; ++b) authority = (authority << 8) | p[2 + b];
    std::string text = "S-1-" + std::to_string(authority);
    for (BYTE n = 0; n < p[1]; ++n) {
        uint32_t sub = 0;
        std::memcpy(&sub, p + 8 + 4 * n, 4);
        text += "-" + std::to_string(sub);
    }
    return Wide(text);
}

// A null DACL admits everyone. Otherwise the caller needs an entry naming its user, or an
// Administrators entry while the caller is an admin.
bool MayAccess(const ObjectSecurity& security, const Identity& caller) {
    if (security.bNullDacl) return true;
    for (const std::u16string& sid : security.allowed) {
        if (sid == caller.user || (sid == kAdministratorsSid && caller.bAdmin)) return true;
    }
    return false;
}

// Turns optional SECURITY_ATTRIBUTES into an object's security. pdwError is written only on
// failure, where nullopt is returned. Without a descriptor, the creator owns the object, and the
// creator, system and Administrators are allowed.
std::optional<ObjectSecurity> SecurityOf(const SECURITY_ATTRIBUTES* lpAttributes,
                                         const Identity& creator, DWORD* pdwError) {
    ObjectSecurity security;
    security.owner = creator.user;
    if (lpAttributes == nullptr || lpAttributes->lpSecurityDescriptor == nullptr) {
        security.allowed = {creator.user, kSystemSid, kAdministratorsSid};
        return security;
    }
    const auto* pBlob = static_cast<const DescriptorBlob*>(lpAttributes->lpSecurityDescriptor);
    // Only pointers known to Allocations that carry the magic are read, so other memory is
    // rejected before its fields are used.
    if (!Allocations().Contains(pBlob) || pBlob->magic != kDescriptorMagic) {
        *pdwError = ERROR_INVALID_SECURITY_DESCR;
        return std::nullopt;
    }
    if (pBlob->bHasOwner) {
        std::optional<std::u16string> owner = SidText(pBlob->owner);
        // A descriptor may name as owner only a SID that MayOwn grants the creator.
        if (!owner || !MayOwn(creator, *owner)) {
            *pdwError = 1307;  // ERROR_INVALID_OWNER
            return std::nullopt;
        }
        security.owner = *owner;
    }
    if (!pBlob->bHasDacl) {
        security.bNullDacl = true;
        return security;
    }
    for (uint32_t n = 0; n < pBlob->nAllowed; ++n)
        security.allowed.push_back(SidText(pBlob->allowed[n]).value_or(u""));
    return security;
}

// The reverse of SecurityOf. Entries that fail to parse or exceed kMaxAllowed are dropped
// silently, and an unparsable owner leaves bHasOwner at 0.
PSECURITY_DESCRIPTOR NewDescriptor(const ObjectSecurity& security, PSID* ppOwner) {
    auto* pBlob = static_cast<DescriptorBlob*>(NewLocalMemory(sizeof(DescriptorBlob)));
    pBlob->magic = kDescriptorMagic;
    pBlob->bHasOwner = PutSid(pBlob->owner, security.owner) ? 1 : 0;
    pBlob->bHasDacl = security.bNullDacl ? 0 : 1;
    for (const std::u16string& sid : security.allowed)
        if (pBlob->nAllowed < kMaxAllowed && PutSid(pBlob->allowed[pBlob->nAllowed], sid))
            ++pBlob->nAllowed;
    // The owner pointer aims inside the blob, so it stays valid only until the descriptor is
    // freed.
    if (ppOwner != nullptr) *ppOwner = pBlob->bHasOwner ? pBlob->owner : nullptr;
    return pBlob;
}

}  // namespace detail
}  // namespace winsim

using namespace winsim;
using namespace winsim::detail;

extern "C" {

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    return Run<BOOL>(Enter("EqualSid", Ptr(pSid1), Ptr(pSid2)), Api::Win32, [&] {
        // Compares the canonical text forms, so two SIDs are equal exactly when revision,
        // authority and every sub-authority match.
        std::optional<std::u16string> a = SidText(pSid1), b = SidText(pSid2);
        if (!a || !b) {
            SetError(ERROR_INVALID_SID);
            return FALSE;
        }
        SetError(ERROR_SUCCESS);
        return *a == *b ? TRUE : FALSE;
    });
}

BOOL WINAPI IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType) {
    return Run<BOOL>(Enter("IsWellKnownSid", Ptr(pSid), WellKnownSidType), Api::Win32, [&] {
        std::optional<std::u16string> text = SidText(pSid);
        // Only LocalSystem and builtin Administrators are recognised; any other type, and an
        // unreadable SID, gives FALSE without setting an error.
        if (!text) return FALSE;
        if (WellKnownSidType == WinLocalSystemSid) return *text == kSystemSid ? TRUE : FALSE;
        if (WellKnownSidType == WinBuiltinAdministratorsSid)
            return *text == kAdministratorsSid ? TRUE : FALSE;
        return FALSE;
    });
}

BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    return Run<BOOL>(Enter("ConvertSidToStringSidW", Ptr(Sid), Ptr(StringSid)), Api::Win32, [&] {
        // The SID is validated before the output pointer, so a bad SID with a null StringSid
        // reports ERROR_INVALID_SID.
        std::optional<std::u16string> text = SidText(Sid);
        if (!text) {
            SetError(ERROR_INVALID_SID);
            return FALSE;
        }
        if (StringSid == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // One extra WCHAR holds the terminator.
        auto* p = static_cast<WCHAR*>(NewLocalMemory((text->size() + 1) * sizeof(WCHAR)));
        CopyCut(p, text->size() + 1, *text);
        *StringSid = p;
        return TRUE;
    });
}

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR* SecurityDescriptor, PULONG SecurityDescriptorSize) {
    return Run<BOOL>(
        Enter("ConvertStringSecurityDescriptorToSecurityDescriptorW", StringSecurityDescriptor,
              StringSDRevision, Ptr(SecurityDescriptor), Ptr(SecurityDescriptorSize)),
        Api::Win32, [&] {
            if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // The revision is checked before parsing, so a malformed string with a wrong revision
            // reports the revision error.
            if (StringSDRevision != SDDL_REVISION_1) {
                SetError(1305);  // ERROR_UNKNOWN_REVISION
                return FALSE;
            }
            // Parsing into a zeroed stack copy means a rejected string allocates nothing, and
            // sections absent from the string leave their flags and count at zero.
            DescriptorBlob blob = {};
            blob.magic = kDescriptorMagic;
            if (!ParseSddl(StringSecurityDescriptor, blob)) {
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            void* p = NewLocalMemory(sizeof(DescriptorBlob));
            std::memcpy(p, &blob, sizeof blob);
            *SecurityDescriptor = p;
            if (SecurityDescriptorSize != nullptr)
                *SecurityDescriptorSize = static_cast<ULONG>(sizeof blob);
            return TRUE;
        });
}

}  // extern "C"
