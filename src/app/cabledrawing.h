// A drawing of the cable between the device port and the connect port: the
// data wires both ways and the six modem-signal paths, each from the output
// that drives it to the input that reads it, coloured by what a run found.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QString>
#include <QWidget>
#include <array>

#include "cablepaths.h"

class TCableDrawing : public QWidget {
    Q_OBJECT
  public:
    explicit TCableDrawing(QWidget *parent = nullptr);

    // The port names shown on the two ends ("COM3", "COM1"); empty names are
    // left out.
    void SetPorts(const QString &devicePort, const QString &connectPort);
    void SetStates(const std::array<core::PathState, core::kCablePathCount> &states);

    core::PathState State(core::CablePath path) const { return States[int(path)]; }
    static QColor StateColor(core::PathState state);
    QColor PathColor(core::CablePath path) const { return StateColor(State(path)); }
    // Where the wire of `path` is drawn, in widget coordinates, from its
    // output pin to its input pin.
    QPainterPath Route(core::CablePath path) const;
    // Why no single path is at fault (core::CableNote), drawn where the
    // broken paths would be named; empty for none.
    void SetNote(const QString &note);
    // The line under the drawing that names the broken paths, or empty.
    QString BrokenText() const;
    // The note as the drawing shows it ("The device went away ..."), or empty.
    QString NoteText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QRectF BoxRect(core::CableEnd end) const;
    QPointF Pin(core::CableEnd end, core::Line pin) const;
    int PinRowHeight() const;

    std::array<core::PathState, core::kCablePathCount> States{};
    QString DevicePort, ConnectPort, Note;
};
