// A slot's fixture through the supervisor, on real ports over a umockdev
// test bed: slot 1's cable in USB socket A, its connect end in socket B. A
// connect port that is missing, or one another program holds, starts no
// child; the slot says why once, and starts when devices come or go and the
// fixture is right, or on a Start by hand.
#include "umockbed.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>

#include "lockfile.h"
#include "slotsupervisor.h"
#include "testmain.h"

using namespace umockbed;

class TestSlotFixture : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<UmockBed> bed;
    std::unique_ptr<supervisor::StationSupervisor> station;
    std::unique_ptr<QSignalSpy> started, faults, ended;
    std::FILE *out = nullptr;

    // Adds a device of the test bed, with the ioctls a port's open makes.
    void Add(const char *description, const char *node) {
        std::string error;
        QVERIFY2(bed->add(description, &error), error.c_str());
        QVERIFY2(bed->acceptIoctls(node, &error), error.c_str());
    }

    // The station of slot 1, started. Each child is `program`, `true` where
    // whether one is started is all a case looks at.
    void Open(const QString &program = QStandardPaths::findExecutable("true")) {
        supervisor::StationConfig config;
        SlotSettings slot;
        slot.number = 1;
        slot.name = "Slot 1";
        QVERIFY(core::ParsePortBinding(std::string("socket:") + kSocketA, &slot.device, nullptr));
        QVERIFY(core::ParsePortBinding(std::string("socket:") + kSocketB, &slot.connect, nullptr));
        config.testSlots[1] = slot;
        config.program = program;
        QVERIFY(!config.program.isEmpty());
        config.settleMs = 0;
        out = std::fopen(qPrintable(dir->filePath("lines.txt")), "w");
        QVERIFY(out);
        config.out = out;
        station = std::make_unique<supervisor::StationSupervisor>(config);
        started = std::make_unique<QSignalSpy>(station.get(), &supervisor::StationSupervisor::SlotStarted);
        faults = std::make_unique<QSignalSpy>(station.get(), &supervisor::StationSupervisor::SlotFault);
        ended =
            std::make_unique<QSignalSpy>(station.get(), &supervisor::StationSupervisor::SlotEnded);
        std::string error;
        QVERIFY2(station->Start(&error), error.c_str());
    }

    QStringList Lines() const {
        QFile file(dir->filePath("lines.txt"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        lines.removeAll(QString());
        return lines;
    }

  private slots:
    void initTestCase() {
        QVERIFY2(UmockBed::preloaded(),
                 "run with LD_PRELOAD=libumockdev-preload.so.0 (umockdev-wrapper)");
    }
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(dir->filePath("locks")));
        qputenv("CABLETEST_LOCK_DIR", dir->filePath("locks").toLocal8Bit());
        bed = std::make_unique<UmockBed>();
    }
    void cleanup() {
        started.reset();
        faults.reset();
        ended.reset();
        station.reset();
        if (out) std::fclose(out);
        out = nullptr;
        bed.reset();
    }

    // The cable is in, the connect port is not: nothing starts until the
    // connect port is plugged in, and then the cable is tested.
    void missingConnectPort() {
        Add(kUsbAdapterA, "/dev/ttyUSB0");
        Open();
        const QString reason = QString("connect port (socket %1): not present: no device in this socket")
                                   .arg(kSocketB);
        QCOMPARE(faults->count(), 1);
        QCOMPARE(faults->at(0).at(1).toString(), reason);
        QTest::qWait(300);
        QCOMPARE(started->count(), 0);
        QVERIFY(!station->Running(1));

        Add(kUsbAdapterB, "/dev/ttyACM0");
        bed->uevent(kUsbAdapterBSys, "add");
        QTRY_COMPARE(started->count(), 1);
        QCOMPARE(started->at(0).at(1).toString(), QString("A1B2C3D4"));
        QCOMPARE(faults->count(), 1);
        QCOMPARE(Lines().mid(0, 4), (QStringList{"[slot 1] waiting for cable",
                                                 "[slot 1] not started: " + reason,
                                                 "[slot 1] waiting for cable",
                                                 "[slot 1] A1B2C3D4 started"}));
    }

    // New ports for the slot ("Ports ..." saved them): its fixture is looked
    // at again at once, and the cable in the socket is tested.
    void newPortsLookedAtAtOnce() {
        Add(kUsbAdapterA, "/dev/ttyUSB0");
        Add(kMainboardPort, "/dev/ttyS0");
        Open();
        QCOMPARE(faults->count(), 1);
        QCOMPARE(started->count(), 0);
        core::PortBinding device, connect;
        QVERIFY(core::ParsePortBinding(std::string("socket:") + kSocketA, &device, nullptr));
        QVERIFY(core::ParsePortBinding("/dev/ttyS0", &connect, nullptr));
        station->SetSlotPorts(1, device, connect);
        QTRY_COMPARE(started->count(), 1);
        QCOMPARE(faults->count(), 1);
    }

    // The connect port is locked by a live program: nothing starts, neither
    // on its own nor when devices change (the same reason is said once), and
    // a Start by hand says it again. Once that program has ended, the next
    // change of devices starts the run.
    void heldConnectPort() {
        Add(kUsbAdapterA, "/dev/ttyUSB0");
        Add(kUsbAdapterB, "/dev/ttyACM0");
        QProcess holder;
        holder.start("sleep", {"60"});
        QVERIFY(holder.waitForStarted());
        // A terminal program's lock file (a mocked node leads to a pseudo-terminal).
        const std::string node = plat::real::ResolveNode("/dev/ttyACM0");
        QFile lock(dir->filePath("locks/") +
                   QString::fromStdString(plat::real::LockFileName(node)));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QString("%1\n").arg(holder.processId(), 10).toLatin1());
        lock.close();

        Open();
        const QString reason = QString("connect port (socket %1): busy: locked by PID %2 (sleep)")
                                   .arg(kSocketB)
                                   .arg(holder.processId());
        QCOMPARE(faults->count(), 1);
        QCOMPARE(faults->at(0).at(1).toString(), reason);
        bed->uevent(kUsbAdapterASys, "change");
        QTest::qWait(300);
        QCOMPARE(faults->count(), 1);
        station->StartSlot(1);
        QCOMPARE(faults->count(), 2);
        QCOMPARE(started->count(), 0);
        QCOMPARE(Lines().filter("not started: " + reason).size(), qsizetype(2));

        holder.kill();
        QVERIFY(holder.waitForFinished());
        bed->uevent(kUsbAdapterASys, "change");
        QTRY_COMPARE(started->count(), 1);
        QCOMPARE(faults->count(), 2);
    }

    // A child that ends without a verdict: the reason its record and its
    // tile get is the error its run events gave, not the lines it wrote on
    // standard error after it.
    void childsErrorLineIsTheReason() {
        Add(kUsbAdapterA, "/dev/ttyUSB0");
        Add(kUsbAdapterB, "/dev/ttyACM0");
        const QString child = dir->filePath("child.sh");
        QFile script(child);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\n"
            "echo '{\"ev\":\"run.started\",\"v\":1,\"run_id\":\"R\",\"device\":\"COM3\","
            "\"connect\":\"COM1\"}'\n"
            "echo '[0] Check Port Open Status ...' >&2\n"
            "echo '{\"ev\":\"run.error\",\"v\":1,\"text\":\"cannot store the results of run R: "
            "database is locked\"}'\n"
            "echo 'cabletest: cannot store the results of run R: database is locked' >&2\n"
            "echo 'User Cancelled!' >&2\n"
            "exit 2\n");
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
        Open(child);
        QTRY_COMPARE(ended->count(), 1);
        QCOMPARE(ended->at(0).at(1).value<core::Verdict>(), core::Verdict::Error);
        QCOMPARE(ended->at(0).at(2).toString(),
                 QString("the run ended without a verdict (exit status 2: cannot store "
                         "the results of run R: database is locked)"));
    }
};

TEST_GUILESS_MAIN(TestSlotFixture)
#include "tst_slotfixture.moc"
