// The audit trail's events from the windows.
#pragma once

#include <string>

#include "auditevent.h"

class QWidget;

// Logs `event` (run::LogAuditEvent: the program's station, slot and user);
// a failure is said on standard error and, where `parent` is shown, in a
// message box as well.
void LogWindowEvent(QWidget *parent, core::AuditEvent event);

// An event of `kind` with its old and new values and detail.
core::AuditEvent MakeAuditEvent(core::AuditKind kind, std::string oldValue, std::string newValue,
                                std::string detail = {});
