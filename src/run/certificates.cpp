#include "certificates.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>

#include "exitcodes.h"

namespace run {

namespace {

// Why a maker that has ended made nothing; empty when it made its page.
QString FailureOf(QProcess &process) {
    if (process.exitStatus() == QProcess::CrashExit) return "its maker crashed";
    if (process.exitCode() == 0) return {};
    // Its own error line, without the program's and the command's names.
    QString reason;
    for (const QByteArray &line : process.readAllStandardError().split('\n'))
        if (!line.trimmed().isEmpty()) reason = QString::fromUtf8(line.trimmed());
    for (const QString &prefix :
         {QString(core::kErrorLinePrefix) + "results: ", QString(core::kErrorLinePrefix)})
        if (reason.startsWith(prefix)) reason.remove(0, prefix.size());
    return reason.isEmpty() ? QString("its maker ended with status %1").arg(process.exitCode())
                            : reason;
}

}  // namespace

QString CertificateFailure(const QString &runId, const QString &reason) {
    return QString("the certificate of run %1 was not made: %2").arg(runId, reason);
}

CertificateMaker::CertificateMaker(QString program, QString folder, QString resultsDb, Say say,
                                   int boundMs, QObject *parent)
    : QObject(parent),
      program_(std::move(program)),
      folder_(std::move(folder)),
      resultsDb_(std::move(resultsDb)),
      say_(std::move(say)),
      boundMs_(boundMs) {
    // "--out DIR/" names a folder even before it exists.
    if (!folder_.endsWith('/')) folder_ += '/';
}

CertificateMaker::~CertificateMaker() {
    Finish(0);
}

void CertificateMaker::Make(const QString &runId) {
    auto *process = new QProcess(this);
    auto *bound = new QTimer(this);
    makers_.push_back({runId, process, bound});
    process->setProgram(program_);
    process->setArguments(
        {"results", "--results-db", resultsDb_, "--certificate", runId, "--out", folder_});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        // Never outlives the program, however the program ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
    });
    connect(process, &QProcess::finished, this,
            [this, process] { Ended(process, FailureOf(*process)); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            Ended(process, QString("cannot start %1: %2").arg(program_, process->errorString()));
    });
    bound->setSingleShot(true);
    // Ended() stops it, its end unheard: the end of a killed maker is no
    // crash of its own.
    connect(bound, &QTimer::timeout, this, [this, process] {
        Ended(process, QString("not made within %1 s").arg(boundMs_ / 1000.0));
    });
    bound->start(boundMs_);
    process->start();
}

void CertificateMaker::Ended(QProcess *process, const QString &failure) {
    const auto it = std::find_if(makers_.begin(), makers_.end(),
                                 [process](const Maker &m) { return m.process == process; });
    if (it == makers_.end()) return;  // said already (a bound, then its end)
    const Maker maker = *it;
    makers_.erase(it);
    maker.bound->stop();
    maker.bound->deleteLater();
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
    if (!failure.isEmpty() && say_) say_(CertificateFailure(maker.runId, failure));
}

void CertificateMaker::Finish(int ms) {
    QElapsedTimer t;
    t.start();
    while (!makers_.empty()) {
        QProcess *process = makers_.front().process;
        const qint64 left = ms - t.elapsed();
        if (left > 0 && process->state() != QProcess::NotRunning)
            process->waitForFinished(int(left));
        // waitForFinished() has told its end to Ended() already, unless it
        // never started.
        if (makers_.empty() || makers_.front().process != process) continue;
        Ended(process, process->state() == QProcess::NotRunning
                           ? FailureOf(*process)
                           : QString("stopped as the program ended, before it was made"));
    }
}

}  // namespace run
