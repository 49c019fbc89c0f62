// The in-process cost of a certificate: lays out and writes N certificates
// of the tests' record (certrecord.h) and prints the median time of one.
//   certificate_bench [N] [FOLDER]
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "certificate.h"
#include "certrecord.h"

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    const QString folder = argc > 2 ? argv[2] : QDir::tempPath();
    const core::RunRecord record = CertRecord();
    std::vector<double> layout, written;
    for (int i = 0; i < n + 1; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray pdf = certificate::Pdf(record);
        const double laid = t.nsecsElapsed() / 1e6;
        t.start();
        QString path, error;
        if (!certificate::WriteInto(record, folder, &path, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        if (i == 0) continue;  // the first loads the fonts
        layout.push_back(laid);
        written.push_back(t.nsecsElapsed() / 1e6);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "laid out: %.2f ms; laid out and written through QSaveFile: %.2f ms (median of %d)\n",
        median(layout), median(written), n);
    return 0;
}
