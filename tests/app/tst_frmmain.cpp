// The main window and the test run on the simulated cable: verdicts, bar
// steps, failure texts, Stop, the key rules and the display conventions.
#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Thread.h"
#include "appmessages.h"
#include "auditlog.h"
#include "backend.h"
#include "cablepaths.h"
#include "frmMain.h"
#include "frmRom.h"
#include "profile.h"
#include "simcable.h"
#include "testmain.h"
#include "version.h"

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

// True when the pixels the window last painted in `w`'s area (its backing
// store, what the screen shows) are those `w` draws from its state now: a
// change of text, colour or font not yet painted shows as a difference.
bool PaintedAsNow(QWidget *w) {
    QWidget *top = w->window();
    const QRect area(w->mapTo(top, QPoint(0, 0)), w->size());
    const QImage painted =
        top->screen()
            ->grabWindow(top->winId(), area.x(), area.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    const QImage now = top->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    return !painted.isNull() && painted == now;
}

// Looks at the painted window at the moments a run waits with a text on
// show: the first change after a wait (or, for a wait that ends in a message
// pump, a queued call that the pump delivers) finds the window as the text
// left it, or the text was not seen during the wait.
class WaitWatcher : public QObject, public TRunObserver {
  public:
    explicit WaitWatcher(TForm1 *form) : Form(form) {}
    QStringList seen;     // what was on screen at each check
    QStringList missing;  // what should have been and was not

    void ItemFont(int k, bool red, bool bold) override {
        // Item 0 starts (turns red): the write before it has ended.
        if (k == 0 && red && !bold) check("before item 0", {Form->sbResult});
    }
    void ItemState(int k, std::int32_t state) override {
        // The 500 ms waits of items 2 and 3 lie just before their pass.
        if (state == tsPassed && (k == 2 || k == 3))
            check(QString("item %1 wait").arg(k), {Form->sbResult, Form->ItemCheckBox(k)});
    }
    void ItemCaption(int k, const QString &text) override {
        // A signal row's caption, then 300 ms before the pump.
        if (k == 3 && text.endsWith("Signal testing..."))
            QMetaObject::invokeMethod(
                this, [this, text] { check(text + " wait", {Form->CheckBox4}); },
                Qt::QueuedConnection);
    }

  private:
    void check(const QString &when, const QList<QWidget *> &widgets) {
        for (QWidget *w : widgets) {
            auto *box = qobject_cast<QCheckBox *>(w);
            QString what = box ? box->text() : Form->sbResult->currentMessage();
            if (box && box->font().bold() &&
                box->palette().color(QPalette::Active, QPalette::WindowText) == QColor(255, 0, 0))
                what += " (red, bold)";
            (PaintedAsNow(w) ? seen : missing) << when + ": " + what;
        }
    }
    TForm1 *Form;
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
        useCable("line=instant,wait-scale=0.1");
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

    // A stop that lands as the run is announced (a station sends it on the
    // run's first line) cancels the run: the start of the run does not drop it.
    void stopAsTheRunStartsCancels() {
        useCable("line=instant,wait-scale=0.1");
        struct StopOnStart : TRunObserver {
            TForm1 *form = nullptr;
            void RunStarted() override { form->Engine->StopRequested = true; }
        } stopper;
        stopper.form = form.get();
        form->AddObserver(&stopper);
        const RunRecord r = run();
        form->RemoveObserver(&stopper);
        QCOMPARE(form->Record().verdict, std::optional(core::Verdict::Cancelled));
        QCOMPARE(r.texts.last(), QString("User Cancelled!"));
        // The next run starts afresh.
        run();
        QCOMPARE(form->Record().verdict, std::optional(core::Verdict::OK));
    }

    void goodCablePasses() {
        useCable("line=instant,wait-scale=0.1");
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
        QTest::newRow("same port twice") << "line=instant,wait-scale=0.1"
                                         << "COM1" << false << QList<std::int32_t>{F, I, I, I, F, F}
                                         << 0 << "Check Port Open Status"
                                         << "";
        QTest::newRow("busy device port")
            << "line=instant,wait-scale=0.1,busy=COM3"
            << "" << false << QList<std::int32_t>{F, I, I, I, F, F} << 0 << "Check Port Open Status"
            << "";
        QTest::newRow("refused rate") << "line=instant,wait-scale=0.1,refuse-baud=19200"
                                      << "" << false << QList<std::int32_t>{P, F, I, I, P, P} << 1
                                      << "BaudRate: 19200 bps testing..."
                                      << "BaudRate Test FAIL!";
        QTest::newRow("refused parity") << "line=instant,wait-scale=0.1,refuse-parity=mark"
                                        << "" << false << QList<std::int32_t>{P, P, F, I, P, P} << 2
                                        << "ByteSize: 8 Parity: 3 StopBits: 0 testing..."
                                        << "Size, Parity, Stop bits Test FAIL!";
        QTest::newRow("cut data wire") << "line=instant,wait-scale=0.1,cut=rx"
                                       << "" << false << QList<std::int32_t>{P, F, I, I, P, P} << 1
                                       << "BaudRate: 9600 bps testing..."
                                       << "BaudRate Test FAIL!";
        const char *rows[6][2] = {{"rts", "RTS"}, {"dtr", "DTR"}, {"cts", "CTS"},
                                  {"dsr", "DSR"}, {"ri", "RI"},   {"dcd", "DCD"}};
        for (auto &row : rows)
            QTest::newRow(qPrintable(QString("open %1 wire").arg(row[0])))
                << QString("line=instant,wait-scale=0.1,open=%1").arg(row[0]) << "" << true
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

    // The run's record: each transfer fault under the item whose sweep ran
    // it, and the record complete when listeners are told, before the
    // verdict is shown.
    void recordOfTheRun_data() {
        QTest::addColumn<int>("item");
        QTest::newRow("baud-rate sweep") << 1;
        QTest::newRow("frame-format sweep") << 2;
    }

    void recordOfTheRun() {
        QFETCH(int, item);
        useCable("line=instant,wait-scale=0.1,cut=tx");
        for (int k : kOptionalItems) form->ItemCheckBox(k)->setChecked(k == item);

        struct Listener : TRunObserver {
            QStringList events;
            core::RunRecord recorded;
            void RunRecorded(const core::RunRecord &record) override {
                events << "recorded";
                recorded = record;
            }
            void Verdict(const QString &text) override { events << "verdict " + text; }
            void TransferFailed(int k, const TransferFault &) override {
                events << QString("fault %1").arg(k);
            }
        } listener;
        form->AddObserver(&listener);
        const auto before = std::chrono::system_clock::now();
        run();
        form->RemoveObserver(&listener);

        QCOMPARE(listener.events,
                 (QStringList{"verdict ", QString("fault %1").arg(item),
                              QString("fault %1").arg(item), "recorded", "verdict NG"}));
        const core::RunRecord &record = listener.recorded;
        QCOMPARE(record, form->Record());
        QVERIFY(!QUuid::fromString(QString::fromStdString(record.runId)).isNull());
        QVERIFY(record.started >= before && record.ended >= record.started);
        QCOMPARE(record.verdict, std::optional(core::Verdict::NG));
        QCOMPARE(record.devicePort, (core::PortRecord{"COM3", "simulated cable"}));
        QCOMPARE(record.connectPort, (core::PortRecord{"COM1", "simulated cable"}));
        QCOMPARE(record.options.items, std::vector<int>{item});
        QCOMPARE(record.options.signalRows.size(), std::size_t(4));
        QCOMPARE(record.version, std::string(kCabletestVersion));
        for (int k = 0; k < 6; ++k) {
            const core::ItemRecord &i = record.items[k];
            QCOMPARE(i.index, k);
            QCOMPARE(i.idleCaption, std::string(TForm1::IdleCaptions[k]));
            QCOMPARE(i.faults.size(), std::size_t(k == item ? 2 : 0));
            const core::ItemResult expected = k == item          ? core::ItemResult::Failed
                                              : k == 0 || k == 4 ? core::ItemResult::Passed
                                                                 : core::ItemResult::NotRun;
            QCOMPARE(int(i.result), int(expected));
        }
        const core::ItemRecord &failed = record.items[item];
        QCOMPARE(failed.lastCaption, form->ItemCheckBox(item)->text().toStdString());
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const core::TransferFault &fault = failed.faults[attempt - 1];
            QCOMPARE(fault.attempt, attempt);
            QCOMPARE(fault.direction, int(core::TransferFault::ConnectToDevice));
            QCOMPARE(fault.written, 512);
            QCOMPARE(fault.received, 0);
        }
    }

    // The failed item's check box carries the reason as its tool tip, and
    // the next run starts without it; captions, colours and fonts are those
    // of the form.
    void reasonIsTheFailedItemsToolTip() {
        useCable("line=instant,wait-scale=0.1,busy=COM1");
        onlyFixedItems();
        run();
        const QString reason = QString::fromStdString(form->Record().items[0].reason);
        QCOMPARE(reason, QString("COM1 (simulated cable): busy: Device or resource busy"));
        QCOMPARE(form->CheckBox1->toolTip(), reason);
        QCOMPARE(form->CheckBox1->text(), QString(TForm1::IdleCaptions[0]));
        // Item 4 then fails too: there is no open port to close.
        QCOMPARE(form->CheckBox5->toolTip(),
                 QString("COM1 (simulated cable): close failed: the port was not open"));
        for (int k : {1, 2, 3, 5}) QCOMPARE(form->ItemCheckBox(k)->toolTip(), QString());

        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        run();
        QCOMPARE(form->lblResult->text(), QString("OK"));
        for (int k = 0; k < 6; ++k) QCOMPARE(form->ItemCheckBox(k)->toolTip(), QString());
        QCOMPARE(form->Record().items[0].reason, std::string());
    }

    void flakyFirstAttemptIsRetried() {
        useCable("line=instant,wait-scale=0.1,flaky=1");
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
        // Alt opens the menu bar; a run started by it would be plainly wrong.
        QTest::newRow("alt") << int(Qt::Key_Alt) << 0 << false;
        QTest::newRow("altgr") << int(Qt::Key_AltGr) << 0 << false;
    }

    void keysOnStart() {
        QFETCH(int, key);
        QFETCH(int, runs);
        QFETCH(bool, closes);
        useCable("line=instant,wait-scale=0.1");
        onlyFixedItems();
        form->btnStart->setFocus();
        QTRY_VERIFY(form->btnStart->hasFocus());
        int finished = 0;
        connect(form->sbResult, &QStatusBar::messageChanged, this,
                [&](const QString &t) { finished += t == "Total Checked!"; });
        // A full press and release: exactly one run.
        if (key == Qt::Key_AltGr) {  // Qt Test has no key click for it
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
            QApplication::sendEvent(form->btnStart, &press);
            QApplication::sendEvent(form->btnStart, &release);
        } else {
            QTest::keyClick(form->btnStart, Qt::Key(key));
        }
        QCoreApplication::processEvents();
        QCOMPARE(finished, runs);
        QCOMPARE(form->isVisible(), !closes);
    }

    void keysOnCheckBox() {
        useCable("line=instant,wait-scale=0.1");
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

    // While a run is in progress no control takes a stray key: the focus
    // waits where arrows, letters and digits do nothing (neither port box
    // changes), Escape still works Stop, and after the run Start has the
    // focus again.
    void strayKeysDuringRunChangeNothing() {
        useCable("line=real");
        form->CheckBox3->setChecked(false);
        form->CheckBox4->setChecked(false);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->btnStart->setFocus();
        QStringList focusDuring;
        QTimer::singleShot(300, this, [&] {
            for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Right, Qt::Key_End,
                                Qt::Key_PageDown, Qt::Key_C, Qt::Key_4}) {
                QWidget *w = QApplication::focusWidget();
                focusDuring << (w ? w->metaObject()->className() : "none");
                QTest::keyClick(w ? w : form.get(), key);
            }
        });
        QTest::keyClick(form->btnStart, Qt::Key_Space);  // the run, nested in the key press
        QCOMPARE(focusDuring.size(), 7);
        for (const QString &name : focusDuring)
            QVERIFY2(!name.contains("ComboBox") && !name.contains("CheckBox"),
                     qPrintable(focusDuring.join(", ")));
        QCOMPARE(form->cbDevicePort->currentText(), QString("COM3"));
        QCOMPARE(form->cbComPort->currentText(), QString("COM1"));
        QCOMPARE(form->DevicePortName, QString("COM3"));
        QCOMPARE(form->ConnectPortName, QString("COM1"));
        QVERIFY(form->CheckBox2->isChecked());
        QCOMPARE(form->lblResult->text(), QString("OK"));
        QVERIFY(form->btnStart->hasFocus());
    }

    // The run's record, read by the cable paths as the drawing reads it: the
    // captions and reasons the run writes point at the right wire, or at
    // none with the reason why.
    void recordPointsAtTheWire_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("broken");  // the broken paths' names
        QTest::addColumn<QString>("note");    // the start of the cable note
        QTest::newRow("cut TX wire") << "line=instant,cut=tx" << "data connect to device" << "";
        QTest::newRow("open CTS path") << "line=instant,open=cts" << "CTS row" << "";
        QTest::newRow("open DCD path, not selected") << "line=instant,open=dcd" << "" << "";
        QTest::newRow("device port busy") << "line=instant,busy=COM3" << ""
                                          << "the ports did not open: COM3 (simulated cable): busy";
        QTest::newRow("cable pulled") << "line=real,unplug-after=400" << ""
                                      << "the device went away during item 1 (Baud rates)";
    }

    void recordPointsAtTheWire() {
        QFETCH(QString, switches);
        QFETCH(QString, broken);
        QFETCH(QString, note);
        useCable(switches);
        form->CheckBox6->setChecked(false);
        run();
        QStringList names;
        for (core::CablePath p : core::BrokenCablePaths(form->Record()))
            names << QString::fromStdString(core::CablePathOf(p).name);
        QCOMPARE(names.join(", "), broken);
        const QString text = QString::fromStdString(core::CableNote(form->Record()));
        QVERIFY2(note.isEmpty() ? text.isEmpty() : text.startsWith(note), qPrintable(text));
    }

    // The window's texts are the test plan's: the check boxes, the
    // Configuration menu's rows and what a run shows for each row.
    void textsAreThePlans() {
        useCable("line=instant");
        for (int k = 0; k < core::kItemCount; ++k)
            QCOMPARE(form->ItemCheckBox(k)->text(), QString(core::kPlanItems[k].caption));
        for (int r = 0; r < core::kSignalRowCount; ++r) {
            QCOMPARE(form->SignalRowAction(r)->text(), QString(core::kSignalRows[r].caption));
            QCOMPARE(form->SignalRowAction(r)->isChecked(), core::kSignalRows[r].checkedAtStart);
            form->SignalRowAction(r)->setChecked(true);
        }
        struct Captions : TRunObserver {
            QStringList texts;
            void ItemCaption(int k, const QString &text) override {
                if (k == core::kSignalItem && !texts.contains(text)) texts << text;
            }
        } captions;
        form->AddObserver(&captions);
        run();
        form->RemoveObserver(&captions);
        QStringList testing;
        for (const core::SignalRow &row : core::kSignalRows) testing << row.testing;
        QCOMPARE(captions.texts.mid(1, core::kSignalRowCount), testing);
    }

    // An open port list takes Enter and Escape to close itself: Enter chooses
    // the port and starts no run, Escape closes only the list, and neither
    // stops a run in progress.
    void openListTakesEnterAndEscape_data() {
        QTest::addColumn<bool>("device");  // the "Device Port:" list, else "Connect With:"
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("chosen");  // the box's port afterwards
        QTest::newRow("device list, Down Enter") << true << int(Qt::Key_Return) << false << "COM4";
        QTest::newRow("connect list, Down Enter") << false << int(Qt::Key_Return) << false << "COM2";
        QTest::newRow("device list, Escape") << true << int(Qt::Key_Escape) << false << "COM3";
        QTest::newRow("device list, Down Enter, in a run") << true << int(Qt::Key_Return) << true << "COM4";
        QTest::newRow("connect list, Escape, in a run") << false << int(Qt::Key_Escape) << true << "COM1";
    }

    void openListTakesEnterAndEscape() {
        QFETCH(bool, device);
        QFETCH(int, key);
        QFETCH(bool, running);
        QFETCH(QString, chosen);
        useCable(running ? "line=real" : "line=instant");
        form->CheckBox3->setChecked(false);
        form->CheckBox4->setChecked(false);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->btnStart->setFocus();
        QComboBox *box = device ? form->cbDevicePort : form->cbComPort;
        int finished = 0;
        connect(form->sbResult, &QStatusBar::messageChanged, this,
                [&](const QString &t) { finished += t == "Total Checked!"; });
        bool wasOpen = false, closed = false;
        auto useList = [&] {
            box->showPopup();
            wasOpen = QTest::qWaitFor([&] { return box->view()->isVisible(); }, 2000);
            if (key == Qt::Key_Return) QTest::keyClick(box->view(), Qt::Key_Down);
            QTest::keyClick(box->view(), Qt::Key(key));
            closed = QTest::qWaitFor([&] { return !box->view()->isVisible(); }, 2000);
        };
        if (running) {
            QTimer::singleShot(300, this, useList);
            run();
            QCOMPARE(finished, 1);
            QCOMPARE(form->lblResult->text(), QString("OK"));  // not stopped
        } else {
            useList();
            QTest::qWait(50);
            QCOMPARE(finished, 0);  // no run started
            QVERIFY(form->isVisible());
        }
        QVERIFY(wasOpen);
        QVERIFY(closed);
        QCOMPARE(box->currentText(), chosen);
        QCOMPARE(device ? form->DevicePortName : form->ConnectPortName, chosen);
    }

    // A focused Stop is pressed by the space bar, as every button is.
    void spaceOnStopStops() {
        useCable("line=real");
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTimer::singleShot(300, this, [this] {
            form->btnStop->setFocus();
            QTest::keyClick(form->btnStop, Qt::Key_Space);
        });
        run();
        QCOMPARE(form->sbResult->currentMessage(), QString("User Cancelled!"));
        QCOMPARE(form->lblResult->text(), QString());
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
        useCable("line=instant,wait-scale=0.1,cut=tx");
        form->SoundEnable1->setChecked(false);
        form->CheckBox3->setChecked(false);
        form->CheckBox4->setChecked(false);
        run();
        QCOMPARE(form->lblResult->text(), QString("NG"));
        QVERIFY(sounds.isEmpty());
    }

    void markTestingRepaintsAtOncePassedDoesNot() {
        useCable("line=instant,wait-scale=0.1");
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

    // Each text that stands during a wait or a blocking step is on screen for
    // its whole length: "Writing EEPROM ..." during the write, the items' OK
    // texts during their 500 ms waits (item 2 still red and bold with its last
    // caption), each signal row's caption during its settle wait.
    void waitsShowTheirTexts() {
        useCable("line=instant,wait-scale=0.1");
        form->WriteEEPROMContent->setChecked(true);
        form->RomWriter->reText->setPlainText("12 34 56");
        WaitWatcher watcher(form.get());
        form->AddObserver(&watcher);
        form->RunTests();
        form->RemoveObserver(&watcher);
        QCOMPARE(form->lblResult->text(), QString("OK"));
        QVERIFY2(watcher.missing.isEmpty(), qPrintable(watcher.missing.join(" | ")));
        QCOMPARE(
            watcher.seen,
            (QStringList{"before item 0: Writing EEPROM ...",
                         "item 2 wait: Size, Parity, Stop bits Test OK!",
                         "item 2 wait: ByteSize: 8 Parity: 4 StopBits: 2 testing... (red, bold)",
                         "RTS Signal testing... wait: RTS Signal testing... (red, bold)",
                         "DTR Signal testing... wait: DTR Signal testing... (red, bold)",
                         "CTS Signal testing... wait: CTS Signal testing... (red, bold)",
                         "DSR Signal testing... wait: DSR Signal testing... (red, bold)",
                         "item 3 wait: Signal Events Test OK!",
                         "item 3 wait: DSR Signal testing... (red, bold)"}));
    }

    // Start is drawn as the window's default button.
    void startDrawnAsDefault() {
        useCable("line=instant,wait-scale=0.1");
        QVERIFY(form->btnStart->isDefault());
        const QImage asDefault = form->btnStart->grab().toImage();
        form->btnStart->setDefault(false);
        const QImage plain = form->btnStart->grab().toImage();
        form->btnStart->setDefault(true);
        QVERIFY(asDefault != plain);
    }

    // The port boxes' lists show items 13 pixels high.
    void portListItems13High() {
        useCable("line=instant,wait-scale=0.1");
        for (QComboBox *box : {form->cbDevicePort, form->cbComPort}) {
            box->showPopup();
            QTRY_VERIFY(box->view()->isVisible());
            for (int row = 0; row < box->count(); ++row)
                QCOMPARE(box->view()->visualRect(box->model()->index(row, 0)).height(), 13);
            box->hidePopup();
        }
    }

    // With a profile whose match= the plugged cable does not meet, Start
    // runs nothing and says why in the error box; a cable of its product is
    // tested on the profile's plan.
    void wrongProductDoesNotStart() {
        core::Profile profile;
        profile.name = "QX";
        profile.partNumber = "QX7150-USB-A";
        profile.revision = "3";
        profile.items = {1};
        profile.signalRows = {"rts"};
        profile.match = core::UsbMatch{"0403", "6001", ""};
        QStringList boxes;
        SetMessageSink([&](const QString &, const QString &text) { boxes << text; });
        QTemporaryDir events;
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + events.filePath("r.db"), {}, &config,
                                                 &error));
        run::SetAuditContext({config, "A-01", 0, {}});
        struct Restore {
            ~Restore() {
                SetMessageSink({});
                run::SetAuditContext({});
            }
        } restore;

        useCable("line=instant,wait-scale=0.1,usb-id=0403:6015");
        form->UseProfile(profile);
        QSignalSpy started(form->pbarTotal, &QProgressBar::valueChanged);
        QVERIFY(!form->RunTests());
        QCOMPARE(boxes, QStringList{"Wrong product: this cable is 0403:6015, profile QX expects 0403:6001"});
        QCOMPARE(started.count(), 0);  // no item ran
        QVERIFY(form->btnStart->isEnabled());
        {
            // The refusal is on the trail: the id the profile wants, the
            // cable's.
            results::Location where;
            where.kind = results::Location::Sqlite;
            where.path = config.localPath;
            auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
            QVERIFY2(db, qPrintable(error));
            std::vector<results::StoredEvent> list;
            QVERIFY2(db->ListEvents({}, &list, &error), qPrintable(error));
            QCOMPARE(list.size(), std::size_t(1));
            QCOMPARE(list[0].event.kind, core::AuditKind::WrongProduct);
            QCOMPARE(list[0].event.oldValue, std::string("0403:6001"));
            QCOMPARE(list[0].event.newValue, std::string("0403:6015"));
            QCOMPARE(QString::fromStdString(list[0].event.detail), boxes[0]);
        }

        boxes.clear();
        useCable("line=instant,wait-scale=0.1,usb-id=0403:6001");
        form->UseProfile(profile);
        QVERIFY(form->RunTests());
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
        QCOMPARE(form->Record().profile->partNumber, std::string("QX7150-USB-A"));
        QCOMPARE(form->Record().options.items, std::vector<int>{1});
    }

    // The system cannot start the toggler: that row fails as a sub-check
    // whose event never came, the reason reaches the operator in the standard
    // error box, item 4 closes the ports, and nothing waits for a toggler
    // that never ran (the window's destructor included).
    void togglerThatCannotStart() {
        useCable("line=instant,wait-scale=0.1");
        QStringList boxes;
        SetMessageSink([&](const QString &, const QString &text) { boxes << text; });
        TMyThread::SetThreadStarter([](std::function<void()>) -> std::thread {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        struct Restore {
            ~Restore() {
                TMyThread::SetThreadStarter({});
                SetMessageSink({});
            }
        } restore;
        const RunRecord r = run();
        const auto F = tsFailed, P = tsPassed;
        QCOMPARE(states(), (QList<std::int32_t>{P, P, P, F, P, P}));
        QCOMPARE(form->CheckBox4->text(), QString("RTS Signal testing..."));
        QVERIFY(r.texts.contains("Signal Events Test FAIL!"));
        QCOMPARE(form->lblResult->text(), QString("NG"));
        QCOMPARE(boxes, QStringList{"Cannot start the line toggler: " +
                                    QString::fromLocal8Bit(std::strerror(EAGAIN))});
        QCOMPARE(form->Engine->hConnectPort, plat::HANDLE(0));
        QCOMPARE(form->Engine->hDevicePort, plat::HANDLE(0));
        for (const char *name : {"COM1", "COM3"}) {
            const plat::HANDLE h = plat::CreateFileA(name);
            QVERIFY(h != plat::INVALID_HANDLE_VALUE);
            plat::CloseHandle(h);
        }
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
        useCable("line=instant,wait-scale=0.1");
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
        QCOMPARE(form->Engine->hConnectPort, plat::HANDLE(0));
        QCOMPARE(form->Engine->hDevicePort, plat::HANDLE(0));
        // Both ports are free again.
        for (const char *name : {"COM1", "COM3"}) {
            const plat::HANDLE h = plat::CreateFileA(name);
            QVERIFY(h != plat::INVALID_HANDLE_VALUE);
            plat::CloseHandle(h);
        }
    }
};

TEST_MAIN(TestMainWindow)
#include "tst_frmmain.moc"
