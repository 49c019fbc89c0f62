// A run's certificate: one A4 page of PDF/A-1b with the station, slot,
// operator, profile, times, every item with its measurements and limits, the
// verdict, and a QR code of the run's id. Laying it out needs a
// QGuiApplication (its fonts): a run without a window has one made for it by
// `cabletest results --certificate` (see run/certificates.h).
#pragma once

#include <QByteArray>
#include <QString>

#include "runrecord.h"

namespace certificate {

// "QX00012345_20270104-145501_OK.pdf": the cable's serial number (the
// label's, else the chip's, else "run-" and the first 8 characters of the run
// id), the local start time and the verdict. Any character of the serial
// number other than a letter, digit or '-' becomes '-', so that text from a
// label or a chip never names another folder or an odd file.
QString FileName(const core::RunRecord &record);

// The page as PDF bytes.
QByteArray Pdf(const core::RunRecord &record);

// Writes Pdf(record) to `path` through QSaveFile (the old file stays whole
// until the new one is complete). False with one line in *error.
bool Write(const core::RunRecord &record, const QString &path, QString *error);

// Writes it into folder `dir` (made when missing) under FileName(); *path
// gets the file written.
bool WriteInto(const core::RunRecord &record, const QString &dir, QString *path, QString *error);

// The modules of `text`'s QR code (error correction M), row by row, `width`
// per row; true is dark. Empty when the text cannot be encoded.
struct QrCode {
    int width = 0;
    std::vector<bool> modules;
};
QrCode EncodeQr(const QString &text);

}  // namespace certificate
