// A station whose results server takes the connection and never answers:
// a slot's retest limit is counted without holding up the station (its
// timers and other slots go on), the slot says that it counts, and the
// count's verdict follows: slot 1's cable, with two NG runs in this
// station's file, is refused; slot 2's cable is tested.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "../results/records.h"
#include "slotsupervisor.h"
#include "testmain.h"

class TestRetestSlot : public QObject {
    Q_OBJECT

  private slots:
    void slotCountsWithoutHoldingUpTheStation() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        struct Restore {
            QByteArray value;
            ~Restore() {
                if (value.isNull())
                    qunsetenv("XDG_DATA_HOME");
                else
                    qputenv("XDG_DATA_HOME", value);
            }
        } restore{dataHome};
        QTcpServer stalled;
        QVERIFY(stalled.listen(QHostAddress::LocalHost, 0));

        QVERIFY(QDir(dir.path()).mkdir("profiles"));
        {
            QFile f(dir.filePath("profiles/QX.ini"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(
                "[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=1\nsignals=rts\n"
                "retests=2\n");
        }
        supervisor::StationConfig config;
        QString error;
        QVERIFY2(
            results::RecorderConfig::Resolve(
                QString("postgresql://cabletest@127.0.0.1:%1/results").arg(stalled.serverPort()),
                {}, &config.results, &error),
            qPrintable(error));
        QVERIFY(config.results.localPath.startsWith(dir.path()));
        // Two NG full-plan runs of R0001, not yet sent.
        for (int i = 0; i < 2; ++i) {
            testrecords::Spec spec;
            spec.verdict = core::Verdict::NG;
            spec.serial = "R0001";
            spec.station = "A-01";
            spec.started = QDateTime(QDate(2027, 1, 4), QTime(9, 12 + i), Qt::UTC);
            spec.failedItem = 1;
            spec.step = "BaudRate: 9600 bps testing...";
            spec.reason = "received 0 of 512 bytes";
            core::RunRecord r = testrecords::Make(spec);
            r.profile =
                core::ProfileRecord{"QX", "QX7150-USB-A", "3", "", r.imageSha256, {1}, {"rts"}};
            results::Location local;
            local.kind = results::Location::Sqlite;
            local.path = config.results.localPath;
            QVERIFY(QDir().mkpath(QFileInfo(local.path).path()));
            auto db = results::ResultsDb::Open(local, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(db && db->Store(r, {}, &error), qPrintable(error));
        }
        config.program = CABLETEST_PROGRAM;
        config.profilesFolder = dir.filePath("profiles");
        config.profile = "QX";
        config.simulate = true;
        config.settleMs = 0;
        config.runs = 1;
        for (int n : {1, 2}) {
            SlotSettings slot;
            slot.number = n;
            slot.name = QString("Slot %1").arg(n);
            slot.simulate = "line=instant,wait-scale=0.1,usb-serial=R000" + std::to_string(n);
            config.testSlots[n] = slot;
        }
        std::FILE *out = std::fopen(qPrintable(dir.filePath("lines.txt")), "w");
        QVERIFY(out);
        config.out = out;
        // The children store nowhere: only the supervisor's count is looked at.
        config.childArgs = {"--no-sound", "--results-db", "none"};
        auto station = std::make_unique<supervisor::StationSupervisor>(config);
        QSignalSpy faults(station.get(), &supervisor::StationSupervisor::SlotFault);
        QSignalSpy started(station.get(), &supervisor::StationSupervisor::SlotStarted);
        QSignalSpy finished(station.get(), &supervisor::StationSupervisor::Finished);
        QElapsedTimer clock;
        clock.start();
        std::string why;
        QVERIFY2(station->Start(&why), why.c_str());
        // Start comes back at once, each slot saying that it counts.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QStringList counting;
        for (const QList<QVariant> &f : faults) counting << f.value(1).toString();
        QCOMPARE(counting, (QStringList{"checking the retest limit of cable R0001 ...",
                                        "checking the retest limit of cable R0002 ..."}));
        bool fired = false;
        QTimer::singleShot(100, this, [&] { fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(fired, 1000);

        QTRY_VERIFY_WITH_TIMEOUT(faults.size() >= 3, 30000);
        const QString refusal = faults.last().value(1).toString();
        QCOMPARE(faults.last().value(0).toInt(), 1);
        QVERIFY2(refusal.startsWith("Retest limit reached: 2 NG runs since 2027-01-04 ") &&
                     refusal.endsWith(" on station A-01 (this station's runs only: the results "
                                      "server did not answer): send to repair"),
                 qPrintable(refusal));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 30000);
        QCOMPARE(started[0].value(0).toInt(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        station.reset();
        std::fclose(out);
    }
};

TEST_GUILESS_MAIN(TestRetestSlot)
#include "tst_retestslot.moc"
