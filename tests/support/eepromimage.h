// An EEPROM image in the text form an operator writes ("00 1F ... " with a
// CR LF after each 16 bytes), made here on its own so that the program's
// reader is checked against it and not against the program's own writer.
#pragma once

#include <QByteArray>

namespace testsupport {

inline QByteArray HexText(const QByteArray &image) {
    QByteArray text;
    for (int i = 0; i < image.size(); ++i) {
        text += image.mid(i, 1).toHex().toUpper() + ' ';
        if (i % 16 == 15) text += "\r\n";
    }
    return text;
}

}  // namespace testsupport
