// The station window with a real supervisor on simulated cables: each slot's
// run is carried out by the program itself in a child process, and the tiles
// follow. Tiles for every slot, auto-start on plug-in with verdicts on the
// tiles and today's counts, a tile's Stop, a child killed mid-run, Escape
// with its question, and Exit.
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "auditlog.h"
#include "eepromimage.h"
#include "frmProfiles.h"
#include "frmResults.h"
#include "frmRom.h"
#include "resultsdb.h"
#include "slotsupervisor.h"
#include "stationlock.h"
#include "stationtiles.h"
#include "testmain.h"
#include "testplan.h"

namespace {

// Quick runs; the cable stays in its socket a minute after the verdict, so
// the verdict stays on the tile.
const char kQuick[] = "line=instant,wait-scale=0.1,cycle=60000:0";
// Runs of about 3 s: time for a Stop or a kill to land mid-run.
const char kSlow[] = "line=instant,cycle=60000:0";

}  // namespace

class TestStationTiles : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    int stations = 0;
    std::FILE *trace = nullptr;
    std::unique_ptr<supervisor::StationSupervisor> station;
    std::unique_ptr<TStationTiles> window;
    results::Location db;

    // A supervisor and its window over `slotSwitches` (number to simulate=),
    // started; `more` ends the station file's groups before the slots', and
    // `childArgs` go to every run.
    void Open(const std::map<int, QString> &slotSwitches, const QByteArray &more = {},
              const QStringList &childArgs = {}) {
        ++stations;
        db.kind = results::Location::Sqlite;
        db.path = dir.filePath(QString("results-%1.db").arg(stations));
        const QString config = dir.filePath(QString("station-%1.ini").arg(stations));
        QByteArray text = "[station]\nsettle_ms=0\n" + more;
        supervisor::StationConfig c;
        for (const auto &[n, switches] : slotSwitches) {
            SlotSettings s;
            s.number = n;
            s.name = QString("Slot %1").arg(n);
            // Each slot's cables have serial numbers of their own, as real ones do.
            s.simulate = (switches.contains("usb-serial=")
                              ? switches
                              : switches + QString(",usb-serial=%1%2").arg(QChar('A' + n)).arg(10001))
                             .toStdString();
            c.testSlots[n] = s;
            text += QString("[slot%1]\ndevice=/dev/ttyS%2\nconnect=/dev/ttyS%3\nsimulate=%4\n")
                        .arg(n)
                        .arg(2 * n + 10)
                        .arg(2 * n + 11)
                        .arg(QString::fromStdString(s.simulate))
                        .toUtf8();
        }
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        c.program = CABLETEST_PROGRAM;
        c.childArgs = QStringList{"--config", config, "--results-db", "sqlite:" + db.path,
                                  "--no-sound"} +
                      childArgs;
        c.simulate = true;
        c.settleMs = 0;
        c.out = std::fopen("/dev/null", "w");
        trace = std::fopen(qPrintable(dir.filePath(QString("trace-%1.jsonl").arg(stations))), "w");
        c.trace = trace;
        c.results.target = db;
        c.results.localPath = db.path;
        c.recordBase.station = "tiles";
        // The window's audit events go beside the runs, as the program has them.
        run::SetAuditContext({c.results, "tiles", 0, {}});
        station = std::make_unique<supervisor::StationSupervisor>(c);
        window = std::make_unique<TStationTiles>(*station, c.testSlots, c.childArgs, db, db, true);
        std::string error;
        QVERIFY2(station->Start(&error), error.c_str());
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    // Exit, as File > Exit: every child has ended and is recorded when the
    // loop is left.
    void Close() {
        if (!window) return;
        bool finished = false;
        connect(station.get(), &supervisor::StationSupervisor::Finished, this, [&] { finished = true; });
        window->Exit1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
        QCOMPARE(station->RunningCount(), 0);
        window.reset();
        station.reset();
        std::fclose(trace);
        trace = nullptr;
    }

    QList<QJsonObject> Starts() const {
        QList<QJsonObject> starts;
        QFile file(dir.filePath(QString("trace-%1.jsonl").arg(stations)));
        if (!file.open(QIODevice::ReadOnly)) return starts;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject e = QJsonDocument::fromJson(line).object();
            if (e["ev"] == "slot" && e["state"] == "started") starts << e;
        }
        return starts;
    }

    std::vector<results::RunRow> Stored(std::optional<int> slot = {}) {
        QString error;
        auto reader = results::ResultsDb::Open(db, results::ResultsDb::Mode::ReadOnly, &error);
        std::vector<results::RunRow> rows;
        results::Filter filter;
        filter.slot = slot;
        if (!reader || !reader->ListRuns(filter, 0, &rows, &error)) qWarning("%s", qPrintable(error));
        return rows;
    }

    TSlotTile *Tile(int n) { return window->Tiles.at(n); }
    QString Big(int n) { return Tile(n)->StateLabel->text(); }

    // A key pressed on the window, once it has the focus back.
    // A question box it brings up is answered with `answer` (*asked: whether
    // one came).
    void Key(Qt::Key key, QMessageBox::StandardButton answer = QMessageBox::NoButton,
             bool *asked = nullptr) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        if (asked) Answer(answer, asked);
        QTest::keyClick(window.get(), key);
    }

    // Answers the next question box with `button`.
    static void Answer(QMessageBox::StandardButton button, bool *asked) {
        QTimer::singleShot(100, [button, asked] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) {
                    *asked = box->text() == "Stop all running tests?";
                    box->button(button)->click();
                }
        });
    }

  private slots:
    void cleanup() {
        Close();
        run::SetAuditContext({});
    }

    // Four slots: four tiles in two columns, each started when its cable was
    // plugged in; the verdicts land on the tiles (a good cable OK, a cut CTS
    // wire NG with its first failure, a data wire that drops bytes NG with
    // what went wrong) and today's counts follow the records.
    void tilesShowEachSlotsVerdict() {
        // The cable's EEPROM as it comes: the runs compare an expected image,
        // so their plan is full and today's counts take them.
        const QString erased = dir.filePath("erased.txt");
        {
            QFile image(erased);
            QVERIFY(image.open(QIODevice::WriteOnly));
            image.write(testsupport::HexText(QByteArray(256, char(0xff))));
        }
        Open({{1, kQuick}, {2, kQuick}, {3, kQuick + QString(",open=cts")},
              {4, kQuick + QString(",refuse-baud=57600")}},
             {}, {"--eeprom-text", erased});
        QCOMPARE(window->Tiles.size(), std::size_t(4));
        QCOMPARE(TStationTiles::Columns(4), 2);
        QVERIFY(Tile(2)->geometry().left() > Tile(1)->geometry().right());   // side by side
        QVERIFY(Tile(3)->geometry().top() > Tile(1)->geometry().bottom());   // next row
        QCOMPARE(Tile(4)->NameLabel->text(), QString("Slot 4"));
        for (int n : {1, 2}) QTRY_COMPARE_WITH_TIMEOUT(Big(n), QString("OK"), 30000);
        for (int n : {3, 4}) QTRY_COMPARE_WITH_TIMEOUT(Big(n), QString("NG"), 30000);
        // The failed item's own account of what went wrong.
        QVERIFY2(Tile(4)->DetailLabel->text().contains("57600"), qPrintable(Tile(4)->DetailLabel->text()));
        QVERIFY(Tile(4)->DetailLabel->text().endsWith("\nRemove the cable"));
        QVERIFY2(Tile(3)->DetailLabel->text().startsWith("Signal events: "),
                 qPrintable(Tile(3)->DetailLabel->text()));
        QVERIFY(Tile(3)->DetailLabel->text().endsWith("Remove the cable"));
        QCOMPARE(Tile(1)->DetailLabel->text(), QString("Remove the cable"));
        QCOMPARE(Tile(1)->SerialLabel->text(), QString("B10001"));
        QVERIFY(Tile(1)->ElapsedLabel->text().endsWith(" s"));
        QTRY_COMPARE_WITH_TIMEOUT(Tile(1)->TallyLabel->text(),
                                  QString("Today: 1 tested, first pass 100.0 %"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Tile(3)->TallyLabel->text(),
                                  QString("Today: 1 tested, first pass 0.0 %"), 10000);
        QCOMPARE(Stored().size(), std::size_t(4));
        // Start on a tile tests the cable again; the key of its digit too.
        QTest::mouseClick(Tile(2)->btnStart, Qt::LeftButton);
        Key(Qt::Key_4);
        QTRY_COMPARE_WITH_TIMEOUT(Stored(2).size(), std::size_t(2), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Stored(4).size(), std::size_t(2), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Tile(2)->TallyLabel->text(),
                                  QString("Today: 2 tested, first pass 100.0 %"), 10000);
        QCOMPARE(Stored(1).size(), std::size_t(1));
        // File > "Results ..." opens the Results window on the same database.
        window->Results1->trigger();
        auto *results = window->findChild<TfrmResults *>();
        QVERIFY(results);
        QTRY_VERIFY(results->isVisible());
    }

    // A slot whose fixture is wrong says why on its tile and starts no child,
    // neither on its own nor by Start; the other slot runs.
    void wrongFixtureShowsWhyAndStartsNothing_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("reason");
        QTest::newRow("connect port missing")
            << "connect-port=COM2"
            << "connect port (simulated cable): not present: COM1 is not a port of the simulated cable";
        QTest::newRow("connect port held")
            << "busy=COM1" << "connect port (simulated cable): busy: Device or resource busy";
    }
    void wrongFixtureShowsWhyAndStartsNothing() {
        QFETCH(QString, switches);
        QFETCH(QString, reason);
        Open({{1, kQuick}, {2, kQuick + QString(",") + switches}});
        QTRY_COMPARE_WITH_TIMEOUT(Big(1), QString("OK"), 30000);
        QCOMPARE(Big(2), QString("Check fixture"));
        QCOMPARE(Tile(2)->DetailLabel->text(), reason);
        QVERIFY(Tile(2)->btnStart->isEnabled());
        QVERIFY(!Tile(2)->btnStop->isEnabled());
        QTest::mouseClick(Tile(2)->btnStart, Qt::LeftButton);
        Key(Qt::Key_2);
        QTest::qWait(300);
        QCOMPARE(Big(2), QString("Check fixture"));
        QVERIFY(!station->Running(2));
        for (const QJsonObject &e : Starts()) QCOMPARE(e["slot"].toInt(), 1);
        QCOMPARE(Stored(2).size(), std::size_t(0));
    }

    // Slots that share one EEPROM programmer: the one that waits its turn
    // says so and names the slot that has it; both runs end OK.
    void waitForTheProgrammerShows() {
        const QString text = dir.filePath("expected.txt");
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int line = 0; line < 16; ++line) file.write(QByteArray("FF ").repeated(16) + "\n");
        file.close();
        const QString slow = kQuick + QString(",eeprom-delay=3000");
        Open({{1, slow}, {2, slow}}, "[eeprom]\nexclusive=true\n",
             {"--items", "5", "--signals", "none", "--eeprom-text", text});
        QTRY_VERIFY_WITH_TIMEOUT(
            Tile(1)->DetailLabel->text() == "Waiting for the EEPROM programmer (slot 2 has it)" ||
                Tile(2)->DetailLabel->text() == "Waiting for the EEPROM programmer (slot 1 has it)",
            20000);
        for (int n : {1, 2}) QTRY_COMPARE_WITH_TIMEOUT(Big(n), QString("OK"), 30000);
        QCOMPARE(Stored().size(), std::size_t(2));
    }

    // The menus: File ends with Exit; Configuration has the slots' ports,
    // the EEPROM content and its write, and Sound Enable.
    void menus() {
        Open({{1, kQuick}});
        auto texts = [](QMenu *menu) {
            QStringList list;
            for (QAction *a : menu->actions()) list << (a->isSeparator() ? "-" : a->text());
            return list;
        };
        QMenu *file = window->Results1->associatedObjects().isEmpty()
                          ? nullptr
                          : qobject_cast<QMenu *>(window->Results1->associatedObjects().first());
        QVERIFY(file);
        QCOMPARE(texts(file), (QStringList{"Results ...", "-", "Exit"}));
        auto *configuration = qobject_cast<QMenu *>(window->Ports1->associatedObjects().first());
        QVERIFY(configuration);
        QCOMPARE(texts(configuration),
                 (QStringList{"Ports ...", "-", "EEPROM Content ...", "Write EEPROM Content", "-",
                              "Sound Enable"}));
        QVERIFY(window->WriteEEPROMContent->isCheckable() && !window->WriteEEPROMContent->isChecked());
        window->Content1->trigger();
        QTRY_VERIFY(window->RomWriter->isVisible());
        QVERIFY(window->RomWriter->isWindow());
    }

    // Configuration > "Profile ..." (there only with a profiles folder)
    // lists the folder's profiles, names a file that does not load, and the
    // one picked is every slot's from its next run on: its part number on
    // the records, its image in the content window, its plan run whole.
    void profileItemSetsEverySlotsProfile() {
        const QString folder = dir.filePath(QString("profiles-%1").arg(stations + 1));
        QVERIFY(QDir().mkpath(folder));
        auto write = [&](const QString &name, const QByteArray &text) {
            QFile f(folder + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write("erased.txt", testsupport::HexText(QByteArray(256, char(0xff))));
        write("QX7150-USB-A.ini",
              "[profile]\npart_number=QX7150-USB-A\nrevision=3\ndescription=USB-A to DE-9, "
              "1.8 m\nitems=1\nsignals=rts\neeprom=erased.txt\n");
        write("QX7140-USB-B.ini",
              "[profile]\npart_number=QX7140-USB-B\nrevision=1\ndescription=USB-B to DE-9, "
              "3 m\nitems=1,2,3,5\nsignals=rts,dtr,cts,dsr\neeprom=erased.txt\n");
        write("broken.ini", "[profile]\npart_number=X\ncolour=red\n");
        Open({{1, kQuick}, {2, kQuick}}, "profiles=" + folder.toUtf8() + "\n");
        QVERIFY(!window->Profile1->isVisible());
        // The first runs stored and their children gone: a Start by hand is
        // taken only by a slot that is not running.
        for (int n : {1, 2}) {
            QTRY_COMPARE_WITH_TIMEOUT(Stored(n).size(), std::size_t(1), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!station->Running(n), 30000);
        }
        QVERIFY(Stored(1)[0].partNumber.isEmpty());

        window->SetProfilesFolder(folder, QString());
        QVERIFY(window->Profile1->isVisible());
        QCOMPARE(window->menuBar()->actions().at(2)->text(), QString("&Configuration"));
        QVERIFY(window->menuBar()->actions().at(2)->menu()->actions().contains(window->Profile1));
        bool listed = false;
        QTimer::singleShot(0, this, [&] {
            TfrmProfiles *list = nullptr;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *l = qobject_cast<TfrmProfiles *>(w); l && l->isVisible()) list = l;
            if (!list) return;
            QCOMPARE(list->List->rowCount(), 2);
            QCOMPARE(list->List->item(0, 0)->text(), QString("QX7140-USB-B"));
            QCOMPARE(list->List->item(1, 2)->text(), QString("USB-A to DE-9, 1.8 m"));
            QVERIFY(list->Problems->text().contains("broken.ini:3: [profile] colour: unknown key"));
            QVERIFY(!list->btnUse->isEnabled());  // nothing picked yet
            list->List->selectRow(1);
            QVERIFY(list->btnUse->isEnabled());
            if (const QString out = qEnvironmentVariable("CABLETEST_SHOTS"); !out.isEmpty()) {
                QTest::qWait(200);
                QVERIFY(list->grab().save(QDir(out).filePath("station-profiles.png")));
            }
            listed = true;
            list->btnUse->click();
        });
        window->Profile1->trigger();
        QVERIFY(listed);
        QVERIFY2(window->windowTitle().endsWith(" - QX7150-USB-A rev 3"),
                 qPrintable(window->windowTitle()));
        {
            // The pick is on the trail with the profile file's digest.
            QString error;
            auto reader = results::ResultsDb::Open(db, results::ResultsDb::Mode::ReadOnly, &error);
            QVERIFY2(reader, qPrintable(error));
            std::vector<results::StoredEvent> events;
            results::EventFilter profiles;
            profiles.kind = core::AuditKind::ProfileChosen;
            QVERIFY2(reader->ListEvents(profiles, &events, &error), qPrintable(error));
            QCOMPARE(events.size(), std::size_t(1));
            QCOMPARE(events[0].event.oldValue, std::string());
            QCOMPARE(events[0].event.newValue, std::string("QX7150-USB-A"));
            QVERIFY2(QString::fromStdString(events[0].event.detail)
                         .contains(QRegularExpression("^QX7150-USB-A rev 3, sha256 [0-9a-f]{64}$")),
                     events[0].event.detail.c_str());
        }
        QVERIFY(window->RomWriter->reText->toPlainText().startsWith("FF FF"));
        window->StartAll1->trigger();
        for (int n : {1, 2}) {
            QTRY_COMPARE_WITH_TIMEOUT(Stored(n).size(), std::size_t(2), 30000);
            const results::RunRow newest = Stored(n)[0];
            QCOMPARE(newest.partNumber, QString("QX7150-USB-A"));
            QCOMPARE(newest.verdict, core::Verdict::OK);
            QVERIFY(!newest.partialPlan);  // items 2, 3, 5 are not in its plan
        }
    }

    // The EEPROM content the window holds is what every slot's next run
    // expects; Write EEPROM Content has the runs write it first.
    void eepromContentReachesEverySlot() {
        Open({{1, kQuick}, {2, kQuick}});
        // A first run that does not end OK says on its tile why.
        for (int n : {1, 2})
            QTRY_VERIFY2_WITH_TIMEOUT(Big(n) == "OK",
                                      qPrintable(QString("slot %1: %2: %3")
                                                     .arg(n)
                                                     .arg(Big(n), Tile(n)->DetailLabel->text())),
                                      30000);
        window->RomWriter->reText->setPlainText("00 11 22");  // the cable holds FF FF FF ...
        window->StartAll1->trigger();
        for (int n : {1, 2}) {
            QTRY_COMPARE_WITH_TIMEOUT(Big(n), QString("NG"), 30000);
            QVERIFY2(Tile(n)->DetailLabel->text().contains(
                         "EEPROM byte 0x00: expected 0x00, read 0xFF (3 bytes differ)"),
                     qPrintable(Tile(n)->DetailLabel->text()));
        }
        window->WriteEEPROMContent->trigger();
        window->StartAll1->trigger();
        for (int n : {1, 2}) QTRY_COMPARE_WITH_TIMEOUT(Stored(n).size(), std::size_t(3), 30000);
        for (int n : {1, 2}) QTRY_COMPARE_WITH_TIMEOUT(Big(n), QString("OK"), 30000);
    }

    // A locked station's window holds the plan until an engineer unlocks
    // it, and again once locked. (The children take the unlocked plan from
    // their station only when it is the program itself: e2e.lock.)
    void lockedStationHoldsThePlan() {
        Open({{1, kQuick}}, "locked=true\nengineers=qa\n");
        StationSettings file;
        file.name = "tiles";
        file.locked = true;
        file.engineers = "qa";
        std::vector<core::AuditEvent> events;
        TStationLock lock(file, {}, [&](const core::AuditEvent &e) { events.push_back(e); });
        lock.AddMenuItem(window->Configuration1, window.get());
        connect(&lock, &TStationLock::Changed, window.get(), &TStationTiles::ShowPlanLocked);
        window->ShowPlanLocked(lock.Locked());
        auto planEnabled = [this] {
            return QList<bool>{window->Ports1->isEnabled(), window->WriteEEPROMContent->isEnabled(),
                               !window->RomWriter->reText->isReadOnly(),
                               window->RomWriter->btnLoad->isEnabled(),
                               window->RomWriter->btnClear->isEnabled()};
        };
        QCOMPARE(planEnabled(), QList<bool>(5, false));
        QVERIFY(window->SoundEnable1->isEnabled() && window->Content1->isEnabled());
        QCOMPARE(window->Configuration1->actions().last()->text(), QString("Unlock ..."));
        // A locked station's children run its plan.
        QTRY_COMPARE_WITH_TIMEOUT(Big(1), QString("OK"), 30000);

        lock.Attempted("alice", {plat::AuthOutcome::Engineer, {}});
        QCOMPARE(window->Configuration1->actions().last()->text(), QString("Lock"));
        QCOMPARE(planEnabled(), QList<bool>(5, true));
        window->Configuration1->actions().last()->trigger();
        QCOMPARE(planEnabled(), QList<bool>(5, false));
        QCOMPARE(events.size(), std::size_t(2));
    }

    // Stop on a tile cancels that slot's run alone.
    void tileStopCancelsOnlyItsSlot() {
        Open({{1, kSlow}, {2, kSlow}});
        QTRY_VERIFY_WITH_TIMEOUT(station->Running(1) && station->Running(2), 20000);
        // Its first item under way.
        QTRY_COMPARE_WITH_TIMEOUT(Big(1), QString(core::kPlanItems[0].shortName), 20000);
        QVERIFY(Tile(1)->btnStop->isEnabled());
        QVERIFY(!Tile(1)->btnStart->isEnabled());
        QTest::mouseClick(Tile(1)->btnStop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Big(1), QString("Stopped"), 20000);
        QVERIFY2(station->Running(2), qPrintable(Big(2)));
        QTRY_COMPARE_WITH_TIMEOUT(Big(2), QString("OK"), 30000);
        QVERIFY(Tile(1)->btnStart->isEnabled());
        QCOMPARE(Stored(1).at(0).verdict, core::Verdict::Cancelled);
        QCOMPARE(Stored(2).at(0).verdict, core::Verdict::OK);
    }

    // Stops while a run winds down (the tile's Stop, Stop all, Escape and
    // Yes) are not a second stop signal to its child: the tile says
    // "Stopping …" and the run is stored cancelled, not cut.
    void furtherStopsWhileStoppingAreIgnored() {
        Open({{1, kSlow}, {2, kSlow}});
        QTRY_VERIFY_WITH_TIMEOUT(station->RunningCount() == 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(Tile(1)->Progress->value() > 0 && Tile(2)->Progress->value() > 0,
                                 20000);
        QTest::mouseClick(Tile(1)->btnStop, Qt::LeftButton);
        QCOMPARE(Big(1), QString("Stopping \u2026"));
        QVERIFY(!Tile(1)->btnStop->isEnabled());
        window->StopAll1->trigger();
        QCOMPARE(Big(2), QString("Stopping \u2026"));
        station->StopSlot(1);
        bool asked = false;
        Key(Qt::Key_Escape, QMessageBox::Yes, &asked);
        QVERIFY(asked);
        for (int n : {1, 2})
            QTRY_VERIFY2_WITH_TIMEOUT(
                Big(n) == "Stopped",
                qPrintable(
                    QString("slot %1: %2: %3").arg(n).arg(Big(n), Tile(n)->DetailLabel->text())),
                20000);
        QCOMPARE(Stored().size(), std::size_t(2));
        for (const auto &row : Stored())
            QVERIFY2(row.verdict == core::Verdict::Cancelled, qPrintable(row.failedReason));
    }

    // A child killed mid-run: its tile says so, an error record keeps the
    // reason, and the other slots finish OK.
    void killedChildGivesAnErrorTile() {
        Open({{1, kQuick}, {2, kSlow + QString(",usb-serial=K0001")}, {3, kQuick}});
        QTRY_VERIFY_WITH_TIMEOUT(station->Running(2), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(Big(2), QString(core::kPlanItems[0].shortName), 20000);
        qint64 pid = 0;
        for (const QJsonObject &e : Starts())
            if (e["slot"].toInt() == 2) pid = e["pid"].toInteger();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(Big(2), QString("error"), 20000);
        QCOMPARE(Tile(2)->DetailLabel->text(),
                 QString("the run ended without a verdict (killed by signal 9)"));
        for (int n : {1, 3}) QTRY_COMPARE_WITH_TIMEOUT(Big(n), QString("OK"), 30000);
        const auto slot2 = Stored(2);
        QCOMPARE(slot2.size(), std::size_t(1));
        QCOMPARE(slot2[0].verdict, core::Verdict::Error);
        QCOMPARE(slot2[0].serial, QString("K0001"));
        // The error record is whole as a run's own: its ports, its times and
        // its items by their captions.
        QString error;
        auto reader = results::ResultsDb::Open(db, results::ResultsDb::Mode::ReadOnly, &error);
        results::StoredRun stored;
        QVERIFY2(reader && reader->LoadRun(slot2[0].runId, &stored, &error), qPrintable(error));
        const core::RunRecord &record = stored.record;
        QCOMPARE(record.devicePort, (core::PortRecord{"COM3", "simulated cable"}));
        QCOMPARE(record.connectPort, (core::PortRecord{"COM1", "simulated cable"}));
        QCOMPARE(record.slot, 2);
        QVERIFY(record.started < record.ended && record.durationMs > 0);
        QCOMPARE(record.reason, std::string("the run ended without a verdict (killed by signal 9)"));
        for (int k = 0; k < core::kItemCount; ++k) {
            QCOMPARE(record.items[k].index, k);
            QCOMPARE(record.items[k].idleCaption, std::string(core::kItemCaptions[k]));
            QCOMPARE(record.items[k].result, core::ItemResult::NotRun);
        }
        QVERIFY(::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
    }

    // Escape while runs go asks first: No leaves them running, Yes stops
    // them all. Without runs it asks nothing.
    void escapeAsksThenStopsAll() {
        Open({{1, kSlow}, {2, kSlow}, {3, kSlow}});
        QTRY_VERIFY_WITH_TIMEOUT(station->RunningCount() == 3, 20000);
        bool asked = false;
        Key(Qt::Key_Escape, QMessageBox::No, &asked);
        QVERIFY(asked);
        QCOMPARE(station->RunningCount(), 3);
        asked = false;
        Key(Qt::Key_Escape, QMessageBox::Yes, &asked);
        QVERIFY(asked);
        for (int n : {1, 2, 3})
            QTRY_VERIFY2_WITH_TIMEOUT(
                Big(n) == "Stopped",
                qPrintable(
                    QString("slot %1: %2: %3").arg(n).arg(Big(n), Tile(n)->DetailLabel->text())),
                20000);
        QCOMPARE(Stored().size(), std::size_t(3));
        for (const auto &row : Stored())
            QVERIFY2(row.verdict == core::Verdict::Cancelled, qPrintable(row.failedReason));
        asked = false;
        Key(Qt::Key_Escape, QMessageBox::Yes, &asked);
        QTest::qWait(300);
        QVERIFY(!asked);
    }

    // Exit while slots run: every run is stopped and recorded before the
    // loop is left, and no child is left behind.
    void exitStopsAndRecordsEveryRun() {
        Open({{1, kSlow}, {2, kSlow}});
        QTRY_VERIFY_WITH_TIMEOUT(station->RunningCount() == 2, 20000);
        const QList<QJsonObject> starts = Starts();
        QCOMPARE(starts.size(), qsizetype(2));
        Close();
        const auto rows = Stored();
        QCOMPARE(rows.size(), std::size_t(2));
        for (const auto &row : rows)
            QVERIFY2(row.verdict == core::Verdict::Cancelled, qPrintable(row.failedReason));
        for (const QJsonObject &e : starts)
            QVERIFY(::kill(pid_t(e["pid"].toInteger()), 0) != 0 && errno == ESRCH);
    }
};

TEST_MAIN(TestStationTiles)
#include "tst_station_tiles.moc"
