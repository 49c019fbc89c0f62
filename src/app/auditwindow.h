// The audit trail's events from the windows.
#pragma once

#include <string>

#include "auditevent.h"
#include "profile.h"

class QWidget;

// Logs `event` (run::LogAuditEvent: the program's station, slot and user);
// a failure is said on standard error and, where `parent` is shown, in a
// message box as well.
void LogWindowEvent(QWidget *parent, core::AuditEvent event);

// A profile chosen in place of `before` (empty: none): the names, and the
// part number, revision and SHA-256 of the profile file as the detail.
core::AuditEvent ProfileChosenEvent(const std::string &before, const core::Profile &chosen);

// An event of `kind` with its old and new values and detail.
core::AuditEvent MakeAuditEvent(core::AuditKind kind, std::string oldValue, std::string newValue,
                                std::string detail = {});
