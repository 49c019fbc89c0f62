// The one way a program logs an event of the audit trail: stored in the
// local results file at once, sent on to the server with the records.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>

#include "auditevent.h"
#include "recorder.h"

namespace run {

// Where this program's events go and whose they are, set once at start-up
// (the station's name, its results place; the slot of a slot's child).
struct AuditContext {
    results::RecorderConfig config;
    std::string station;
    int slot = 0;
    // Called after each event stored (a window kicks its forwarder).
    std::function<void()> stored;
};
void SetAuditContext(AuditContext context);

// The engineer who unlocked the station or the operator who signed in, whom
// the events name from now on; empty when nobody is signed in (the events
// then name the Unix user this program runs as).
void SetAuditSignedIn(const std::string &user);

// The user an event names now: the one signed in, else the Unix user.
std::string AuditUser();

// SHA-256 of an expected image as lower-case hex, the form events give it
// in: of the content text the write and the compare read
// (core::ContentText); empty for an empty text (no image).
std::string ImageSha256(const std::string &contentText);

// Stores `event`, filling what the caller left empty: a new event id, the
// time (now), the user (AuditUser()), and the station and slot of the
// context. True when it is durable (or nothing is stored: --results-db
// none); else false after one line on standard error, "cabletest: audit
// event KIND not stored: REASON", which is also put in *error for a window
// to show. The first form goes where SetAuditContext() said (an event
// logged before it fails, said as above); the second where `config` says.
bool LogAuditEvent(core::AuditEvent event, QString *error = nullptr);
bool LogAuditEvent(const results::RecorderConfig &config, core::AuditEvent event,
                   QString *error = nullptr);

}  // namespace run
