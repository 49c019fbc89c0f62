// What changes the meaning of an OK, as the audit trail keeps it: a profile
// chosen, the station unlocked or locked, a binding or the expected image
// changed, a product refused, a retest limit lifted. Each is stored in the
// results database beside the runs and forwarded with them.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace core {

enum class AuditKind {
    ProfileChosen,   // old and new: profile names
    Unlocked,        // new: the engineer
    Locked,          // old: the engineer, or why the unlock ended
    UnlockFailed,    // new: the user name tried; detail: the reason (never the password)
    BindingChanged,  // old and new: the binding texts; detail: the COM name or slot end
    ImageLoaded,     // old and new: the expected image's SHA-256; detail: the file
    ImageEdited,     // old and new: SHA-256
    ImageWritten,    // new: SHA-256 written to the cable's EEPROM
    StationSaved,    // detail: the station file
    WrongProduct,    // old: the profile's USB id; new: the cable's
    RetestReleased,  // new: the serial number; detail: the reason
    SignedIn,        // new: the operator
    SignedOut,       // old: the operator
    ReleaseFailed,   // old: the user name tried; new: the serial number; detail: the reason
};

struct AuditKindName {
    AuditKind kind;
    const char *name;  // in the database, the command's --kind and its output
};
inline constexpr std::array<AuditKindName, 14> kAuditKinds{{
    {AuditKind::ProfileChosen, "profile"},
    {AuditKind::Unlocked, "unlock"},
    {AuditKind::Locked, "lock"},
    {AuditKind::UnlockFailed, "unlock-failed"},
    {AuditKind::BindingChanged, "binding"},
    {AuditKind::ImageLoaded, "image-loaded"},
    {AuditKind::ImageEdited, "image-edited"},
    {AuditKind::ImageWritten, "image-written"},
    {AuditKind::StationSaved, "station-saved"},
    {AuditKind::WrongProduct, "wrong-product"},
    {AuditKind::RetestReleased, "retest-released"},
    {AuditKind::SignedIn, "sign-in"},
    {AuditKind::SignedOut, "sign-out"},
    {AuditKind::ReleaseFailed, "release-failed"},
}};

inline const char *AuditKindText(AuditKind kind) {
    for (const AuditKindName &k : kAuditKinds)
        if (k.kind == kind) return k.name;
    return "?";
}
inline bool ParseAuditKind(std::string_view name, AuditKind *kind) {
    for (const AuditKindName &k : kAuditKinds)
        if (name == k.name) {
            *kind = k.kind;
            return true;
        }
    return false;
}

struct AuditEvent {
    std::string eventId;  // a UUID, so that forwarding never doubles one
    std::chrono::system_clock::time_point time;
    std::string station;  // [station] name
    int slot = 0;         // 0: the station as a whole, or a one-pair station
    std::string user;     // the engineer or operator signed in, else the Unix user
    AuditKind kind = AuditKind::ProfileChosen;
    std::string oldValue, newValue;
    std::string detail;
};

}  // namespace core
