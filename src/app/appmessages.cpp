/*
 * Routes a message to an optional observer, then to a replaceable sink or, where none is set, a
 * modal Qt message box. Both hooks are empty until their setters store one, and ShowMessage looks
 * them up afresh at each call.
 */
#include "appmessages.h"

#include <QApplication>
#include <QMessageBox>

namespace {
std::function<void(const QString &, const QString &)> &Sink() {
    static std::function<void(const QString &, const QString &)> sink;
    return sink;
}
std::function<void(const QString &, const QString &)> &Observer() {
    static std::function<void(const QString &, const QString &)> observer;
    return observer;
}
}  // namespace

void ShowMessage(QWidget *parent, const QString &caption, const QString &text, MessageKind kind) {
    // The observer comes first, because the sink branch returns early and a box blocks.
    if (Observer()) Observer()(caption, text);
    if (Sink()) {
        Sink()(caption, text);
        return;
    }
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    caption, text, QMessageBox::Ok, parent);
    box.exec();
}

void SetMessageSink(std::function<void(const QString &, const QString &)> sink) {
    Sink() = std::move(sink);
}

void SetMessageObserver(std::function<void(const QString &, const QString &)> observer) {
    Observer() = std::move(observer);
}
