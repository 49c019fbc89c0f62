// Lets QCOMPARE show two DCBs that differ field by field.
#pragma once

#include <QString>
#include <QTest>

#include "serialapi.h"

namespace plat {

// Found by QTest through argument-dependent lookup.
inline char *toString(const DCB &d) {
    return QTest::toString(QString("%1 bits/s, %2 data bits, parity %3, stop bits code %4, "
                                   "binary %5, parity check %6, CTS flow %7, DSR flow %8, "
                                   "DTR %9, RTS %10")
                               .arg(d.BaudRate)
                               .arg(d.ByteSize)
                               .arg(d.Parity)
                               .arg(d.StopBits)
                               .arg(d.fBinary)
                               .arg(d.fParity)
                               .arg(d.fOutxCtsFlow)
                               .arg(d.fOutxDsrFlow)
                               .arg(d.fDtrControl)
                               .arg(d.fRtsControl));
}

}  // namespace plat
