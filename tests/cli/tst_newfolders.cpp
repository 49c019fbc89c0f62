// Runs on a new station account, where the folders the program writes into
// do not exist yet: several programs started at once all make the same
// folders, and every one of them keeps its record.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>
#include <vector>

#include "program.h"
#include "testmain.h"

class TestNewFolders : public QObject {
    Q_OBJECT

  private slots:
    // Eight headless runs at once into the default results file, whose
    // folders do not exist yet, ten times over: every run ends with its
    // verdict and every record is stored.
    void manyRunsAtOnceIntoAMissingFolder() {
        constexpr int kPrograms = 8;
        constexpr int kRounds = 10;
        for (int round = 0; round < kRounds; ++round) {
            QTemporaryDir home;
            QVERIFY(home.isValid());
            QVERIFY(QDir(home.path()).mkdir("c"));
            const QString db = home.filePath("data/cabletest/results.db");
            QProcessEnvironment env = testsupport::ProgramEnvironment(home.path());
            env.insert("XDG_DATA_HOME", home.filePath("data"));
            std::vector<std::unique_ptr<QProcess>> programs;
            for (int i = 0; i < kPrograms; ++i) {
                programs.push_back(std::make_unique<QProcess>());
                testsupport::Start(
                    *programs.back(), CABLETEST_PROGRAM,
                    {{"--headless", "--simulate=line=instant,wait-scale=0.1", "--items", "none",
                      "--no-sound", "--drive-c", home.filePath("c")},
                     env,
                     home.path()});
            }
            std::vector<testsupport::ProgramResult> results;
            for (auto &program : programs) results.push_back(testsupport::Finish(*program, 180000));
            for (const testsupport::ProgramResult &r : results)
                QVERIFY2(r.ended(0) && r.err.isEmpty(),
                         qPrintable(QString("round %1: ").arg(round) + r.describe()));
            QProcess list;
            list.setProcessEnvironment(env);
            list.start(CABLETEST_PROGRAM,
                       {"results", "--results-db", "sqlite:" + db, "--format", "json"});
            QVERIFY(list.waitForFinished(60000));
            QVERIFY2(list.exitCode() == 0, list.readAllStandardError().constData());
            const QJsonArray runs = QJsonDocument::fromJson(list.readAllStandardOutput()).array();
            QCOMPARE(runs.size(), qsizetype(kPrograms));
        }
    }

    // A station's slot children start one after another, each with the run
    // id its station gave it, while the first of them are already making the
    // new results file: the later ones' check that their id is not stored
    // yet waits for the file to answer instead of refusing the run.
    void slotChildrenCheckTheirIdsWhileTheFileIsMade() {
        constexpr int kPrograms = 8;
        constexpr int kRounds = 6;
        for (int round = 0; round < kRounds; ++round) {
            QTemporaryDir home;
            QVERIFY(home.isValid());
            QVERIFY(QDir(home.path()).mkdir("c"));
            const QString ini = home.filePath("station.ini");
            QFile file(ini);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[slot1]\ndevice=socket:new-1\nconnect=/dev/new-1\n");
            file.close();
            const QString db = home.filePath("results.db");
            const QProcessEnvironment env = testsupport::ProgramEnvironment(home.path());
            std::vector<std::unique_ptr<QProcess>> programs;
            for (int i = 0; i < kPrograms; ++i) {
                programs.push_back(std::make_unique<QProcess>());
                testsupport::Start(
                    *programs.back(), CABLETEST_PROGRAM,
                    {{"--headless", "--slot", "1", "--config", ini, "--run-id",
                      QUuid::createUuid().toString(QUuid::WithoutBraces),
                      "--simulate=line=instant,wait-scale=0.1", "--no-sound", "--results-db",
                      "sqlite:" + db, "--drive-c", home.filePath("c")},
                     env,
                     home.path()});
                QTest::qWait(20 + 40 * (i % 4));  // later ones while earlier ones store
            }
            for (auto &program : programs) {
                const testsupport::ProgramResult r = testsupport::Finish(*program, 180000);
                QVERIFY2(r.ended(0), qPrintable(QString("round %1: ").arg(round) + r.describe()));
            }
        }
    }

    // A folder that truly cannot be made says why, in the system's words.
    void folderThatCannotBeMadeSaysWhy() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(QDir(home.path()).mkdir("c"));
        QFile file(home.filePath("data"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QProcessEnvironment env = testsupport::ProgramEnvironment(home.path());
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        const testsupport::ProgramResult r = testsupport::Run(
            CABLETEST_PROGRAM,
            {{"--headless", "--simulate=line=instant,wait-scale=0.1", "--items", "none", "--no-sound",
              "--drive-c", home.filePath("c")},
             env,
             home.path()},
            180000);
        EXPECT_EXIT(r, 2);
        QVERIFY2(r.err.contains(": cannot create the folder " + home.filePath("data").toUtf8() +
                                ": Not a directory\n"),
                 r.describe().constData());
    }
};

TEST_GUILESS_MAIN(TestNewFolders)
#include "tst_newfolders.moc"
