// The retest limit counted on a results server that takes the connection
// and never answers: the one-pair window goes on answering while it counts
// (a second Start is the same Start, a Stop ends the count at once), and
// the count's verdict follows: the run when the cable may be tested, the
// refusal when this station's own runs reach the limit.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "../results/records.h"
#include "appmessages.h"
#include "frmMain.h"
#include "frmRom.h"
#include "profile.h"
#include "retestlimit.h"
#include "simcable.h"
#include "testmain.h"

class TestRetestCheck : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm1> form;
    QTcpServer stalled;
    QStringList boxes;
    QByteArray dataHome;

    static core::Profile Profile() {
        core::Profile p;
        p.name = "QX";
        p.partNumber = "QX7150-USB-A";
        p.revision = "3";
        p.items = {1};
        p.signalRows = {"rts"};
        p.retests = 2;
        return p;
    }

    // A window on a cable with serial number R0001 whose runs are stored
    // through the stalled server, with this station's file in `dir`.
    void open() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1,usb-serial=R0001");
        form = std::make_unique<TForm1>();
        QString error;
        QVERIFY2(
            results::RecorderConfig::Resolve(
                QString("postgresql://cabletest@127.0.0.1:%1/results").arg(stalled.serverPort()),
                {}, &form->ResultsConfig, &error),
            qPrintable(error));
        QVERIFY(form->ResultsConfig.localPath.startsWith(dir->path()));
        form->RetestChecker->SetProgram(CABLETEST_PROGRAM);
        form->UseProfile(Profile());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // The count's own run finds this station's file where the window does.
        dataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dir->path().toUtf8());
        QVERIFY(stalled.listen(QHostAddress::LocalHost, 0));
        boxes.clear();
        SetMessageSink([this](const QString &, const QString &text) { boxes << text; });
    }
    void cleanup() {
        if (form) delete form->RomWriter;
        form.reset();
        stalled.close();
        SetMessageSink({});
        if (dataHome.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", dataHome);
        dir.reset();
    }

    void windowAnswersWhileTheLimitIsCounted() {
        open();
        if (QTest::currentTestFailed()) return;
        QSignalSpy progress(form->pbarTotal, &QProgressBar::valueChanged);
        QVERIFY(!form->RunTests());
        QVERIFY(form->RetestChecker->Running());
        QCOMPARE(form->sbResult->currentMessage(), "Checking the retest limit of cable R0001 ...");
        // The event loop runs: a timer fires on time, a second Start is
        // answered (and starts nothing more).
        QElapsedTimer clock;
        clock.start();
        bool fired = false;
        QTimer::singleShot(100, this, [&] { fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(fired, 1000);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!form->RunTests());
        QVERIFY(form->RetestChecker->Running());
        QCOMPARE(progress.count(), 0);
        QVERIFY(!form->btnStart->isEnabled());
        QVERIFY(form->btnStop->isEnabled());

        // Stop ends the count at once; nothing runs, nothing is refused.
        clock.restart();
        QTest::mouseClick(form->btnStop, Qt::LeftButton);
        QVERIFY(clock.elapsed() < 1500);
        QVERIFY(!form->RetestChecker->Running());
        QCOMPARE(form->sbResult->currentMessage(), core::kPressStartText);
        QVERIFY(form->btnStart->isEnabled());
        QVERIFY(!form->btnStop->isEnabled());
        QTest::qWait(200);
        QCOMPARE(progress.count(), 0);
        QVERIFY(boxes.isEmpty());

        // Counted to its end: the server does not answer, this station's
        // file holds no NG run of the cable, so the run goes ahead.
        QVERIFY(!form->RunTests());
        QTRY_VERIFY_WITH_TIMEOUT(progress.count() > 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->Running(), 30000);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));

        // Closing the window during a count ends it at once too.
        QVERIFY(!form->RunTests());
        QVERIFY(form->RetestChecker->Running());
        clock.restart();
        form->close();
        QVERIFY(clock.elapsed() < 1500);
        QVERIFY(!form->RetestChecker->Running());
        QVERIFY(boxes.isEmpty());
    }

    void refusalFollowsTheCount() {
        // Two NG full-plan runs of the cable on this station, not yet sent.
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
            local.path = results::DefaultSqlitePath();
            QVERIFY(QDir().mkpath(QFileInfo(local.path).path()));
            QString error;
            auto db = results::ResultsDb::Open(local, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(db && db->Store(r, {}, &error), qPrintable(error));
        }
        open();
        if (QTest::currentTestFailed()) return;
        QSignalSpy progress(form->pbarTotal, &QProgressBar::valueChanged);
        QVERIFY(!form->RunTests());
        QVERIFY(form->RetestChecker->Running());
        QVERIFY(boxes.isEmpty());  // not before the count answers
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 30000);
        QCOMPARE(boxes.size(), qsizetype(1));
        QVERIFY2(QRegularExpression(
                     "^Retest limit reached: 2 NG runs since 2027-01-04 \\d\\d:\\d\\d on station "
                     "A-01 \\(this station's runs only: the results server did not answer\\): "
                     "send to repair$")
                     .match(boxes[0])
                     .hasMatch(),
                 qPrintable(boxes[0]));
        QCOMPARE(progress.count(), 0);
        QVERIFY(!form->Running());
        QCOMPARE(form->sbResult->currentMessage(), core::kPressStartText);
        QVERIFY(form->btnStart->isEnabled());
    }
};

TEST_MAIN(TestRetestCheck)
#include "tst_retestcheck.moc"
