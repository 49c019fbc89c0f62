// The main window and the test run on the simulated cable: verdicts, bar
// steps, failure texts, Stop, the key rules and the display conventions.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include "Thread.h"
#include "backend.h"
#include "frmMain.h"
#include "frmRom.h"
#include "simcable.h"

namespace {

// Counts paint events of one widget.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget *w) { w->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

// What one run showed: every total-bar position and status text, in order.
struct RunRecord {
    QList<int> totals;
    QStringList texts;
};

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> form;
    QStringList sounds;

    void useCable(const QString &switches) {
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        if (form) delete form->RomWriter;
        form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    // Records what a run shows. A bar only reports a change of its value, so
    // the first position (0) is not among the totals.
    RunRecord run() {
        RunRecord record;
        auto c1 = connect(form->pbarTotal, &QProgressBar::valueChanged,
                          [&](int v) { record.totals << v; });
        auto c2 = connect(form->sbResult, &QStatusBar::messageChanged,
                          [&](const QString &t) { record.texts << t; });
        form->RunTests();
        disconnect(c1);
        disconnect(c2);
        return record;
    }

    // Only items 0 and 4 (the fixed ones) run: a quick run for the key tests.
    void onlyFixedItems() {
        for (QCheckBox *box : {form->CheckBox2, form->CheckBox3, form->CheckBox4, form->CheckBox6})
            box->setChecked(false);
    }

    QList<std::int32_t> states() const {
        return QList<std::int32_t>(form->ItemStatus.begin(), form->ItemStatus.end());
    }

  private slots:
    void init() {
        sounds.clear();
        plat::SetSoundSink(
            [this](const std::string &name) { sounds << QString::fromStdString(name); });
    }

    void cleanup() {
        if (form) {
            delete form->RomWriter;
            form.reset();
        }
        plat::SetSoundSink({});
    }

    void startupState() {
        useCable("line=instant");
        QCOMPARE(form->windowTitle(), QString("QX-7140, 7150 - Cable Test Program Ver 2.1.0.9"));
        QCOMPARE(form->centralWidget()->size(), QSize(572, 320));
        QCOMPARE(form->cbDevicePort->currentText(), QString("COM3"));
        QCOMPARE(form->cbComPort->currentText(), QString("COM1"));
        QCOMPARE(form->DevicePortName, QString("COM3"));
        QCOMPARE(form->ConnectPortName, QString("COM1"));
        for (int k = 0; k < 6; ++k) {
            QVERIFY(form->ItemCheckBox(k)->isChecked());
            QCOMPARE(form->ItemCheckBox(k)->isEnabled(), k != 0 && k != 4);
            QCOMPARE(form->ItemCheckBox(k)->text(), QString(TForm1::IdleCaptions[k]));
            QCOMPARE(form->StatusBoxes[k]->geometry(), QRect(16, 16 + 31 * k, 32, 32));
        }
        QVERIFY(form->btnStart->isEnabled());
        QVERIFY(!form->btnStop->isEnabled());
        QCOMPARE(form->lblResult->text(), QString());
        QCOMPARE(form->pbarCurrent->value(), 0);
        QCOMPARE(form->pbarTotal->value(), 0);
        QCOMPARE(form->sbResult->currentMessage(), QString("Press START to go!"));
        const QList<QPair<QAction *, bool>> marks = {
            {form->WriteEEPROMContent, false}, {form->RTSSignalCheck, true},
            {form->DTRSignalCheck, true},      {form->CTSSignalCheck, true},
            {form->DSRSignalCheck, true},      {form->RISignalCheck, false},
            {form->DCDSignalCheck, false},     {form->SoundEnable1, true}};
        for (const auto &[action, checked] : marks) {
            QCOMPARE(action->isChecked(), checked);
            action->trigger();
            QCOMPARE(action->isChecked(), !checked);
            action->trigger();
            QCOMPARE(action->isChecked(), checked);
        }
    }

    void goodCablePasses() {
        useCable("line=instant");
        const RunRecord r = run();
        QCOMPARE(r.totals, (QList<int>{16, 32, 48, 64, 80, 100}));
        QCOMPARE(form->lblResult->text(), QString("OK"));
        QCOMPARE(form->lblResult->palette().color(QPalette::Active, QPalette::WindowText),
                 QColor(0, 128, 0));
        QCOMPARE(form->sbResult->currentMessage(), QString("Total Checked!"));
        QCOMPARE(states(),
                 (QList<std::int32_t>{tsPassed, tsPassed, tsPassed, tsPassed, tsPassed, tsPassed}));
        QVERIFY(sounds.isEmpty());
        QVERIFY(r.texts.contains("BaudRate Test OK!"));
        QVERIFY(r.texts.contains("Size, Parity, Stop bits Test OK!"));
        QVERIFY(r.texts.contains("Signal Events Test OK!"));
        for (int k = 0; k < 6; ++k) {
            QCOMPARE(form->ItemCheckBox(k)->text(), QString(TForm1::IdleCaptions[k]));
            QVERIFY(!form->ItemCheckBox(k)->font().bold());
        }
        QVERIFY(form->btnStart->isEnabled());
        QVERIFY(!form->btnStop->isEnabled());
        QVERIFY(form->btnStart->hasFocus());
        // The ports were released: a second run opens them again and passes.
        run();
        QCOMPARE(form->lblResult->text(), QString("OK"));
    }

    void faultsFailTheRun_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("devicePort");  // empty: keep COM3
        QTest::addColumn<bool>("allSignals");
        QTest::addColumn<QList<std::int32_t>>("expected");
        QTest::addColumn<int>("failedItem");
        QTest::addColumn<QString>("caption");  // of the failed item's check box
        QTest::addColumn<QString>("failureText");
        const auto F = tsFailed, P = tsPassed, I = tsIdle;
        QTest::newRow("same port twice") << "line=instant"
                                         << "COM1" << false << QList<std::int32_t>{F, I, I, I, F, F}
                                         << 0 << "Check Port Open Status"
                                         << "";
        QTest::newRow("busy device port")
            << "line=instant,busy=COM3"
            << "" << false << QList<std::int32_t>{F, I, I, I, F, F} << 0 << "Check Port Open Status"
            << "";
        QTest::newRow("refused rate") << "line=instant,refuse-baud=19200"
                                      << "" << false << QList<std::int32_t>{P, F, I, I, P, P} << 1
                                      << "BaudRate: 19200 bps testing..."
                                      << "BaudRate Test FAIL!";
        QTest::newRow("refused parity") << "line=instant,refuse-parity=mark"
                                        << "" << false << QList<std::int32_t>{P, P, F, I, P, P} << 2
                                        << "ByteSize: 8 Parity: 3 StopBits: 0 testing..."
                                        << "Size, Parity, Stop bits Test FAIL!";
        QTest::newRow("cut data wire") << "line=instant,cut=rx"
                                       << "" << false << QList<std::int32_t>{P, F, I, I, P, P} << 1
                                       << "BaudRate: 9600 bps testing..."
                                       << "BaudRate Test FAIL!";
        const char *rows[6][2] = {{"rts", "RTS"}, {"dtr", "DTR"}, {"cts", "CTS"},
                                  {"dsr", "DSR"}, {"ri", "RI"},   {"dcd", "DCD"}};
        for (auto &row : rows)
            QTest::newRow(qPrintable(QString("open %1 wire").arg(row[0])))
                << QString("line=instant,open=%1").arg(row[0]) << "" << true
                << QList<std::int32_t>{P, P, P, F, P, P} << 3
                << QString("%1 Signal testing...").arg(row[1]) << "Signal Events Test FAIL!";
    }

    void faultsFailTheRun() {
        QFETCH(QString, switches);
        QFETCH(QString, devicePort);
        QFETCH(bool, allSignals);
        QFETCH(QList<std::int32_t>, expected);
        QFETCH(int, failedItem);
        QFETCH(QString, caption);
        QFETCH(QString, failureText);
        useCable(switches);
        if (!devicePort.isEmpty()) {
            form->cbDevicePort->setCurrentText(devicePort);
            form->cbDevicePortChange();
        }
        if (allSignals) {
            form->RISignalCheck->setChecked(true);
            form->DCDSignalCheck->setChecked(true);
        }
        const RunRecord r = run();
        QCOMPARE(states(), expected);
        QCOMPARE(form->lblResult->text(), QString("NG"));
        QCOMPARE(form->lblResult->palette().color(QPalette::Active, QPalette::WindowText),
                 QColor(255, 0, 0));
        QCOMPARE(sounds, QStringList{"default.wav"});
        QCOMPARE(form->sbResult->currentMessage(), QString("Total Checked!"));
        QCOMPARE(form->pbarTotal->value(), 100);
        QCheckBox *box = form->ItemCheckBox(failedItem);
        QCOMPARE(box->text(), caption);
        QVERIFY(box->font().bold());
        QCOMPARE(box->palette().color(QPalette::Active, QPalette::WindowText), QColor(255, 0, 0));
        if (failureText.isEmpty()) {
            QVERIFY(!r.texts.contains("BaudRate Test FAIL!"));
        } else {
            // The failure text stands until "Total Checked!" replaces it.
            QCOMPARE(r.texts.mid(r.texts.indexOf(failureText)),
                     (QStringList{failureText, "Total Checked!"}));
        }
        // Skipped items keep the total bar where it was until item 4 moves it.
        QCOMPARE(r.totals.last(), 100);
        QCOMPARE(r.totals.mid(r.totals.size() - 2), (QList<int>{80, 100}));
        if (failedItem > 0) QCOMPARE(r.totals.at(r.totals.size() - 3), 16 * failedItem);
    }

    void flakyFirstAttemptIsRetried() {
        useCable("line=instant,flaky=1");
        form->CheckBox3->setChecked(false);
        form->CheckBox4->setChecked(false);
        run();
        QCOMPARE(form->ItemStatus[1], std::int32_t(tsPassed));
        QCOMPARE(form->lblResult->text(), QString("OK"));
    }

    void unpluggedCableFails() {
        useCable("line=real,unplug-after=400");
        run();
        QCOMPARE(form->ItemStatus[0], std::int32_t(tsPassed));
        QCOMPARE(form->ItemStatus[1], std::int32_t(tsFailed));
        QCOMPARE(form->ItemStatus[5], std::int32_t(tsFailed));
        QCOMPARE(form->lblResult->text(), QString("NG"));
    }

    void stopDuringBaudSweepCancels() {
        useCable("line=real");
        QTimer::singleShot(300, form->btnStop, [this] { form->btnStop->click(); });
        const RunRecord r = run();
        // Item 1 still reports a pass; items 2 and 3 are not called but the
        // bar moves; items 4 and 5 run; the run ends cancelled.
        QCOMPARE(r.totals, (QList<int>{16, 32, 48, 64, 80, 100, 0}));
        QCOMPARE(r.texts.mid(r.texts.size() - 2),
                 (QStringList{"Total Checked!", "User Cancelled!"}));
        QVERIFY(r.texts.contains("BaudRate Test OK!"));
        QVERIFY(!r.texts.contains("Size, Parity, Stop bits Test OK!"));
        QCOMPARE(form->CheckBox3->text(), QString(TForm1::IdleCaptions[2]));
        QCOMPARE(states(), QList<std::int32_t>(6, tsIdle));
        QCOMPARE(form->pbarCurrent->value(), 0);
        QCOMPARE(form->lblResult->text(), QString());
        QVERIFY(sounds.isEmpty());
        // The ports were closed by item 4 although the run was cancelled.
        const plat::HANDLE h = plat::CreateFileA("COM1");
        QVERIFY(h != plat::INVALID_HANDLE_VALUE);
        plat::CloseHandle(h);
    }

    void keysOnStart_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("runs");
        QTest::addColumn<bool>("closes");
        QTest::newRow("space") << int(Qt::Key_Space) << 1 << false;
        QTest::newRow("letter") << int(Qt::Key_A) << 1 << false;
        QTest::newRow("digit") << int(Qt::Key_7) << 1 << false;
        QTest::newRow("shift alone") << int(Qt::Key_Shift) << 1 << false;
        QTest::newRow("ctrl alone") << int(Qt::Key_Control) << 1 << false;
        QTest::newRow("enter") << int(Qt::Key_Return) << 1 << false;
        QTest::newRow("escape") << int(Qt::Key_Escape) << 0 << true;
    }

    void keysOnStart() {
        QFETCH(int, key);
        QFETCH(int, runs);
        QFETCH(bool, closes);
        useCable("line=instant");
        onlyFixedItems();
        form->btnStart->setFocus();
        QTRY_VERIFY(form->btnStart->hasFocus());
        int finished = 0;
        connect(form->sbResult, &QStatusBar::messageChanged, this,
                [&](const QString &t) { finished += t == "Total Checked!"; });
        // A full press and release: exactly one run.
        QTest::keyClick(form->btnStart, Qt::Key(key));
        QCoreApplication::processEvents();
        QCOMPARE(finished, runs);
        QCOMPARE(form->isVisible(), !closes);
    }

    void keysOnCheckBox() {
        useCable("line=instant");
        onlyFixedItems();
        form->CheckBox2->setFocus();
        int finished = 0;
        connect(form->sbResult, &QStatusBar::messageChanged, this,
                [&](const QString &t) { finished += t == "Total Checked!"; });
        QTest::keyClick(form->CheckBox2, Qt::Key_Escape);
        QCOMPARE(finished, 0);
        QVERIFY(form->isVisible());
        QTest::keyClick(form->CheckBox2, Qt::Key_Return);
        QCOMPARE(finished, 1);
        QVERIFY(form->isVisible());
    }

    void escapeDuringRunWorksStop() {
        useCable("line=real");
        QTimer::singleShot(300, this, [this] {
            QTest::keyClick(
                QApplication::focusWidget() ? QApplication::focusWidget() : form->centralWidget(),
                Qt::Key_Escape);
        });
        run();
        QCOMPARE(form->sbResult->currentMessage(), QString("User Cancelled!"));
        QVERIFY(form->isVisible());
    }

    void itemCheckBoxClearedDuringRunIsSkipped() {
        useCable("line=real");
        QTimer::singleShot(300, this, [this] { form->CheckBox4->setChecked(false); });
        run();
        QCOMPARE(form->ItemStatus[3], std::int32_t(tsIdle));
        QCOMPARE(form->ItemStatus[2], std::int32_t(tsPassed));
        QCOMPARE(form->lblResult->text(), QString("OK"));
    }

    void soundDisabledFailsSilently() {
        useCable("line=instant,cut=tx");
        form->SoundEnable1->setChecked(false);
        form->CheckBox3->setChecked(false);
        form->CheckBox4->setChecked(false);
        run();
        QCOMPARE(form->lblResult->text(), QString("NG"));
        QVERIFY(sounds.isEmpty());
    }

    void markTestingRepaintsAtOncePassedDoesNot() {
        useCable("line=instant");
        PaintCounter paints(form->centralWidget());
        const QImage idle = form->centralWidget()->grab().toImage();
        form->MarkItemTesting(2);
        QVERIFY(paints.count >= 1);  // painted before it returned
        QCOMPARE(form->ItemStatus[2], std::int32_t(tsTesting));
        QVERIFY(form->CheckBox3->font().bold());
        QCOMPARE(form->CheckBox3->palette().color(QPalette::Active, QPalette::WindowText),
                 QColor(255, 0, 0));
        const QImage testing = form->centralWidget()->grab().toImage();
        // Inside box 2: the glass is white, the rim black.
        const QPoint glass(16 + 11, 16 + 31 * 2 + 11);
        QCOMPARE(testing.pixelColor(glass), QColor(255, 255, 255));
        QVERIFY(idle.pixelColor(glass) != QColor(255, 255, 255));
        form->CheckBox3->setText("something else");
        const int before = paints.count;
        form->MarkItemPassed(2);
        QCOMPARE(paints.count, before);
        QCOMPARE(form->ItemStatus[2], std::int32_t(tsPassed));
        QCOMPARE(form->CheckBox3->text(), QString(TForm1::IdleCaptions[2]));
        QVERIFY(!form->CheckBox3->font().bold());
        QCOMPARE(form->CheckBox3->palette().color(QPalette::Active, QPalette::WindowText),
                 QColor(0, 0, 0));
        // The next full repaint shows the blue tick and no trace of the glass.
        form->RepaintNow();
        const QImage passed = form->centralWidget()->grab().toImage();
        QVERIFY(passed.pixelColor(glass) != QColor(255, 255, 255));
        int blue = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                blue += passed.pixelColor(16 + x, 16 + 31 * 2 + y) == QColor(0, 0, 255);
        QVERIFY(blue > 40);
    }

    void showResultCodes_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        QTest::newRow("blank keeps colour") << 0 << "" << QColor(0, 128, 0);
        QTest::newRow("OK") << 1 << "OK" << QColor(0, 128, 0);
        QTest::newRow("NG") << 2 << "NG" << QColor(255, 0, 0);
        QTest::newRow("other changes only the font") << 7 << "OK" << QColor(0, 128, 0);
    }

    void showResultCodes() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        useCable("line=instant");
        form->ShowResult(1);
        form->ShowResult(code);
        QCOMPARE(form->lblResult->text(), text);
        QCOMPARE(form->lblResult->palette().color(QPalette::Active, QPalette::WindowText), color);
        QCOMPARE(form->lblResult->font().family(), QString("Time News Roman"));
        QCOMPARE(form->lblResult->font().pointSize(), 48);
        QVERIFY(form->lblResult->font().bold());
        QCOMPARE(form->lblResult->pos(), QPoint(442, 96));
    }

    void closingDuringRunEndsIt() {
        useCable("line=real");
        QTimer::singleShot(300, form.get(), [this] { form->close(); });
        run();
        for (auto *box : form->StatusBoxes) QVERIFY(box == nullptr);
        QVERIFY(!form->isVisible());
        QCOMPARE(form->hConnectPort, plat::HANDLE(0));
        QCOMPARE(form->hDevicePort, plat::HANDLE(0));
        // Both ports are free again.
        for (const char *name : {"COM1", "COM3"}) {
            const plat::HANDLE h = plat::CreateFileA(name);
            QVERIFY(h != plat::INVALID_HANDLE_VALUE);
            plat::CloseHandle(h);
        }
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_frmmain.moc"
