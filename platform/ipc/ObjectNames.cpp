// System-wide names of the named objects of one home.
#include "platform/ipc/ObjectNames.h"

namespace platform::ipc {

namespace {

const char* KindWord(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Memory: return "mem";
    case ObjectKind::Mutex: return "mutex";
    case ObjectKind::Event: return "event";
    }
    return "obj";
}

bool KeptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two escapes, and "a/b" becomes "a%2Fb".
// '%' is not kept either and turns into "%25", which is why no plain name can imitate an escaped
// one.
std::string EncodeObjectName(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size());
    for (unsigned char c : name) {
        if (KeptAsIs(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
        // Tested after each byte, so an overlong name stops early and the string never grows past
        // 203 characters (200 plus one escape).
        if (encoded.size() > kMaxEncodedNameLength) return {};
    }
    // "." and ".." would name directories, not files.
    if (encoded == "." || encoded == "..") encoded = encoded == "." ? "%2E" : "%2E%2E";
    return encoded;
}

LONG MakeObjectNames(ObjectKind kind, std::string_view name, const std::string& home,
                     const std::string& instanceId, ObjectNames& out) {
    const std::string encoded = EncodeObjectName(name);
    if (encoded.empty()) return ERROR_INVALID_NAME;
    const std::string kindWord = KindWord(kind);
    out.shmName = "/pelorin." + instanceId + "." + kindWord + "." + encoded;
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    out.runDir = base + "/run";
    // The ".lock" ending matters: GuardPathFor rebuilds the guard path from this one by swapping
    // the suffix, so both lines must keep the same stem.
    out.lockPath = out.runDir + "/" + kindWord + "." + encoded + ".lock";
    out.guardPath = out.runDir + "/" + kindWord + "." + encoded + ".guard";
    return ERROR_SUCCESS;
}

}  // namespace platform::ipc
