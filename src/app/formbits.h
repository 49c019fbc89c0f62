// What every window of the program draws and says alike: the forms' face at
// a pixel size, and the conversion of the lower layers' texts.
#pragma once

#include <QFont>
#include <QString>
#include <string>

// The forms' face at `pixels`; where the system has no such face, a sans
// serif one stands in for it.
inline QFont FormFont(int pixels, bool bold = false) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// A text of the lower layers (UTF-8) as the windows show it.
inline QString Q(const std::string &text) { return QString::fromStdString(text); }
