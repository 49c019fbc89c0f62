// A locked station's one-pair window under pam_wrapper and nss_wrapper (the
// users of tests/support/pam): what the lock disables, the unlock dialog's
// answers (right password and group, wrong password, not in the group, the
// wait after five failures), Lock, the end of an unlock without input, and
// the audit event of each.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "../results/records.h"
#include "cablewatch.h"
#include "frmMain.h"
#include "frmRelease.h"
#include "frmResults.h"
#include "frmRom.h"
#include "options.h"
#include "simcable.h"
#include "stationlock.h"
#include "stationwindow.h"
#include "testmain.h"
#include "trace.h"

using namespace std::chrono_literals;

class TestStationLock : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> form;
    std::unique_ptr<CableWatch> watch;
    std::unique_ptr<TStationWindow> station;
    std::unique_ptr<TStationLock> lock;
    std::vector<core::AuditEvent> events;
    QStringList menuBefore;

    static QStringList Captions(QMenu *menu) {
        QStringList list;
        for (QAction *a : menu->actions()) list << (a->isSeparator() ? "-" : a->text());
        return list;
    }

    void open() {
        StationSettings file;
        file.name = "A-01";
        file.locked = true;
        file.engineers = "qa";
        MAKE_SIMULATED_CABLE(cable, "line=instant,wait-scale=0.1");
        plat::InstallBackend(cable);
        form = std::make_unique<TForm1>();
        watch = std::make_unique<CableWatch>(cable);
        station = std::make_unique<TStationWindow>(*form, *watch, QString(), file,
                                                   std::map<int, core::PortBinding>{},
                                                   [](const StationSettings &) { return nullptr; });
        menuBefore = Captions(form->Configuration1);
        lock = std::make_unique<TStationLock>(
            file, PamAuthenticator("qa"),
            AuditEvents({}, [this](const core::AuditEvent &e) { events.push_back(e); }));
        lock->AddMenuItem(form->Configuration1, form.get());
        connect(lock.get(), &TStationLock::Changed, station.get(), &TStationWindow::ShowPlanLocked);
        station->ShowPlanLocked(lock->Locked());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    QAction *unlockItem() const { return form->Configuration1->actions().last(); }

    // What changes the plan, as the window shows it: enabled or not.
    QStringList planControls(bool enabled) const {
        QStringList wrong;
        for (int k : core::kOptionalItems)
            if (form->ItemCheckBox(k)->isEnabled() != enabled) wrong << QString("item %1").arg(k);
        for (int r = 0; r < core::kSignalRowCount; ++r)
            if (form->SignalRowAction(r)->isEnabled() != enabled)
                wrong << form->SignalRowAction(r)->text();
        if (form->WriteEEPROMContent->isEnabled() != enabled) wrong << "Write EEPROM Content";
        if (station->Ports1->isEnabled() != enabled) wrong << "Ports ...";
        if (form->cbDevicePort->isEnabled() != enabled) wrong << "Device Port";
        if (form->cbComPort->isEnabled() != enabled) wrong << "Connect With";
        if (form->RomWriter->reText->isReadOnly() == enabled) wrong << "content editor";
        if (form->RomWriter->btnLoad->isEnabled() != enabled) wrong << "Load";
        if (form->RomWriter->btnClear->isEnabled() != enabled) wrong << "Clear";
        return wrong;
    }

    // One attempt in `dialog`; waits for its answer.
    void attempt(TfrmUnlock &dialog, const QString &user, const QString &password) {
        dialog.edUser->setText(user);
        dialog.edPassword->setText(password);
        QVERIFY(dialog.btnUnlock->isEnabled());
        const std::size_t before = events.size();
        QTest::mouseClick(dialog.btnUnlock, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), before + 1, 15000);
        // The password is gone from the dialog once it was tried.
        QCOMPARE(dialog.edPassword->text(), QString());
    }

    void shoot(QWidget *w, const QString &name) {
        const QString out = qEnvironmentVariable("CABLETEST_SHOTS");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        QVERIFY(w->grab().save(out + "/" + name + ".png"));
    }

  private slots:
    void initTestCase() {
        if (qEnvironmentVariable("LD_PRELOAD").indexOf("libpam_wrapper") < 0)
            QFAIL("runs under pam_wrapper and nss_wrapper only (ctest sets them)");
    }
    void init() {
        events.clear();
        open();
    }
    void cleanup() {
        lock.reset();
        station.reset();
        watch.reset();
        if (form) delete form->RomWriter;
        form.reset();
    }

    void lockedWindowDisablesThePlan() {
        QCOMPARE(planControls(false), QStringList());
        // What does not change the plan stays: Start, Sound Enable, the
        // content window itself.
        QVERIFY(form->btnStart->isEnabled());
        QVERIFY(form->SoundEnable1->isEnabled());
        QVERIFY(form->Content1->isEnabled());
        QVERIFY(form->RomWriter->btnSave->isEnabled());
        // The new item comes last; nothing before it moved or changed.
        const QStringList after = menuBefore + QStringList{"-", "Unlock ..."};
        QCOMPARE(Captions(form->Configuration1), after);
        QCOMPARE(form->File1->actions().last(), form->Exit1);
        // A run's end does not give "Ports ..." back.
        station->RunEnded(true, false);
        QVERIFY(!station->Ports1->isEnabled());
        shoot(form.get(), "locked-window");
    }

    void attemptsAndTheirAnswers() {
        TfrmUnlock dialog(*lock, form.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.edPassword->echoMode(), QLineEdit::Password);

        attempt(dialog, "alice", "alice-pas");
        QCOMPARE(dialog.lbMessage->text(), QString("Not unlocked: wrong user name or password."));
        attempt(dialog, "bob", "bob-pass");
        QCOMPARE(dialog.lbMessage->text(), QString("Not unlocked: bob is not in the group qa."));
        QVERIFY(lock->Locked());
        QCOMPARE(planControls(false), QStringList());
        shoot(&dialog, "unlock-dialog");
        for (const core::AuditEvent &e : events) {
            QCOMPARE(int(e.kind), int(core::AuditKind::UnlockFailed));
            QCOMPARE(e.station, std::string("A-01"));
        }
        QCOMPARE(events[0].newValue, std::string("alice"));
        QCOMPARE(events[0].detail, std::string("wrong user name or password"));
        QCOMPARE(events[1].newValue, std::string("bob"));
        QCOMPARE(events[1].detail, std::string("bob is not in the group qa"));

        attempt(dialog, "alice", "alice-pass");
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!lock->Locked());
        QCOMPARE(planControls(true), QStringList());
        QCOMPARE(unlockItem()->text(), QString("Lock"));
        QCOMPARE(int(events.back().kind), int(core::AuditKind::Unlocked));
        QCOMPARE(events.back().user, std::string("alice"));
        QCOMPARE(events.back().newValue, std::string("alice"));

        // Lock, from the same menu item.
        unlockItem()->trigger();
        QVERIFY(lock->Locked());
        QCOMPARE(planControls(false), QStringList());
        QCOMPARE(unlockItem()->text(), QString("Unlock ..."));
        QCOMPARE(int(events.back().kind), int(core::AuditKind::Locked));
        QCOMPARE(events.back().oldValue, std::string("alice"));
        QCOMPARE(events.back().detail, std::string("Lock"));

        // No event holds a password tried.
        for (const core::AuditEvent &e : events) {
            const QJsonObject json = run::AuditEventJson(e);
            for (const char *password : {"alice-pas", "alice-pass", "bob-pass"})
                for (auto it = json.begin(); it != json.end(); ++it)
                    QVERIFY(!it.value().toVariant().toString().contains(password));
        }
    }

    // The Results window's run view releases the opened run's cable: the
    // engineer signs in through PAM and the group as at the unlock; a
    // refusal keeps the dialog open with its reason and stores nothing, a
    // release stores one event naming the engineer, the serial number and
    // the reason. Without the hooks no release is offered.
    void releaseFromTheRunView() {
        QTemporaryDir tmp;
        results::Location where;
        where.kind = results::Location::Sqlite;
        where.path = tmp.filePath("results.db");
        testrecords::Spec spec;
        spec.verdict = core::Verdict::NG;
        spec.serial = "R0001";
        spec.failedItem = 1;
        spec.step = "BaudRate: 9600 bps testing...";
        spec.reason = "received 0 of 512 bytes";
        const core::RunRecord ng = testrecords::Make(spec);
        {
            QString error;
            auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(db && db->Store(ng, {}, &error), qPrintable(error));
        }
        TfrmResults plain(where);
        QVERIFY(plain.btnRelease->isHidden());

        TfrmResults window(where, form.get());
        std::vector<core::AuditEvent> stored;
        window.SetRelease({PamAuthenticator("qa"),
                           [&stored](const core::AuditEvent &e, QString *) {
                               stored.push_back(e);
                               return true;
                           },
                           "A-01"});
        window.cbAllDays->setChecked(true);
        window.ShowResults();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.btnRelease->isEnabled());  // no run opened
        window.OpenRun(QString::fromStdString(ng.runId));
        QTRY_COMPARE_WITH_TIMEOUT(window.OpenedRunId(), QString::fromStdString(ng.runId), 15000);
        QVERIFY(window.btnRelease->isVisible() && window.btnRelease->isEnabled());

        QStringList answers;
        window.ShowReleaseDialog = [&](TfrmRelease &dialog) {
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QCOMPARE(dialog.edPassword->echoMode(), QLineEdit::Password);
            auto tryIt = [&](const QString &user, const QString &password, const QString &reason) {
                dialog.edUser->setText(user);
                dialog.edPassword->setText(password);
                dialog.edReason->setText(reason);
                QTest::mouseClick(dialog.btnRelease, Qt::LeftButton);
                QTRY_VERIFY_WITH_TIMEOUT(
                    dialog.lbMessage->text().startsWith("Not released") || !dialog.isVisible(),
                    15000);
                answers << dialog.lbMessage->text();
            };
            tryIt("alice", "alice-pass", "");
            tryIt("alice", "alice-pas", "DE-9 shell resoldered");
            tryIt("bob", "bob-pass", "DE-9 shell resoldered");
            shoot(&dialog, "release-dialog");
            // Each refused sign-in is on the trail, its password nowhere.
            QCOMPARE(stored.size(), std::size_t(2));
            for (const auto &[e, user, reason] :
                 {std::tuple{stored[0], "alice", "wrong user name or password"},
                  std::tuple{stored[1], "bob", "bob is not in the group qa"}}) {
                QCOMPARE(core::AuditKindText(e.kind), "release-failed");
                QCOMPARE(e.oldValue, std::string(user));
                QCOMPARE(e.newValue, std::string("R0001"));
                QCOMPARE(e.detail, std::string(reason));
                QCOMPARE(e.station, std::string("A-01"));
                for (const std::string &field : {e.user, e.oldValue, e.newValue, e.detail})
                    QVERIFY(field.find("-pas") == std::string::npos);
            }
            stored.clear();
            tryIt("alice", "alice-pass", "DE-9 shell resoldered");
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        };
        QTest::mouseClick(window.btnRelease, Qt::LeftButton);
        QCOMPARE(answers.mid(0, 3),
                 (QStringList{"Not released: say why the cable may be tested again.",
                              "Not released: wrong user name or password.",
                              "Not released: bob is not in the group qa."}));
        QCOMPARE(stored.size(), std::size_t(1));
        const core::AuditEvent &e = stored[0];
        QCOMPARE(int(e.kind), int(core::AuditKind::RetestReleased));
        QCOMPARE(e.user, std::string("alice"));
        QCOMPARE(e.station, std::string("A-01"));
        QCOMPARE(e.newValue, std::string("R0001"));
        QCOMPARE(e.detail, std::string("DE-9 shell resoldered"));
        QVERIFY(!e.eventId.empty());
        QVERIFY2(window.lblRelease->text().startsWith("Released by alice at "),
                 qPrintable(window.lblRelease->text()));
        shoot(&window, "release-run-view");
    }

    // The release dialog waits after five refused sign-ins in a row, as the
    // unlock does, also in a dialog opened again for another cable.
    void fiveFailedReleasesMakeTheDialogWait() {
        std::vector<core::AuditEvent> stored;
        const ReleaseHooks hooks{PamAuthenticator("qa"),
                                 [&stored](const core::AuditEvent &e, QString *) {
                                     stored.push_back(e);
                                     return true;
                                 },
                                 "A-01"};
        TfrmRelease dialog("R0001", hooks, form.get());
        dialog.show();
        dialog.edReason->setText("DE-9 shell resoldered");
        for (int i = 0; i < 5; ++i) {
            QVERIFY(dialog.btnRelease->isEnabled());
            dialog.edUser->setText("alice");
            dialog.edPassword->setText(QString("guess-%1").arg(i));
            dialog.btnReleaseClick();
            QTRY_COMPARE_WITH_TIMEOUT(stored.size(), std::size_t(i + 1), 15000);
        }
        QTRY_VERIFY(!dialog.btnRelease->isEnabled());
        QVERIFY2(dialog.lbMessage->text().endsWith(
                     "5 failed attempts in a row: wait 30 s before the next."),
                 qPrintable(dialog.lbMessage->text()));
        dialog.edPassword->setText("alice-pass");
        dialog.btnReleaseClick();
        QTest::qWait(300);
        QCOMPARE(stored.size(), std::size_t(5));
        QVERIFY(dialog.isVisible());
        TfrmRelease again("R0002", hooks, form.get());
        QVERIFY(!again.btnRelease->isEnabled());
        QVERIFY(again.lbMessage->text().contains("wait 3"));
    }

    void fiveFailuresMakeTheDialogWait() {
        TfrmUnlock dialog(*lock, form.get());
        dialog.show();
        for (int i = 0; i < 5; ++i) {
            attempt(dialog, "alice", QString("guess-%1").arg(i));
            if (QTest::currentTestFailed()) return;
        }
        QVERIFY(!dialog.btnUnlock->isEnabled());
        QVERIFY2(dialog.lbMessage->text().endsWith(
                     "5 failed attempts in a row: wait 30 s before the next."),
                 qPrintable(dialog.lbMessage->text()));
        // Enter, or the right password, does nothing while it waits.
        dialog.edPassword->setText("alice-pass");
        dialog.btnUnlockClick();
        QTest::qWait(300);
        QCOMPARE(events.size(), std::size_t(5));
        QVERIFY(lock->Locked());
        // A dialog opened again waits as well.
        TfrmUnlock again(*lock, form.get());
        QVERIFY(!again.btnUnlock->isEnabled());
        QVERIFY(again.lbMessage->text().contains("wait 3"));
        shoot(&dialog, "unlock-dialog-wait");
    }

    // The menu item opens the dialog modal; Cancel leaves the station locked.
    void menuItemOpensTheDialog() {
        bool seen = false;
        QTimer::singleShot(0, this, [&] {
            auto *dialog = qobject_cast<TfrmUnlock *>(QApplication::activeModalWidget());
            seen = dialog != nullptr;
            if (dialog) dialog->btnCancel->click();
        });
        unlockItem()->trigger();
        QVERIFY(seen);
        QVERIFY(lock->Locked());
        QVERIFY(events.empty());
    }

    void unlockEndsWithoutInput() {
        lock->SetIdleLimit(400ms);
        plat::AuthResult engineer{plat::AuthOutcome::Engineer, {}};
        lock->Attempted("dave", engineer);
        QVERIFY(!lock->Locked());
        // Input keeps it open ...
        for (int i = 0; i < 6; ++i) {
            QTest::qWait(150);
            QTest::keyClick(form.get(), Qt::Key_Shift);
        }
        QVERIFY(!lock->Locked());
        // ... and none ends it.
        QTRY_VERIFY_WITH_TIMEOUT(lock->Locked(), 3000);
        QCOMPARE(planControls(false), QStringList());
        QCOMPARE(int(events.back().kind), int(core::AuditKind::Locked));
        QCOMPARE(events.back().detail, std::string("no input for 400 ms"));
        // The program's end locks an unlocked station, once.
        lock->Attempted("dave", engineer);
        lock->LockAgain("the program ended");
        lock->LockAgain("the program ended");
        QCOMPARE(events.back().detail, std::string("the program ended"));
        QCOMPARE(std::count_if(
                     events.begin(), events.end(),
                     [](const core::AuditEvent &e) { return e.kind == core::AuditKind::Locked; }),
                 2);
    }

    // --profile changes the plan only where the station file fixes the
    // profile; otherwise the operator picks one on a locked station too.
    void profileOptionRefusedWhereFixed() {
        Options o;
        o.given = {"--simulate", "--profile"};
        std::string error;
        QVERIFY(CheckLockedOptions(o, /*profileFixed=*/false, &error));
        QVERIFY(!CheckLockedOptions(o, /*profileFixed=*/true, &error));
        QCOMPARE(QString::fromStdString(error),
                 QString("the station is locked: --profile would change the station's profile (an "
                         "engineer unlocks the station in the window)"));
        o.given = {"--simulate", "--operator", "--trace", "--report", "--no-sound", "--config"};
        QVERIFY(CheckLockedOptions(o, true, &error));
    }

    void traceLine() {
        core::AuditEvent e;
        e.eventId = "5d1c";
        e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798794000123));
        e.station = "A-01";
        e.user = "alice";
        e.kind = core::AuditKind::UnlockFailed;
        e.newValue = "alice";
        e.detail = "wrong user name or password";
        const QJsonObject json = run::AuditEventJson(e);
        QCOMPARE(json.value("ev").toString(), QString("audit"));
        QCOMPARE(json.value("kind").toString(), QString("unlock-failed"));
        QCOMPARE(json.value("time").toString(), QString("2027-01-01T09:00:00.123Z"));
        QCOMPARE(json.value("new").toString(), QString("alice"));
        QCOMPARE(json.value("slot").toInt(-1), 0);
    }
};

TEST_MAIN(TestStationLock)
#include "tst_stationlock.moc"
