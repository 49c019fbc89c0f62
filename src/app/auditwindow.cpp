#include "auditwindow.h"

#include <QApplication>
#include <QWidget>

#include "appmessages.h"
#include "auditlog.h"

void LogWindowEvent(QWidget *parent, core::AuditEvent event) {
    QString error;
    if (run::LogAuditEvent(std::move(event), &error)) return;
    if (parent && parent->isVisible())
        ShowMessage(parent, QApplication::applicationName(), error, MessageKind::Error);
}

core::AuditEvent ProfileChosenEvent(const std::string &before, const core::Profile &chosen) {
    return MakeAuditEvent(
        core::AuditKind::ProfileChosen, before, chosen.name,
        chosen.partNumber + " rev " + chosen.revision + ", sha256 " + chosen.fileSha256);
}

core::AuditEvent MakeAuditEvent(core::AuditKind kind, std::string oldValue, std::string newValue,
                                std::string detail) {
    core::AuditEvent e;
    e.kind = kind;
    e.oldValue = std::move(oldValue);
    e.newValue = std::move(newValue);
    e.detail = std::move(detail);
    return e;
}
