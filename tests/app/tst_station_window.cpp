// The station's parts of the main window on umockdev devices: the port
// boxes' tool tips and the "Ports ..." dialog following plugs and unplugs,
// the dialog's bindings saved to the station file, and "Start When Cable Is
// Plugged In" starting a run when a cable arrives in the bound socket.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "appmessages.h"
#include "auditlog.h"
#include "autostart.h"
#include "cablewatch.h"
#include "frmMain.h"
#include "frmPorts.h"
#include "frmRom.h"
#include "frmSlotPorts.h"
#include "recorder.h"
#include "stationwindow.h"
#include "testmain.h"
#include "umockbed.h"

using umockbed::UmockBed;

namespace {

const char kSocketBinding[] = "socket:pci-0000:00:14.0-usb-0:2:1.0";

class RunCounter : public TRunObserver {
  public:
    int started = 0, ended = 0;
    QElapsedTimer *clock = nullptr;  // when set, the start of the first run on it
    qint64 firstStartMs = -1;
    void RunStarted() override {
        if (clock && firstStartMs < 0) firstStartMs = clock->elapsed();
        ++started;
    }
    void RunEnded(bool, bool) override { ++ended; }
};

}  // namespace

class TestStationWindow : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<UmockBed> bed;
    std::shared_ptr<plat::Backend> backend;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<CableWatch> watch;
    std::unique_ptr<TStationWindow> station;
    RunCounter runs;

    QString stationPath() const { return dir->filePath("station.ini"); }

    // From now on the program's audit events go to a file of the test's own.
    void auditHere() {
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + dir->filePath("events.db"), {},
                                                 &config, &error));
        run::SetAuditContext({config, "line-3", 0, {}});
        run::SetAuditSignedIn("kim");
    }
    // The audit events stored, oldest first: "kind slot old -> new (detail)".
    QStringList events() const {
        results::Location where;
        where.kind = results::Location::Sqlite;
        where.path = dir->filePath("events.db");
        QString error;
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        std::vector<results::StoredEvent> stored;
        if (!db || !db->ListEvents({}, &stored, &error)) return {"error: " + error};
        QStringList out;
        for (const results::StoredEvent &s : stored)
            out << QString("%1 %2 %3 -> %4 (%5) by %6")
                       .arg(core::AuditKindText(s.event.kind))
                       .arg(s.event.slot)
                       .arg(QString::fromStdString(s.event.oldValue),
                            QString::fromStdString(s.event.newValue),
                            QString::fromStdString(s.event.detail),
                            QString::fromStdString(s.event.user));
        return out;
    }

    static std::shared_ptr<plat::Backend> Make(const StationSettings &s) {
        plat::RealBackendConfig config;
        config.bindings = s.ports;
        return plat::MakeRealBackend(config);
    }

    // The station file `text`, and its settings as the loader reads them.
    void writeStation(const QByteArray &text, StationSettings *settings) {
        QFile file(stationPath());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        file.close();
        QString why;
        QVERIFY2(LoadStationFile(stationPath(), settings, &why), qPrintable(why));
    }

    // The window over a test bed with the mainboard port (COM1) and the
    // station file `text`, COM3 bound to USB socket A.
    void open(const QByteArray &text) {
        bed = std::make_unique<UmockBed>();
        std::string error;
        QVERIFY(bed->add(umockbed::kMainboardPort));
        QVERIFY2(bed->acceptIoctls("/dev/ttyS0", &error), error.c_str());
        StationSettings settings;
        writeStation(text, &settings);
        if (QTest::currentTestFailed()) return;
        backend = Make(settings);
        plat::InstallBackend(backend);
        form = std::make_unique<TForm1>();
        // Only the fixed items: a run is short.
        for (int k : {1, 2, 3, 5}) form->ItemCheckBox(k)->setChecked(false);
        watch = std::make_unique<CableWatch>(backend);
        station = std::make_unique<TStationWindow>(*form, *watch, stationPath(), settings,
                                                   std::map<int, core::PortBinding>{}, Make);
        form->AddObserver(&runs);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    void plugA() {
        std::string error;
        QVERIFY(bed->add(umockbed::kUsbAdapterA));
        QVERIFY2(bed->acceptIoctls("/dev/ttyUSB0", &error), error.c_str());
        bed->uevent(umockbed::kUsbAdapterASys, "add");
    }

    QString tip(QComboBox *box, const QString &com) const {
        return box->itemData(box->findText(com), Qt::ToolTipRole).toString();
    }
    QString status() const { return form->sbResult->currentMessage(); }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(UmockBed::preloaded(),
                 "run with LD_PRELOAD=libumockdev-preload.so.0 (umockdev-wrapper)");
    }
    void init() {
        run::SetAuditContext({});  // no audit trail but where a test asks for one
        run::SetAuditSignedIn({});
        dir = std::make_unique<QTemporaryDir>();
        runs = RunCounter();
    }
    void cleanup() {
        if (form) form->RemoveObserver(&runs);
        station.reset();
        watch.reset();
        if (form) delete form->RomWriter;
        form.reset();
        backend.reset();
        bed.reset();
    }

    void menuItemsAtTheEnd() {
        open(QByteArray("[ports]\nCOM3=") + kSocketBinding + "\n");
        const QList<QAction *> actions = form->Configuration1->actions();
        QVERIFY(actions.size() >= 3);
        QVERIFY(actions[actions.size() - 3]->isSeparator());
        QCOMPARE(actions[actions.size() - 2]->text(), QString("Ports ..."));
        QCOMPARE(actions.last()->text(), QString("Start When Cable Is Plugged In"));
        QVERIFY(actions.last()->isCheckable());
        QVERIFY(!actions.last()->isChecked());
        // The boxes keep their items.
        QCOMPARE(form->cbDevicePort->count(), 9);
        QCOMPARE(form->cbDevicePort->itemText(2), QString("COM3"));
    }

    // The tool tips say what each name maps to and whether it is there; they
    // follow an add and a remove uevent, and a new cable in the same socket.
    void toolTipsFollowPlugs() {
        open(QByteArray("[ports]\nCOM3=") + kSocketBinding + "\n");
        QCOMPARE(tip(form->cbDevicePort, "COM3"),
                 QString("socket pci-0000:00:14.0-usb-0:2:1.0: not present: no device in this socket"));
        QVERIFY2(tip(form->cbComPort, "COM1").startsWith("/dev/ttyS0: present now"),
                 qPrintable(tip(form->cbComPort, "COM1")));
        QCOMPARE(form->cbDevicePort->toolTip(), tip(form->cbDevicePort, "COM3"));

        plugA();
        QTRY_VERIFY(tip(form->cbDevicePort, "COM3").contains("present now, /dev/ttyUSB0"));
        QVERIFY(tip(form->cbDevicePort, "COM3").contains("serial A1B2C3D4"));
        QCOMPARE(form->cbDevicePort->toolTip(), tip(form->cbDevicePort, "COM3"));
        QCOMPARE(tip(form->cbComPort, "COM3"), tip(form->cbDevicePort, "COM3"));

        bed->unplug(umockbed::kUsbAdapterASys);
        QTRY_VERIFY(tip(form->cbDevicePort, "COM3").contains("no device in this socket"));

        std::string error;
        QVERIFY(bed->add(umockbed::kUsbAdapterC));
        bed->uevent(umockbed::kUsbAdapterCSys, "add");
        QTRY_VERIFY(tip(form->cbDevicePort, "COM3").contains("present now, /dev/ttyUSB1"));
        QVERIFY(tip(form->cbDevicePort, "COM3").contains("serial E5F6A7B8"));
    }

    // Checked, the option waits; a cable in the socket starts a run after the
    // settle time; then "Remove the cable" until it is gone, then waiting
    // again. The check mark is saved in the station file.
    void autoStartOnPlug() {
        open(QByteArray("[station]\nsettle_ms=150\n[ports]\nCOM3=") + kSocketBinding + "\n");
        station->StartOnPlug1->trigger();
        QVERIFY(station->StartOnPlug1->isChecked());
        QCOMPARE(status(), QString("Waiting for cable ..."));
        StationSettings saved;
        QString why;
        QVERIFY2(LoadStationFile(stationPath(), &saved, &why), qPrintable(why));
        QVERIFY(saved.autoStart);
        QCOMPARE(saved.settleMs, 150);

        QElapsedTimer clock;
        runs.clock = &clock;
        clock.start();
        plugA();
        QTRY_COMPARE(runs.ended, 1);
        QVERIFY(runs.firstStartMs >= 150);  // not before the settle time
        QTRY_COMPARE(status(), QString("Remove the cable"));
        QVERIFY(station->Auto.LastStartDelayMs >= 0);
        qInfo("from the add uevent to the run's start, less the settle time: %lld ms "
              "(from the change the watch saw: %lld ms)",
              runs.firstStartMs - 150, station->Auto.LastStartDelayMs);
        QTest::qWait(400);
        QCOMPARE(runs.started, 1);  // the cable that stays is not tested again

        bed->unplug(umockbed::kUsbAdapterASys);
        QTRY_COMPARE(status(), QString("Waiting for cable ..."));

        // The next cable in the same socket starts the next run.
        QVERIFY(bed->add(umockbed::kUsbAdapterC));
        std::string error;
        QVERIFY2(bed->acceptIoctls("/dev/ttyUSB1", &error), error.c_str());
        bed->uevent(umockbed::kUsbAdapterCSys, "add");
        QTRY_COMPARE(runs.ended, 2);
        QTRY_COMPARE(status(), QString("Remove the cable"));

        station->StartOnPlug1->trigger();
        QVERIFY(!station->Auto.Enabled());
        QVERIFY2(LoadStationFile(stationPath(), &saved, &why), qPrintable(why));
        QVERIFY(!saved.autoStart);
    }

    // The simulated cable plugged in 300 ms after start: the option, saved as
    // on in the station file, starts one run on it; the run passes.
    void autoStartOnSimulatedPlug() {
        QFile file(stationPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[station]\nsettle_ms=100\nauto_start=true\n");
        file.close();
        StationSettings settings;
        QString why;
        QVERIFY2(LoadStationFile(stationPath(), &settings, &why), qPrintable(why));
        // The plug time counts from the cable's making, so the clock starts
        // before it: a slow start of the window must not shorten the wait.
        QElapsedTimer clock;
        clock.start();
        std::string error;
        backend = plat::MakeSimulatedCable("line=instant,plug-after=300", &error);
        QVERIFY2(backend, error.c_str());
        plat::InstallBackend(backend);
        form = std::make_unique<TForm1>();
        for (int k : {1, 2, 3, 5}) form->ItemCheckBox(k)->setChecked(false);
        watch = std::make_unique<CableWatch>(backend);
        station = std::make_unique<TStationWindow>(
            *form, *watch, stationPath(), settings, std::map<int, core::PortBinding>{},
            [](const StationSettings &) { return std::shared_ptr<plat::Backend>(); });
        form->AddObserver(&runs);
        form->show();
        QCOMPARE(status(), QString("Waiting for cable ..."));
        QVERIFY(tip(form->cbDevicePort, "COM3").contains("not present"));
        runs.clock = &clock;
        QTRY_COMPARE(runs.ended, 1);
        QVERIFY(runs.firstStartMs >= 400);
        QCOMPARE(form->lblResult->text(), QString("OK"));
        QTRY_COMPARE(status(), QString("Remove the cable"));
        QVERIFY(tip(form->cbDevicePort, "COM3").contains("present now"));
        qInfo("from the simulated plug to the run's start, less the settle time: %lld ms "
              "(from the change the watch saw: %lld ms)",
              runs.firstStartMs - 300 - 100, station->Auto.LastStartDelayMs);
    }

    // A modal box holds the start back until it is closed; a cable pulled
    // during the settle time starts nothing.
    void noStartUnderAModalBox() {
        open(QByteArray("[station]\nsettle_ms=50\nauto_start=true\n[ports]\nCOM3=") +
             kSocketBinding + "\n");
        QVERIFY(station->StartOnPlug1->isChecked());
        QMessageBox box(QMessageBox::Information, "x", "modal", QMessageBox::Ok, form.get());
        box.setModal(true);
        box.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &box);
        plugA();
        QTest::qWait(500);
        QCOMPARE(runs.started, 0);
        box.close();
        QTRY_COMPARE(runs.ended, 1);
    }

    // The dialog lists the devices, keeps a binding whose device is away,
    // follows a plug live, and refuses one COM name for two devices.
    void portsDialog() {
        open(QByteArray("[ports]\nCOM3=") + kSocketBinding + "\nCOM7=serial:2e8a:000a:W-0042\n");
        TfrmPorts dialog(*watch, station->Effective().ports, form.get());
        QCOMPARE(dialog.tblPorts->rowCount(), 3);  // ttyS0, and the two bindings with nothing present
        const int s0 = dialog.RowOf("/dev/ttyS0");
        QVERIFY(s0 >= 0);
        QCOMPARE(dialog.tblPorts->item(s0, TfrmPorts::colDriver)->text(), QString("serial"));
        QVERIFY(dialog.RowOf(QString("binding:") + kSocketBinding) >= 0);

        plugA();
        QTRY_VERIFY(dialog.RowOf("/dev/ttyUSB0") >= 0);
        const int a = dialog.RowOf("/dev/ttyUSB0");
        QCOMPARE(dialog.RowOf(QString("binding:") + kSocketBinding), -1);  // now present
        QCOMPARE(qobject_cast<QComboBox *>(dialog.tblPorts->cellWidget(a, TfrmPorts::colCom))->currentText(),
                 QString("COM3"));
        QCOMPARE(qobject_cast<QComboBox *>(dialog.tblPorts->cellWidget(a, TfrmPorts::colBindTo))->currentText(),
                 QString("this USB socket"));
        QCOMPARE(dialog.tblPorts->item(a, TfrmPorts::colSerial)->text(), QString("A1B2C3D4"));
        // The mainboard port has no socket and no cable identity to bind by.
        auto *kinds = qobject_cast<QComboBox *>(dialog.tblPorts->cellWidget(s0, TfrmPorts::colBindTo));
        QCOMPARE(kinds->currentText(), QString("this path"));

        dialog.Choose(a, 3, TfrmPorts::bkCable);
        dialog.Choose(s0, 3, TfrmPorts::bkPath);
        QString error;
        QVERIFY(!dialog.Bindings(&error));
        QVERIFY2(error.startsWith("COM3 is given to"), qPrintable(error));

        dialog.Choose(s0, 1, TfrmPorts::bkPath);
        const auto bindings = dialog.Bindings(&error);
        QVERIFY2(bindings, qPrintable(error));
        QCOMPARE(QString::fromStdString(core::FormatPortBinding(bindings->at(3))),
                 QString("serial:0403:6001:A1B2C3D4"));
        QCOMPARE(QString::fromStdString(core::FormatPortBinding(bindings->at(1))), QString("/dev/ttyS0"));
        QCOMPARE(QString::fromStdString(core::FormatPortBinding(bindings->at(7))),
                 QString("serial:2e8a:000a:W-0042"));

        // A choice survives a refresh.
        bed->unplug(umockbed::kMainboardPortSys);
        QTRY_COMPARE(dialog.RowOf("/dev/ttyS0"), -1);
        QCOMPARE(qobject_cast<QComboBox *>(
                     dialog.tblPorts->cellWidget(dialog.RowOf("/dev/ttyUSB0"), TfrmPorts::colBindTo))
                     ->currentText(),
                 QString("this cable"));
    }

    // A device plugged in while the dialog is open comes in as a row of its
    // table; the dialog keeps its size.
    void portsDialogKeepsItsSize() {
        open(QByteArray("[ports]\nCOM3=") + kSocketBinding + "\n");
        TfrmPorts dialog(*watch, station->Effective().ports, form.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QSize before = dialog.size();
        plugA();
        QTRY_VERIFY(dialog.RowOf("/dev/ttyUSB0") >= 0);
        QTest::qWait(100);
        QCOMPARE(dialog.size(), before);
    }

    // OK in "Ports ..." saves the station file and the new binding serves at
    // once: the tool tip of COM5 finds the cable. The other lines of the file
    // stay as they were.
    void portsDialogSaves() {
        auditHere();
        open("[station]\n; kept\nname=Line 3,left\noperator=@kim\n");
        plugA();
        QTRY_VERIFY(tip(form->cbDevicePort, "COM3").contains("/dev/ttyS2"));
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(qobject_cast<TfrmPorts *>(QApplication::activeModalWidget()));
            auto *dialog = qobject_cast<TfrmPorts *>(QApplication::activeModalWidget());
            QTRY_VERIFY(dialog->RowOf("/dev/ttyUSB0") >= 0);
            dialog->Choose(dialog->RowOf("/dev/ttyUSB0"), 5, TfrmPorts::bkSocket);
            dialog->Buttons->button(QDialogButtonBox::Ok)->click();
        });
        station->Ports1->trigger();
        StationSettings saved;
        QString why;
        QVERIFY2(LoadStationFile(stationPath(), &saved, &why), qPrintable(why));
        QCOMPARE(QString::fromStdString(core::FormatPortBinding(saved.ports.at(5))),
                 QString(kSocketBinding));
        QCOMPARE(saved.name, QString("Line 3,left"));
        QCOMPARE(saved.operatorName, QString("@kim"));
        QFile file(stationPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().startsWith("[station]\n; kept\nname=Line 3,left\noperator=@kim\n"));
        QVERIFY2(tip(form->cbDevicePort, "COM5").contains("present now, /dev/ttyUSB0"),
                 qPrintable(tip(form->cbDevicePort, "COM5")));
        // The binding that changed and the file saved are in the audit trail.
        QCOMPARE(events(),
                 (QStringList{"binding 0  -> " + QString(kSocketBinding) + " (COM5) by kim",
                              "station-saved 0  ->  (" + stationPath() + ") by kim"}));
        run::SetAuditSignedIn({});
    }

    // On the simulated cable the dialog offers only what the station file
    // can hold: the connect end's node "sim:COM1" is no path, so that row
    // gets no COM name; the device end can follow its socket or its cable.
    void portsDialogOffersOnlyWhatTheFileHolds() {
        std::string error;
        backend = plat::MakeSimulatedCable("line=instant", &error);
        QVERIFY2(backend, error.c_str());
        plat::InstallBackend(backend);
        form = std::make_unique<TForm1>();
        watch = std::make_unique<CableWatch>(backend);
        TfrmPorts dialog(*watch, {}, form.get());
        const int connect = dialog.RowOf("sim:COM1"), device = dialog.RowOf("sim:COM3");
        QVERIFY(connect >= 0 && device >= 0);
        auto *com =
            qobject_cast<QComboBox *>(dialog.tblPorts->cellWidget(connect, TfrmPorts::colCom));
        QVERIFY(!com->isEnabled());
        QCOMPARE(com->currentIndex(), 0);
        QVERIFY2(com->toolTip().contains("absolute path"), qPrintable(com->toolTip()));
        auto enabledKinds = [&](int row) {
            auto *kinds =
                qobject_cast<QComboBox *>(dialog.tblPorts->cellWidget(row, TfrmPorts::colBindTo));
            auto *model = qobject_cast<QStandardItemModel *>(kinds->model());
            QStringList enabled;
            for (int k = 0; k < kinds->count(); ++k)
                if (model->item(k)->isEnabled()) enabled << kinds->itemText(k);
            return enabled;
        };
        QCOMPARE(enabledKinds(connect), QStringList());
        QCOMPARE(enabledKinds(device), (QStringList{"this USB socket", "this cable"}));

        // Even chosen by force, a path that is no path is refused, not saved.
        dialog.Choose(connect, 1, TfrmPorts::bkPath);
        QString why;
        QVERIFY(!dialog.Bindings(&why));
        QVERIFY2(why.startsWith("sim:COM1 cannot be bound as \"this path\""), qPrintable(why));
        dialog.Choose(connect, 0, TfrmPorts::bkPath);
        dialog.Choose(device, 3, TfrmPorts::bkCable);
        const auto bindings = dialog.Bindings(&why);
        QVERIFY2(bindings, qPrintable(why));
        QCOMPARE(bindings->size(), std::size_t(1));
        core::PortBinding asRead;
        QVERIFY(StationFileCanHold(bindings->at(3), &asRead, &why));
        QVERIFY(asRead == bindings->at(3));
    }

    // The station window's "Ports ...": each slot's bindings with what they
    // find, the devices with the slot and end each serves, a plug followed;
    // a port two slots would share is refused with the loader's line, the
    // file and the boxes as they were; a good change saved in its own line.
    void slotPortsDialog() {
        bed = std::make_unique<UmockBed>();
        std::string error;
        for (const char *device : {umockbed::kUsbAdapterA, umockbed::kUsbAdapterB,
                                   umockbed::kMainboardPort})
            QVERIFY2(bed->add(device, &error), error.c_str());
        const QByteArray text = QByteArray("[station]\nsettle_ms=0\n[slot1]\n"
                                           "device=serial:0403:6001:A1B2C3D4\nconnect=socket:") +
                                umockbed::kSocketB +
                                "\n[slot2]\n; the right bench\ndevice=serial:0403:6001:E5F6A7B8\n"
                                "connect=/dev/ttyS0\n";
        StationSettings settings;
        writeStation(text, &settings);
        if (QTest::currentTestFailed()) return;
        QFile file(stationPath());
        TfrmSlotPorts dialog(plat::MakeRealBackend(plat::RealBackendConfig{}), stationPath(),
                             settings.testSlots, false);
        auto now = [&](int row, int column) { return dialog.tblSlots->item(row, column)->text(); };
        auto serves = [&](const QString &node) {
            for (int r = 0; r < dialog.tblPorts->rowCount(); ++r)
                if (dialog.tblPorts->item(r, TfrmSlotPorts::pcNode)->text() == node)
                    return dialog.tblPorts->item(r, TfrmSlotPorts::pcServes)->text();
            return QString("(no row)");
        };
        QCOMPARE(now(0, TfrmSlotPorts::scDeviceNow),
                 QString("present, /dev/ttyUSB0 (FTDI FT232R USB UART), serial A1B2C3D4"));
        QCOMPARE(now(0, TfrmSlotPorts::scConnectNow),
                 QString("present, /dev/ttyACM0 (Acme Serial Widget), serial W-0042"));
        QCOMPARE(now(1, TfrmSlotPorts::scDeviceNow), QString("not found now"));
        QCOMPARE(serves("/dev/ttyUSB0"), QString("slot 1 device"));
        QCOMPARE(serves("/dev/ttyACM0"), QString("slot 1 connect"));
        QCOMPARE(serves("/dev/ttyS0"), QString("slot 2 connect"));
        QComboBox *device2 = dialog.BindingBox(2, SlotEnd::Device);
        QVERIFY(device2->findText("/dev/ttyUSB0") >= 0);  // the devices found are offered

        // Slot 2's cable comes: the dialog follows.
        QVERIFY2(bed->add(umockbed::kUsbAdapterC, &error), error.c_str());
        bed->uevent(umockbed::kUsbAdapterCSys, "add");
        QTRY_COMPARE(serves("/dev/ttyUSB1"), QString("slot 2 device"));
        QCOMPARE(now(1, TfrmSlotPorts::scDeviceNow),
                 QString("present, /dev/ttyUSB1 (FTDI FT232R USB UART), serial E5F6A7B8"));

        QStringList said;
        SetMessageSink([&](const QString &, const QString &message) { said << message; });
        auditHere();
        run::SetAuditSignedIn({});
        dialog.show();
        device2->setEditText(QString("socket:") + umockbed::kSocketB);
        QCOMPARE(serves("/dev/ttyACM0"), QString("slot 1 connect"));
        dialog.Buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(said, QStringList{"The station file was not saved: " + stationPath() +
                                   ": not saved, the file is unchanged: the new text would not "
                                   "load: [slot2] device: socket " + umockbed::kSocketB +
                                   " is already the connect port of [slot1] (line 5); a port "
                                   "serves one slot"});
        QVERIFY(dialog.isVisible());
        QCOMPARE(device2->currentText(), QString("socket:") + umockbed::kSocketB);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), text);
        file.close();

        device2->setEditText("/dev/ttyUSB7");
        dialog.Buttons->button(QDialogButtonBox::Ok)->click();
        SetMessageSink({});
        QCOMPARE(said.size(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.Saved().at(2).device.path, std::string("/dev/ttyUSB7"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray(text).replace("device=serial:0403:6001:E5F6A7B8",
                                                          "device=/dev/ttyUSB7"));
        // Only the save that was made is in the audit trail, by the Unix user.
        const QString user = QString::fromStdString(run::AuditUser());
        QCOMPARE(
            events(),
            (QStringList{"binding 2 serial:0403:6001:E5F6A7B8 -> /dev/ttyUSB7 (device) by " + user,
                         "station-saved 0  ->  (" + stationPath() + ") by " + user}));
    }

    // OK writes only the slots changed in the dialog, into the file as it is
    // then: a hand edit of another slot made meanwhile stays. A hand edit of
    // the very slot changed here is refused with a line that says so, and
    // nothing is written.
    void slotPortsDialogKeepsEditsOnDisk() {
        bed = std::make_unique<UmockBed>();
        const QByteArray text = "[station]\nsettle_ms=0\n[slot1]\ndevice=/dev/ttyS10\n"
                                "connect=/dev/ttyS11\n[slot2]\ndevice=/dev/ttyS12\n"
                                "connect=/dev/ttyS13\n";
        StationSettings settings;
        writeStation(text, &settings);
        if (QTest::currentTestFailed()) return;
        const auto edit = [&](const QByteArray &from, const QByteArray &to) {
            QFile file(stationPath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray now = file.readAll().replace(from, to);
            file.close();
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(now), now.size());
        };
        const auto contents = [&] {
            QFile file(stationPath());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
        };
        QStringList said;
        SetMessageSink([&](const QString &, const QString &message) { said << message; });
        {
            TfrmSlotPorts dialog(plat::MakeRealBackend(plat::RealBackendConfig{}), stationPath(),
                                 settings.testSlots, false);
            dialog.show();
            edit("connect=/dev/ttyS11", "connect=/dev/ttyS21");  // by hand, meanwhile
            dialog.BindingBox(2, SlotEnd::Device)->setEditText("/dev/ttyS22");
            dialog.Buttons->button(QDialogButtonBox::Ok)->click();
            QCOMPARE(said, QStringList());
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(contents(), QByteArray(text)
                                     .replace("connect=/dev/ttyS11", "connect=/dev/ttyS21")
                                     .replace("device=/dev/ttyS12", "device=/dev/ttyS22"));
        }
        QString why;
        QVERIFY2(LoadStationFile(stationPath(), &settings, &why), qPrintable(why));
        TfrmSlotPorts dialog(plat::MakeRealBackend(plat::RealBackendConfig{}), stationPath(),
                             settings.testSlots, false);
        dialog.show();
        edit("device=/dev/ttyS22", "device=/dev/ttyS32");  // by hand, the same slot
        const QByteArray edited = contents();
        dialog.BindingBox(2, SlotEnd::Device)->setEditText("/dev/ttyS42");
        dialog.Buttons->button(QDialogButtonBox::Ok)->click();
        SetMessageSink({});
        QCOMPARE(said, QStringList{"The station file was not saved: " + stationPath() +
                                   ": not saved, the file is unchanged: [slot2] device and "
                                   "connect changed in the file since it was read; open the "
                                   "window again"});
        QVERIFY(dialog.isVisible());
        QCOMPARE(contents(), edited);
    }
};

TEST_MAIN(TestStationWindow)
#include "tst_station_window.moc"
