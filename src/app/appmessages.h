// Every message box of the program goes through here, so that a run without
// a screen, and the tests, can take the message instead of a modal box.
#pragma once

#include <QString>
#include <functional>

class QWidget;

enum class MessageKind {
    Plain,  // text and an OK button, no icon
    Error,  // the application's standard error report: error icon, program title as caption
};

// Shows a modal message box (or hands the message to the sink) and returns
// when it has been dismissed.
void ShowMessage(QWidget *parent, const QString &caption, const QString &text, MessageKind kind);

// Is told of every message, shown or sunk (for the trace of a run).
void SetMessageObserver(std::function<void(const QString &caption, const QString &text)> observer);

// Takes every later message instead of a box; an empty function restores the boxes.
void SetMessageSink(std::function<void(const QString &caption, const QString &text)> sink);
