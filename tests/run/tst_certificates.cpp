// The short runs that make certificates without a window, with a stand-in
// for the program (a script that answers as the results command would, or
// not at all): each failure is one line with the run's id and the reason,
// a maker that hangs is stopped at its bound, and none outlives Finish().
#include <signal.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "certificates.h"
#include "testmain.h"

namespace {

// A stand-in program in `dir` that runs `body` (sh) with the arguments it
// was given.
QString CertsProgram(const QTemporaryDir &dir, const QString &name, const QByteArray &body) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write("#!/bin/sh\n" + body + "\n");
    f.close();
    f.setPermissions(f.permissions() | QFile::ExeOwner);
    return path;
}

}  // namespace

class TstCertificates : public QObject {
    Q_OBJECT

  private slots:
    void eachFailureIsOneLineWithTheRunAndTheReason_data();
    void eachFailureIsOneLineWithTheRunAndTheReason();
    void aHangingMakerIsStoppedAtItsBound();
    void finishStopsWhatIsStillBeingMade();
};

void TstCertificates::eachFailureIsOneLineWithTheRunAndTheReason_data() {
    QTest::addColumn<QByteArray>("body");  // empty: no such program
    QTest::addColumn<QString>("said");     // empty: nothing
    QTest::newRow("made") << QByteArray("echo \"$@\" > \"$(dirname \"$0\")/args\"") << QString();
    QTest::newRow("its own reason, without the program's name")
        << QByteArray(
               "echo 'a Qt warning' >&2; echo 'cabletest: results: no run R1 in "
               "sqlite:/x.db' >&2; exit 2")
        << "the certificate of run R1 was not made: no run R1 in sqlite:/x.db";
    QTest::newRow("silent failure") << QByteArray("exit 3")
                                    << "the certificate of run R1 was not made: its maker ended "
                                       "with status 3";
    QTest::newRow("crash") << QByteArray("kill -SEGV $$")
                           << "the certificate of run R1 was not made: its maker crashed";
    QTest::newRow("no program") << QByteArray()
                                << "the certificate of run R1 was not made: cannot start";
}

void TstCertificates::eachFailureIsOneLineWithTheRunAndTheReason() {
    QFETCH(QByteArray, body);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString program =
        body.isEmpty() ? dir.filePath("missing") : CertsProgram(dir, "maker", body);
    QStringList lines;
    run::CertificateMaker maker(program, dir.filePath("certs"), "sqlite:/x.db",
                                [&](const QString &text) { lines << text; });
    maker.Make("R1");
    QTRY_COMPARE_WITH_TIMEOUT(maker.Running(), 0, 10000);
    if (said.isEmpty()) {
        QCOMPARE(lines, QStringList());
        // The command it runs: the stored run, into the folder under its
        // own name.
        QFile args(dir.filePath("args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll().trimmed(),
                 "results --results-db sqlite:/x.db --certificate R1 --out " +
                     dir.filePath("certs/").toUtf8());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(said), qPrintable(lines[0]));
    }
}

void TstCertificates::aHangingMakerIsStoppedAtItsBound() {
    QTemporaryDir dir;
    const QString program =
        CertsProgram(dir, "hang", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60");
    QStringList lines;
    run::CertificateMaker maker(
        program, dir.path(), "sqlite:/x.db", [&](const QString &text) { lines << text; }, 300);
    maker.Make("R2");
    QTRY_COMPARE_WITH_TIMEOUT(maker.Running(), 0, 5000);
    QCOMPARE(lines, QStringList{"the certificate of run R2 was not made: not made within 0.3 s"});
    QFile pid(dir.filePath("pid"));
    QVERIFY(pid.open(QIODevice::ReadOnly));
    QCOMPARE(::kill(pid.readAll().trimmed().toInt(), 0), -1);  // gone, and reaped
}

void TstCertificates::finishStopsWhatIsStillBeingMade() {
    QTemporaryDir dir;
    const QString program =
        CertsProgram(dir, "slow", "echo $$ >> \"$(dirname \"$0\")/pids\"; exec sleep 60");
    QStringList lines;
    {
        run::CertificateMaker maker(program, dir.path(), "sqlite:/x.db",
                                    [&](const QString &text) { lines << text; });
        maker.Make("R3");
        maker.Make("R4");
        QTRY_VERIFY(QFile(dir.filePath("pids")).size() > 0 &&
                    QFile(dir.filePath("pids")).size() >= 2 * 2);
        maker.Finish(200);
        QCOMPARE(maker.Running(), 0);
    }
    QCOMPARE(lines,
             (QStringList{"the certificate of run R3 was not made: stopped as the program ended, "
                          "before it was made",
                          "the certificate of run R4 was not made: stopped as the program ended, "
                          "before it was made"}));
    QFile pids(dir.filePath("pids"));
    QVERIFY(pids.open(QIODevice::ReadOnly));
    for (const QByteArray &pid : pids.readAll().split('\n'))
        if (!pid.isEmpty()) QCOMPARE(::kill(pid.toInt(), 0), -1);
}

TEST_GUILESS_MAIN(TstCertificates)
#include "tst_certificates.moc"
