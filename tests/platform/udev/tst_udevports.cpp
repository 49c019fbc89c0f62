// Port discovery, COM bindings and hot-plug of the real backend, on umockdev
// test beds: libudev runs unchanged on a mocked sysfs and /dev.
#include "umockbed.h"

#include <poll.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "backend.h"
#include "portbinding.h"
#include "readable.h"
#include "testmain.h"

using umockbed::UmockBed;

namespace {

// A binding that does not parse is a mistake in the test itself, so qFatal ends the run instead of
// letting a half-filled binding produce misleading results. Returning by value lets the tests use
// it inside expressions.
core::PortBinding Binding(const QString &text) {
    core::PortBinding binding;
    std::string error;
    if (!core::ParsePortBinding(text.toStdString(), &binding, &error)) {
        qFatal("bad binding in test: %s", error.c_str());
    }
    return binding;
}

// The map key is the number in the COM name: {{3, "/dev/ttyS0"}} binds COM3, and an empty map
// leaves each name unbound. Tests create the bed before calling this, so the backend works on the
// mocked devices from the start.
std::shared_ptr<plat::Backend> BackendWith(const std::map<int, QString> &bindings) {
    plat::RealBackendConfig config;
    for (const auto &[n, text] : bindings) config.bindings[n] = Binding(text);
    return plat::MakeRealBackend(config);
}

using testsupport::Readable;

}  // namespace

class TestUdevPorts : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Without the preload library the tests would look at the real /sys and /dev of the machine.
    // When initTestCase fails, Qt Test skips the test functions, so none of them runs against real
    // hardware.
    void initTestCase() {
        QVERIFY2(UmockBed::preloaded(),
                 "run with LD_PRELOAD=libumockdev-preload.so.0 (umockdev-wrapper)");
    }

    // Two USB adapters (one with udev properties, one known only from
    // sysfs) and a 16550; the legacy placeholder and the console are left out.
    void listsSerialDevices() {
        UmockBed bed;
        std::string error;
        QVERIFY2(bed.addStandardSet(&error), error.c_str());
        const auto ports = BackendWith({})->listPorts();
        // The checks below pick ports by index, so they also fix the order of the list: ttyACM0,
        // ttyS0, ttyUSB0, which is the order of the node names.
        QCOMPARE(ports.size(), std::size_t(3));

        const plat::PortInfo &acm = ports[0];
        QCOMPARE(acm.node, std::string("/dev/ttyACM0"));
        QCOMPARE(acm.byId, std::string("/dev/serial/by-id/usb-Acme_Serial_Widget_W-0042-if00"));
        QCOMPARE(acm.byPath, std::string("/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"));
        QCOMPARE(acm.idPath, std::string(umockbed::kSocketB));
        QCOMPARE(acm.driver, std::string("cdc_acm"));
        QVERIFY(acm.usb.has_value());
        // The first three fields, 2e8a, 000a and W-0042, are the parts that a "serial:" binding
        // names, as in the "cable by sysfs identity" row of resolvesBindings_data.
        QCOMPARE(*acm.usb, (plat::UsbIdentity{"2e8a", "000a", "W-0042", "Acme", "Serial Widget"}));

        const plat::PortInfo &uart = ports[1];
        QCOMPARE(uart.node, std::string("/dev/ttyS0"));
        QCOMPARE(uart.driver, std::string("serial"));
        // A port that is not on USB is still listed. Its links and socket path stay empty and its
        // identity is absent, so callers have to test usb before reading it.
        QVERIFY(uart.byId.empty() && uart.byPath.empty() && uart.idPath.empty());
        QVERIFY(!uart.usb.has_value());

        const plat::PortInfo &ftdi = ports[2];
        QCOMPARE(ftdi.node, std::string("/dev/ttyUSB0"));
        QCOMPARE(ftdi.byId,
                 std::string("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"));
        QCOMPARE(ftdi.byPath,
                 std::string("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"));
        QCOMPARE(ftdi.idPath, std::string(umockbed::kSocketA));
        QCOMPARE(ftdi.driver, std::string("ftdi_sio"));
        QVERIFY(ftdi.usb.has_value());
        QCOMPARE(*ftdi.usb,
                 (plat::UsbIdentity{"0403", "6001", "A1B2C3D4", "FTDI", "FT232R USB UART"}));
        for (const auto &port : ports) QVERIFY(port.heldBy.empty());
    }

    void resolvesBindings_data() {
        QTest::addColumn<QString>("binding");
        // This column picks the branch in resolvesBindings. An empty node means the lookup must
        // fail with the given reason; otherwise node and serial are compared and reason is not
        // used.
        QTest::addColumn<QString>("node");    // empty: nothing found
        QTest::addColumn<QString>("serial");  // the USB serial of what was found
        QTest::addColumn<QString>("reason");

        // The socket text lacks the "-port0" ending that the by-path link of ttyUSB0 carries, so a
        // socket binding is not simply the name of that link.
        QTest::newRow("socket A") << "socket:pci-0000:00:14.0-usb-0:2:1.0"
                                  << "/dev/ttyUSB0"
                                  << "A1B2C3D4"
                                  << "";
        QTest::newRow("socket B") << "socket:pci-0000:00:14.0-usb-0:3:1.0"
                                  << "/dev/ttyACM0"
                                  << "W-0042"
                                  << "";
        // The standard set has devices behind 0:2 and 0:3 but none behind 0:4, so the binding is
        // well formed and still finds nothing.
        QTest::newRow("empty socket") << "socket:pci-0000:00:14.0-usb-0:4:1.0"
                                      << ""
                                      << ""
                                      << "no device in this socket";
        QTest::newRow("cable by udev identity") << "serial:0403:6001:A1B2C3D4"
                                                << "/dev/ttyUSB0"
                                                << "A1B2C3D4"
                                                << "";
        QTest::newRow("cable by sysfs identity") << "serial:2e8a:000a:W-0042"
                                                 << "/dev/ttyACM0"
                                                 << "W-0042"
                                                 << "";
        // The first two parts equal those of the plugged adapter and just the serial differs,
        // which shows that a cable of the same model is no substitute.
        QTest::newRow("cable elsewhere") << "serial:0403:6001:ZZZZ"
                                         << ""
                                         << ""
                                         << "cable not plugged in";
        QTest::newRow("serial is case-sensitive") << "serial:2e8a:000a:w-0042"
                                                  << ""
                                                  << ""
                                                  << "cable not plugged in";
        // The 16550 has no USB identity, so the expected serial is empty although the port is
        // found.
        QTest::newRow("node") << "/dev/ttyS0"
                              << "/dev/ttyS0"
                              << ""
                              << "";
        // A path binding reports the path as it was given, not the /dev/ttyUSB0 behind it. The
        // serial in the third column proves that the link was still followed to the right device.
        QTest::newRow("by-id link")
            << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"
            << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"
            << "A1B2C3D4"
            << "";
        QTest::newRow("by-path link") << "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"
                                      << "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"
                                      << "W-0042"
                                      << "";
        // A plain path fails with the system's own ENOENT text, unlike the socket and cable
        // bindings, which have messages of their own.
        QTest::newRow("missing path") << "/dev/ttyUSB7"
                                      << ""
                                      << ""
                                      << "No such file or directory";
    }

    void resolvesBindings() {
        QFETCH(QString, binding);
        QFETCH(QString, node);
        QFETCH(QString, serial);
        QFETCH(QString, reason);
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        const auto backend = BackendWith({{3, binding}});
        // The description comes from the binding alone, so it has to match in the rows where no
        // device is found as well.
        QCOMPARE(QString::fromStdString(backend->describePort("COM3")),
                 QString::fromStdString(core::DescribePortBinding(Binding(binding))));

        // The last error outlives a single call. Clearing it ensures that the reason read below
        // was set by this lookup and not left over from an earlier row.
        plat::SetLastError(plat::ERROR_SUCCESS, "");
        const auto port = backend->findPort("COM3");
        if (node.isEmpty()) {
            QVERIFY(!port.has_value());
            QCOMPARE(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
            QCOMPARE(QString::fromStdString(plat::GetLastErrorText()), reason);
            // The open fails with the same reason.
            plat::SetLastError(plat::ERROR_SUCCESS, "");
            QVERIFY(backend->openPort("COM3") == nullptr);
            QCOMPARE(QString::fromStdString(plat::GetLastErrorText()), reason);
            return;
        }
        QVERIFY2(port.has_value(), plat::GetLastErrorText().c_str());
        QCOMPARE(QString::fromStdString(port->node), node);
        // The fallback to an empty string covers ports without a USB identity, where reading the
        // serial directly would access an empty optional.
        QCOMPARE(QString::fromStdString(port->usb ? port->usb->serial : std::string()), serial);
    }

    // The open goes to the node the binding resolves to now.
    void opensResolvedNode() {
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        std::string error;
        // This has to come before openPort, so that ioctls issued on the mocked node while it is
        // being opened and configured are accepted.
        QVERIFY2(bed.acceptIoctls("/dev/ttyUSB0", &error), error.c_str());
        const auto backend = BackendWith({{3, "socket:pci-0000:00:14.0-usb-0:2:1.0"}});
        auto line = backend->openPort("COM3");
        QVERIFY2(line != nullptr, plat::GetLastErrorText().c_str());
        // Bytes written to the port come out at the pty's master end.
        const plat::BYTE hello[] = {'h', 'i'};
        QCOMPARE(line->write(hello, 2, std::nullopt).done, std::size_t(2));
        const int master = umockdev_testbed_get_dev_fd(bed.get(), "/dev/ttyUSB0");
        QVERIFY(master >= 0);
        // Waiting first turns a lost write into a failed check after two seconds. Going straight
        // to the read could block the whole run.
        QVERIFY(Readable(master, 2000));
        char got[2] = {};
        QCOMPARE(::read(master, got, 2), ssize_t(2));
        QCOMPARE(QByteArray(got, 2), QByteArray("hi"));
        // Exclusive: a second open of the same cable fails.
        QVERIFY(backend->openPort("COM3") == nullptr);
        QVERIFY(line->close());
    }

    // A child process (the program under test) sees the same bed: it
    // inherits LD_PRELOAD and UMOCKDEV_DIR.
    void childProcessSeesBed() {
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        QProcess child;
        // The first command reads a mocked sysfs attribute and the second a mocked /dev link, so
        // both trees are covered. Their outputs share one stream, with the serial at the start and
        // the link target at the end, and the checks look at just those two ends.
        child.start("/bin/sh", {"-c", "cat /sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/serial; "
                                      "readlink /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0"});
        QVERIFY(child.waitForFinished(10000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(out.startsWith("W-0042"), qPrintable(out));
        QVERIFY2(out.trimmed().endsWith("/dev/ttyACM0"), qPrintable(out));
    }

    // The EEPROM programs get the node and USB serial number of the cable
    // now in the device port's socket.
    void eepromProgramsGetDevicePort() {
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString args = dir.filePath("args");
        plat::RealBackendConfig config;
        config.bindings[2] = Binding("socket:pci-0000:00:14.0-usb-0:2:1.0");
        // With "sh -c", the arguments after the script become $0 and $1. {node} therefore arrives
        // as $0 and "--serial={serial}" as $1, which also shows that a placeholder is replaced in
        // the middle of an argument.
        config.eepromWrite = {"/bin/sh", "-c", "echo \"$0 $1\" > " + args.toStdString(),
                              "{node}", "--serial={serial}"};
        const auto backend = plat::MakeRealBackend(config);
        backend->setDevicePort("COM2");
        const auto device = backend->openControlDevice("\\\\.\\USBCOM-1");
        QVERIFY(device != nullptr);
        const QByteArray input(257, '\0');
        // The same call is made before and after the cable is pulled, on the same open device. The
        // second result can change only if the port is looked up again for each write.
        const auto write = [&] {
            return device->ioControl(0x00222028, input.constData(), 257, nullptr, 0, nullptr);
        };
        QVERIFY2(write(), plat::GetLastErrorText().c_str());
        // The file is read straight after the call without waiting, so ioControl must not return
        // success before the program has finished.
        QFile file(args);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("/dev/ttyUSB0 --serial=A1B2C3D4\n"));

        bed.unplug(umockbed::kUsbAdapterASys);
        QVERIFY(!write());
        // The message puts the COM name and the binding's description in front of the reason, so
        // the operator can tell which port is meant.
        QCOMPARE(plat::GetLastErrorText(),
                 std::string("COM2 (socket pci-0000:00:14.0-usb-0:2:1.0): no device in this socket"));
    }

    // A COM name without a binding keeps /dev/ttyS(n-1).
    void unboundNameKeepsLegacyPath() {
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        const auto backend = BackendWith({});
        QCOMPARE(backend->describePort("COM1"), std::string("/dev/ttyS0"));
        const auto port = backend->findPort("COM1");
        QVERIFY(port.has_value());
        QCOMPARE(port->driver, std::string("serial"));
        // COM5 would map to /dev/ttyS4, following n-1, and no port is found there. LPT1 is not a
        // COM name, so the rule does not apply to it at all.
        QVERIFY(!backend->findPort("COM5").has_value());
        QVERIFY(!backend->findPort("LPT1").has_value());
    }

    // The operator pulls one cable and plugs the next into the same socket:
    // the socket binding follows it, the cable binding does not.
    void socketFollowsSwappedCable() {
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        const auto backend = BackendWith(
            {{3, "socket:pci-0000:00:14.0-usb-0:2:1.0"}, {4, "serial:0403:6001:A1B2C3D4"}});
        // Both names reach the same adapter at first, one by its place and the other by its
        // identity. That common start makes the later difference meaningful.
        QCOMPARE(backend->findPort("COM3")->usb->serial, std::string("A1B2C3D4"));
        QCOMPARE(backend->findPort("COM4")->node, std::string("/dev/ttyUSB0"));

        bed.unplug(umockbed::kUsbAdapterASys);
        QVERIFY(!backend->findPort("COM3").has_value());
        // The text is read right after its own lookup, because the COM4 lookup below replaces it
        // with another reason.
        QCOMPARE(plat::GetLastErrorText(), std::string("no device in this socket"));
        QVERIFY(!backend->findPort("COM4").has_value());
        QCOMPARE(plat::GetLastErrorText(), std::string("cable not plugged in"));

        bed.plug(umockbed::kUsbAdapterC, umockbed::kUsbAdapterCSys);
        const auto now = backend->findPort("COM3");
        QVERIFY(now.has_value());
        // The new cable gets a different node, ttyUSB1, in the same socket. A backend that
        // remembered ttyUSB0 from the first lookup would fail here.
        QCOMPARE(now->node, std::string("/dev/ttyUSB1"));
        QCOMPARE(now->usb->serial, std::string("E5F6A7B8"));
        QVERIFY(!backend->findPort("COM4").has_value());
    }

    // Add and remove uevents make the hot-plug descriptor readable, and one
    // take drains them.
    void hotplugEvents() {
        UmockBed bed;
        QVERIFY(bed.addStandardSet());
        const auto backend = BackendWith({});
        // The descriptor is requested before any event is sent, since a udev monitor does not
        // deliver events from before it began listening.
        const int fd = backend->hotplugFd();
        QVERIFY(fd >= 0);
        // Repeated calls return the same descriptor, so a caller can keep it in its poll set.
        QCOMPARE(backend->hotplugFd(), fd);
        QVERIFY(!Readable(fd, 0));
        // With nothing pending, the take returns false and does not block.
        QVERIFY(!backend->takeHotplugEvents());

        // Adding the device and announcing it are separate steps here, so the timer covers the
        // path of the event and not the building of the mocked device.
        QVERIFY(bed.add(umockbed::kUsbAdapterC));
        QElapsedTimer timer;
        timer.start();
        bed.uevent(umockbed::kUsbAdapterCSys, "add");
        QVERIFY(Readable(fd, 2000));
        QVERIFY(backend->takeHotplugEvents());
        const qint64 addNs = timer.nsecsElapsed();
        QVERIFY(!Readable(fd, 0));
        QVERIFY(!backend->takeHotplugEvents());
        // Adapter C joins the three standard ports while adapter A is still present, which gives
        // 4. Removing A below brings the count back to 3.
        QCOMPARE(backend->listPorts().size(), std::size_t(4));

        timer.restart();
        bed.uevent(umockbed::kUsbAdapterASys, "remove");
        QVERIFY(Readable(fd, 2000));
        QVERIFY(backend->takeHotplugEvents());
        const qint64 removeNs = timer.nsecsElapsed();
        // The uevent alone does not change the mocked tree. The device has to be taken out of the
        // bed before listPorts can stop reporting it.
        umockdev_testbed_remove_device(bed.get(), umockbed::kUsbAdapterASys);
        QCOMPARE(backend->listPorts().size(), std::size_t(3));
        // The times are logged for information and not checked, so a slow machine does not fail
        // the test through them. Dividing nanoseconds by 1e6 gives milliseconds.
        qInfo("uevent to takeHotplugEvents: add %.3f ms, remove %.3f ms", addNs / 1e6,
              removeNs / 1e6);

        // A change of a device of another subsystem is filtered out.
        bed.add(R"(P: /devices/pci0000:00/0000:00:02.0
E: SUBSYSTEM=pci
)");
        bed.uevent("/sys/devices/pci0000:00/0000:00:02.0", "change");
        // A wait of 200 ms gives an unfiltered event time to arrive. A look with 0 could pass
        // simply because the event was still on its way.
        QVERIFY(!Readable(fd, 200));
    }
};

TEST_GUILESS_MAIN(TestUdevPorts)
#include "tst_udevports.moc"
