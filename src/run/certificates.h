// Each run's certificate made in a short run of the program's own
// `results --certificate RUN-ID --out FOLDER/` once the run's record is
// stored: laying a page out needs a QGuiApplication, which a run without a
// window and a slot's child must not have (they load no platform plugin).
// A certificate never holds up or changes a run's verdict: its failure is
// one line said through `say`.
#pragma once

#include <QObject>
#include <QString>
#include <vector>

#include "report.h"

class QProcess;
class QTimer;

namespace run {

class CertificateMaker : public QObject {
  public:
    // How long one certificate may take before its maker is stopped.
    static constexpr int kBoundMs = 10000;

    // `program`: this program; `folder`: where the certificates go;
    // `resultsDb`: the database the runs are read from ("sqlite:PATH");
    // `boundMs`: how long one may take.
    CertificateMaker(QString program, QString folder, QString resultsDb, Say say,
                     int boundMs = kBoundMs, QObject *parent = nullptr);
    // Finish(0): nothing made goes on after its program.
    ~CertificateMaker() override;
    CertificateMaker(const CertificateMaker &) = delete;
    CertificateMaker &operator=(const CertificateMaker &) = delete;

    // Starts making the certificate of stored run `runId`.
    void Make(const QString &runId);
    // Waits up to `ms` for the certificates still being made, then stops
    // the rest; each one not made is said.
    void Finish(int ms);
    int Running() const { return int(makers_.size()); }

  private:
    struct Maker {
        QString runId;
        QProcess *process;
        QTimer *bound;
    };
    QString program_, folder_, resultsDb_;
    Say say_;
    int boundMs_;
    std::vector<Maker> makers_;
    // The maker of `process` has ended: says why when it failed, forgets it.
    void Ended(QProcess *process, const QString &failure = {});
};

// The one line said when the certificate of `runId` was not made.
QString CertificateFailure(const QString &runId, const QString &reason);

}  // namespace run
